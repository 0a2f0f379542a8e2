#pragma once
// Unsigned arithmetic that stops at the largest value instead of wrapping:
// for work estimates and budgets, where "too large to count" is a meaningful
// answer and a wrapped sum would be a small, wrong one.

#include <cstdint>
#include <limits>

namespace vorn::runtime {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return a > largest - b ? largest : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return a != 0 && b > largest / a ? largest : a * b;
}

}  // namespace vorn::runtime
