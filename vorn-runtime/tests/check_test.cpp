#include "vorn/runtime/check.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CheckDeathTest, NamesThePlaceAndTheBrokenInvariant) {
    EXPECT_DEATH(VORN_CHECK(1 + 1 == 3, "arithmetic holds"),
                 "check_test\\.cpp:[0-9]+: internal invariant violated: arithmetic holds");
}

TEST(Check, PassesWhenTheConditionHolds) {
    int evaluated = 0;
    VORN_CHECK(++evaluated == 1, "evaluated once");
    EXPECT_EQ(evaluated, 1);
}

}  // namespace
