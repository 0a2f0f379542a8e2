/*
 * Checks that saturating_add and saturating_mul on 64-bit unsigned values stop at the largest
 * value instead of wrapping, with each case tried in both argument orders.
 */
#include "vorn/runtime/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vorn::runtime {
namespace {

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, StopsAtTheLargestValueInsteadOfWrapping) {
    // Worked cases: 2^32 times 2^32 is 2^64, one past the largest value, so the product saturates;
    // (2^32 - 1)(2^32 + 1) is 2^64 - 1, and largest - 1 plus 1 is exactly the largest, so results
    // that only just fit are checked alongside ones that overflow.
    const struct {
        std::uint64_t a;
        std::uint64_t b;
        std::uint64_t sum;
        std::uint64_t product;
    } cases[] = {
        {0, 0, 0, 0},
        {3, 4, 7, 12},
        {largest, 0, largest, 0},
        {0, largest, largest, 0},
        {largest - 1, 1, largest, largest - 1},
        {largest - 1, 2, largest, largest},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, largest},
        {(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33, largest},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

}  // namespace
}  // namespace vorn::runtime
