// The U test against values that do not come from this code: the worked
// example of SciPy's mannwhitneyu documentation, a tied example worked by
// hand, and the exact null distribution counted by brute force.

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/compare/u_test.hpp"

namespace vorn::compare {
namespace {

// SciPy's documentation: ages at diagnosis, males [19, 22, 16, 29, 24] and
// females [20, 11, 17, 12]; U for the males is 17, the exact two-sided
// p-value 0.1111111111111111 (= 14 / 126) and the normal approximation with
// continuity correction 0.11134688653314041.
TEST(UTest, MatchesTheWorkedExampleOfScipy) {
    const std::vector<double> males = {19, 22, 16, 29, 24};
    const std::vector<double> females = {20, 11, 17, 12};
    const UTestResult result = mann_whitney_u(males, females);
    EXPECT_EQ(result.method, UTestMethod::Exact);
    EXPECT_DOUBLE_EQ(result.u1, 17.0);
    EXPECT_NEAR(result.p_value, 0.1111111111111111, 1e-15);
    EXPECT_NEAR(u_normal_p_value(17.0, 5, 4, 0.0), 0.11134688653314041, 1e-12);
}

// x = [1 2 2 3 3 3 4 5 6], y = [3 4 4 5 6 6 7 8 9]: both samples have 9
// values, so the normal approximation. Pooled ranks: 1 -> 1, 2 -> 2.5,
// 3 -> 5.5, 4 -> 9, 5 -> 11.5, 6 -> 14, 7, 8, 9 -> 16, 17, 18. R1 = 1 + 2 * 2.5
// + 3 * 5.5 + 9 + 11.5 + 14 = 57, U1 = 57 - 45 = 12. Groups of 2, 4, 3, 2, 3
// equal values: sum(t^3 - t) = 6 + 60 + 24 + 6 + 24 = 120. sigma^2 = 81 / 12
// * (19 - 120 / 306) = 125.60294117647; U1 - 40.5 = -28.5, corrected to -28;
// z = -2.4983778837700; p = erfc(|z| / sqrt 2) = 0.0124763119678.
TEST(UTest, CorrectsTheNormalApproximationForTies) {
    const std::vector<double> x = {1, 2, 2, 3, 3, 3, 4, 5, 6};
    const std::vector<double> y = {3, 4, 4, 5, 6, 6, 7, 8, 9};
    const UTestResult result = mann_whitney_u(x, y);
    EXPECT_EQ(result.method, UTestMethod::Asymptotic);
    EXPECT_DOUBLE_EQ(result.u1, 12.0);
    EXPECT_NEAR(result.p_value, 0.0124763119678, 1e-12);
}

TEST(UTest, ChoosesTheMethodAsScipyAutoDoes) {
    const struct {
        const char* name;
        std::vector<double> x;
        std::vector<double> y;
        UTestMethod method;
    } cases[] = {
        {"5 against 5 without ties", {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, UTestMethod::Exact},
        {"8 against 20 without ties",
         {1, 2, 3, 4, 5, 6, 7, 8},
         {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28},
         UTestMethod::Exact},
        {"9 against 9 without ties",
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {10, 11, 12, 13, 14, 15, 16, 17, 18},
         UTestMethod::Asymptotic},
        {"a tie within one sample", {1, 1, 3, 4, 5}, {6, 7, 8, 9, 10}, UTestMethod::Asymptotic},
        {"a tie across the samples", {1, 2, 3, 4, 5}, {5, 7, 8, 9, 10}, UTestMethod::Asymptotic},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mann_whitney_u(c.x, c.y).method, c.method) << c.name;
    }
}

// Completely separated samples of 5 and 5: U = 0, and only 2 of the
// C(10, 5) = 252 interleavings are as extreme, so p = 2 / 252 - the
// smallest p-value 5 runs a side can reach.
TEST(UTest, SeparatedSamplesOfFiveGiveTheSmallestPValue) {
    const std::vector<double> fast = {1.0, 1.1, 1.2, 1.3, 1.4};
    const std::vector<double> slow = {2.0, 2.1, 2.2, 2.3, 2.4};
    const UTestResult result = mann_whitney_u(fast, slow);
    EXPECT_DOUBLE_EQ(result.u1, 0.0);
    EXPECT_NEAR(result.p_value, 2.0 / 252.0, 1e-15);
    const UTestResult swapped = mann_whitney_u(slow, fast);
    EXPECT_DOUBLE_EQ(swapped.u1, 25.0);
    EXPECT_EQ(swapped.p_value, result.p_value);
}

TEST(UTest, EqualSamplesGiveOne) {
    const std::vector<double> same = {3, 3, 3, 3, 3, 3};
    EXPECT_EQ(mann_whitney_u(same, same).p_value, 1.0);
    // U at its mean: the exact two-sided p-value passes 1 and is capped.
    const std::vector<double> x = {1, 4, 5, 8};
    const std::vector<double> y = {2, 3, 6, 7};
    EXPECT_EQ(mann_whitney_u(x, y).p_value, 1.0);
}

// Every interleaving of m first-sample and n second-sample values, as bit
// masks of the pooled order: U counts the pairs where a second-sample
// value comes before a first-sample one.
std::vector<std::uint64_t> brute_force_counts(unsigned m, unsigned n) {
    std::vector<std::uint64_t> counts(m * n + 1, 0);
    for (std::uint32_t mask = 0; mask < (1U << (m + n)); ++mask) {
        if (static_cast<unsigned>(std::popcount(mask)) != m) {
            continue;
        }
        unsigned u = 0;
        unsigned seconds_before = 0;
        for (unsigned position = 0; position < m + n; ++position) {
            if ((mask >> position) & 1U) {
                u += seconds_before;
            } else {
                ++seconds_before;
            }
        }
        ++counts[u];
    }
    return counts;
}

TEST(UTest, ExactLowerTailMatchesTheCountedDistribution) {
    for (unsigned m = 1; m <= 8; ++m) {
        for (unsigned n = 1; n <= 8; ++n) {
            const auto counts = brute_force_counts(m, n);
            std::uint64_t total = 0;
            for (const auto count : counts) {
                total += count;
            }
            std::uint64_t below = 0;
            for (unsigned u = 0; u <= m * n; ++u) {
                below += counts[u];
                EXPECT_NEAR(u_lower_tail(m, n, u), static_cast<double>(below) / static_cast<double>(total), 1e-14)
                    << m << " against " << n << ", U <= " << u;
            }
        }
    }
}

// With 2 values in the first sample, U = a1 + a2 for 0 <= a1 <= a2 <= n,
// so floor(k / 2) + 1 interleavings give U = k <= n, out of C(n + 2, 2).
TEST(UTest, ExactLowerTailHoldsForALongSecondSample) {
    constexpr std::size_t n = 5000;
    const double total = (n + 2.0) * (n + 1.0) / 2.0;
    double below = 0;
    for (std::uint64_t k = 0; k <= 40; ++k) {
        below += static_cast<double>(k / 2 + 1);
        EXPECT_NEAR(u_lower_tail(2, n, k), below / total, 1e-18) << "U <= " << k;
    }
    // Symmetry P(U <= u) + P(U <= m n - u - 1) = 1 reaches the degrees
    // where the box of the distribution cuts in.
    for (const std::uint64_t u : {std::uint64_t{0}, std::uint64_t{4999}, std::uint64_t{5000}, std::uint64_t{7777}}) {
        EXPECT_NEAR(u_lower_tail(2, n, u) + u_lower_tail(2, n, 2 * n - u - 1), 1.0, 1e-12) << u;
    }
    for (const std::uint64_t u : {std::uint64_t{100}, std::uint64_t{700}, std::uint64_t{799}}) {
        EXPECT_NEAR(u_lower_tail(8, 200, u) + u_lower_tail(8, 200, 1600 - u - 1), 1.0, 1e-12) << u;
    }
}

}  // namespace
}  // namespace vorn::compare
