/*
 * Checks the SplitMix64 generator and derive_seed: next against fixed outputs for one seed, below
 * for range and even spread, between for inclusive bounds up to the full 32-bit range, chance at
 * its two extremes, and derive_seed for determinism and for keeping its inputs apart.
 */
#include "vorn/runtime/random.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace vorn::runtime {
namespace {

TEST(SplitMix64, MatchesTheReferenceSequence) {
    // First outputs of the published SplitMix64 for seed 1234567.
    SplitMix64 random(1234567);
    // Exact values pin down the whole algorithm, so any change to its constants or the order of
    // its steps fails here.
    const std::array<std::uint64_t, 5> expected{6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                                4593380528125082431ULL, 16408922859458223821ULL};
    for (const std::uint64_t value : expected) {
        EXPECT_EQ(random.next(), value);
    }
}

TEST(SplitMix64, BelowStaysInRangeAndReachesEveryValue) {
    SplitMix64 random(7);
    std::array<int, 7> hits{};
    // 7000 draws give an expected 1000 per value, and the bounds below allow 150 either way.
    for (int i = 0; i < 7000; ++i) {
        const std::uint64_t value = random.below(7);
        ASSERT_LT(value, 7U);
        ++hits[value];
    }
    for (const int count : hits) {
        // Expected 1000 each; a biased or stuck draw falls far outside.
        EXPECT_GT(count, 850);
        EXPECT_LT(count, 1150);
    }
    // With a bound of 1, the only value in range is 0.
    EXPECT_EQ(random.below(1), 0U);
}

TEST(SplitMix64, BetweenIncludesBothEnds) {
    SplitMix64 random(99);
    bool low = false;
    bool high = false;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t value = random.between(4, 6);
        ASSERT_GE(value, 4U);
        ASSERT_LE(value, 6U);
        low = low || value == 4;
        high = high || value == 6;
    }
    EXPECT_TRUE(low);
    EXPECT_TRUE(high);
    EXPECT_EQ(random.between(0xFFFFFFFFU, 0xFFFFFFFFU), 0xFFFFFFFFU);
    // Here the width of the range is 2^32, one more than a 32-bit value can hold.
    EXPECT_LE(random.between(0, 0xFFFFFFFFU), 0xFFFFFFFFU);
}

TEST(SplitMix64, ChanceHonoursTheExtremes) {
    SplitMix64 random(3);
    for (int i = 0; i < 200; ++i) {
        // The argument 0 never succeeds and 100 always does, checked over 200 draws.
        EXPECT_FALSE(random.chance(0));
        EXPECT_TRUE(random.chance(100));
    }
}

TEST(DeriveSeed, SeparatesSeedsAndParts) {
    EXPECT_EQ(derive_seed(1, 0), derive_seed(1, 0));
    EXPECT_NE(derive_seed(1, 0), derive_seed(1, 1));
    EXPECT_NE(derive_seed(1, 0), derive_seed(2, 0));
    // Swapping seed and part must not collide either.
    EXPECT_NE(derive_seed(1, 2), derive_seed(2, 1));
}

}  // namespace
}  // namespace vorn::runtime
