#pragma once
// The two-sided Mann-Whitney U test, computed the way SciPy's
// `mannwhitneyu(x, y, alternative="two-sided")` does with its default
// method "auto" (which is what Google Benchmark's compare.py calls):
//
//   - U1 = R1 - n1 (n1 + 1) / 2, R1 the sum of the ranks of x in the pooled
//     sample, tied values getting the mean of their ranks; U2 = n1 n2 - U1.
//   - Exact method when the smaller sample has at most 8 values and no two
//     pooled values are equal: p = 2 P(U >= max(U1, U2)) under the null
//     distribution of U (every interleaving of the two samples equally
//     likely), capped at 1.
//   - Otherwise the normal approximation with tie correction and continuity
//     correction: sigma = sqrt(n1 n2 / 12 ((n + 1) - sum(t^3 - t) / (n (n - 1)))),
//     t running over the sizes of the groups of equal values;
//     z = (U1 - n1 n2 / 2 - 0.5 sign(U1 - n1 n2 / 2)) / sigma; p = 2 (1 - Phi(|z|)),
//     capped at 1.
//
// One difference: when every pooled value is equal, sigma is 0 and SciPy
// gives NaN; here p is 1 (the samples give no evidence of a difference).

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::compare {

enum class UTestMethod : std::uint8_t {
    Exact,       // null distribution of U counted exactly
    Asymptotic,  // normal approximation, tie and continuity corrections
};

// "exact" or "asymptotic".
std::string_view u_test_method_name(UTestMethod method);

struct UTestResult {
    double u1 = 0;       // U of the first sample
    double p_value = 1;  // two-sided, in [0, 1]
    UTestMethod method = UTestMethod::Exact;

    friend bool operator==(const UTestResult&, const UTestResult&) = default;
};

// The exact method is used when the smaller sample has at most this many
// values and there are no ties.
inline constexpr std::size_t u_test_exact_limit = 8;

// Both samples must be non-empty and hold finite values (the process aborts
// otherwise: callers only pass measured durations).
UTestResult mann_whitney_u(std::span<const double> x, std::span<const double> y);

// The two-sided p-value of the normal approximation for the statistic U1
// of samples of sizes n1 and n2 (n1 + n2 >= 2), tie_term being the sum of
// t^3 - t over the groups of t equal pooled values.
double u_normal_p_value(double u1, std::size_t n1, std::size_t n2, double tie_term);

// P(U <= u) for the U statistic of samples of sizes m and n without ties,
// every one of the C(m + n, m) interleavings equally likely. Needs
// min(m, n) <= u_test_exact_limit; cost O(min(m, n) * u).
double u_lower_tail(std::size_t m, std::size_t n, std::uint64_t u);

}  // namespace vorn::compare
