/*
 * Tests VORN_CHECK in three ways. It is allowed inside a constexpr function. It evaluates its
 * condition exactly once and builds its message only on failure. On failure it prints file, line
 * and message, then aborts.
 */
#include "vorn/runtime/check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::runtime {
namespace {

constexpr int checked_increment(int value) {
    VORN_CHECK(value < 10, "value < 10");
    return value + 1;
}

// A check can guard a constant expression.
static_assert(checked_increment(3) == 4);

TEST(Check, EvaluatesTheConditionOnceAndTheMessageOnlyOnFailure) {
    int conditions = 0;
    int messages = 0;
    const auto message = [&] {
        ++messages;
        return std::string("never built");
    };
    VORN_CHECK(++conditions == 1, message());
    EXPECT_EQ(conditions, 1);
    EXPECT_EQ(messages, 0);
}

TEST(CheckDeathTest, PrintsWhereAndWhyThenAborts) {
    const int tile = 7;
    EXPECT_DEATH(VORN_CHECK(tile < 4, "tile " + std::to_string(tile) + " outside 0..4"),
                 "check_test\\.cpp:[0-9]+: internal check failed: tile 7 outside 0\\.\\.4");
    // tile + 3 is 10, so the check value < 10 fails and its quoted condition text is the printed
    // message.
    EXPECT_DEATH((void)checked_increment(tile + 3), "check_test\\.cpp:[0-9]+: internal check failed: value < 10");
}

}  // namespace
}  // namespace vorn::runtime
