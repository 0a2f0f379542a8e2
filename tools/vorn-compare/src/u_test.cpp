#include "vorn/compare/u_test.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "vorn/runtime/check.hpp"

namespace vorn::compare {

std::string_view u_test_method_name(UTestMethod method) {
    return method == UTestMethod::Exact ? "exact" : "asymptotic";
}

double u_lower_tail(std::size_t m, std::size_t n, std::uint64_t u) {
    if (m > n) {
        std::swap(m, n);
    }
    VORN_CHECK(m <= u_test_exact_limit, "exact U distribution asked for two samples larger than the exact limit");
    const std::uint64_t largest = static_cast<std::uint64_t>(m) * n;
    if (u >= largest) {
        return 1.0;
    }
    // The number of interleavings with U = k is the coefficient of q^k in
    // the Gaussian binomial [m + n choose m]_q = prod_{i=1..m} (1 - q^(n+i)) / (1 - q^i).
    // Only the coefficients up to u are needed. The divisions come first:
    // they only add, so the small coefficients of the lower tail are exact
    // and the later subtractions touch only degrees above n.
    std::vector<double> counts(static_cast<std::size_t>(u) + 1, 0.0);
    counts[0] = 1.0;
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t k = i; k < counts.size(); ++k) {
            counts[k] += counts[k - i];
        }
    }
    for (std::size_t i = 1; i <= m; ++i) {
        const std::size_t shift = n + i;
        for (std::size_t k = counts.size(); k-- > shift;) {
            counts[k] -= counts[k - shift];
        }
    }
    double total = 1.0;  // C(m + n, m)
    for (std::size_t i = 1; i <= m; ++i) {
        total = total * static_cast<double>(n + i) / static_cast<double>(i);
    }
    double below = 0.0;
    for (const double count : counts) {
        below += count;
    }
    return std::min(1.0, below / total);
}

double u_normal_p_value(double u1, std::size_t n1, std::size_t n2, double tie_term) {
    const auto a = static_cast<double>(n1);
    const auto b = static_cast<double>(n2);
    const double n = a + b;
    const double sigma = std::sqrt(a * b / 12.0 * ((n + 1.0) - tie_term / (n * (n - 1.0))));
    double distance = u1 - a * b / 2.0;
    // The continuity correction moves U half a unit towards the mean.
    if (distance > 0.0) {
        distance -= 0.5;
    } else if (distance < 0.0) {
        distance += 0.5;
    }
    if (!(sigma > 0.0)) {
        return 1.0;  // every pooled value equal
    }
    return std::min(1.0, std::erfc(std::fabs(distance / sigma) / std::sqrt(2.0)));
}

UTestResult mann_whitney_u(std::span<const double> x, std::span<const double> y) {
    VORN_CHECK(!x.empty() && !y.empty(), "U test on an empty sample");
    struct Pooled {
        double value;
        bool first;
    };
    std::vector<Pooled> pooled;
    pooled.reserve(x.size() + y.size());
    for (const double value : x) {
        pooled.push_back({value, true});
    }
    for (const double value : y) {
        pooled.push_back({value, false});
    }
    for (const Pooled& item : pooled) {
        VORN_CHECK(std::isfinite(item.value), "U test on a non-finite value");
    }
    std::sort(pooled.begin(), pooled.end(), [](const Pooled& a, const Pooled& b) { return a.value < b.value; });

    // Ranks from 1; a group of t equal values at positions [begin, end)
    // shares the mean rank (begin + 1 + end) / 2.
    double rank_sum = 0.0;
    double tie_term = 0.0;  // sum of t^3 - t over the groups
    for (std::size_t begin = 0; begin < pooled.size();) {
        std::size_t end = begin + 1;
        while (end < pooled.size() && pooled[end].value == pooled[begin].value) {
            ++end;
        }
        const double rank = (static_cast<double>(begin + 1) + static_cast<double>(end)) / 2.0;
        for (std::size_t i = begin; i < end; ++i) {
            if (pooled[i].first) {
                rank_sum += rank;
            }
        }
        const auto t = static_cast<double>(end - begin);
        tie_term += t * t * t - t;
        begin = end;
    }

    const auto n1 = static_cast<double>(x.size());
    const auto n2 = static_cast<double>(y.size());
    UTestResult result;
    result.u1 = rank_sum - n1 * (n1 + 1.0) / 2.0;
    const bool ties = tie_term > 0.0;
    if (!ties && std::min(x.size(), y.size()) <= u_test_exact_limit) {
        result.method = UTestMethod::Exact;
        // Without ties U1 is a whole number; P(U >= max(U1, U2)) equals
        // P(U <= min(U1, U2)) because the distribution is symmetric.
        const double smaller = std::min(result.u1, n1 * n2 - result.u1);
        const auto u = static_cast<std::uint64_t>(std::llround(smaller));
        result.p_value = std::min(1.0, 2.0 * u_lower_tail(x.size(), y.size(), u));
        return result;
    }
    result.method = UTestMethod::Asymptotic;
    result.p_value = u_normal_p_value(result.u1, x.size(), y.size(), tie_term);
    return result;
}

}  // namespace vorn::compare
