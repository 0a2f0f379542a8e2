#pragma once
// Grouping transfers by a signature, a short list of numbers such as a
// transfer's endpoints: equal signatures share a group, and groups are
// numbered in the order of their first member. The signatures lie in one
// pool and are sorted once, so grouping n transfers allocates a few times
// rather than a list and a map node per transfer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace vorn::codegen::detail {

class SignaturePool {
public:
    // Starts the next signature: the values added until the next start are
    // its list.
    void start() { starts_.push_back(static_cast<std::uint32_t>(values_.size())); }
    void add(std::uint32_t value) { values_.push_back(value); }
    // Sorts the current signature's values from its `first`-th on.
    void sort_current_from(std::size_t first) {
        std::sort(values_.begin() + starts_.back() + static_cast<std::ptrdiff_t>(first), values_.end());
    }

    std::size_t size() const noexcept { return starts_.size(); }

    // The group number of every signature, in signature order.
    std::vector<std::uint32_t> group_numbers() const {
        const std::size_t count = starts_.size();
        // Equal signatures side by side, each run in signature order, so
        // that its first entry is the group's first member.
        std::vector<std::uint32_t> sorted(count);
        std::iota(sorted.begin(), sorted.end(), 0U);
        std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto x = signature(a);
            const auto y = signature(b);
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        });
        std::vector<std::uint32_t> first_member(count);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t i = sorted[k];
            const bool starts_run = k == 0 || !same(sorted[k - 1], i);
            first_member[i] = starts_run ? i : first_member[sorted[k - 1]];
        }
        std::vector<std::uint32_t> numbers(count);
        std::uint32_t groups = 0;
        for (std::size_t i = 0; i < count; ++i) {
            numbers[i] = first_member[i] == i ? groups++ : numbers[first_member[i]];
        }
        return numbers;
    }

private:
    std::span<const std::uint32_t> signature(std::size_t i) const {
        const std::uint32_t end = i + 1 < starts_.size() ? starts_[i + 1] : static_cast<std::uint32_t>(values_.size());
        return std::span<const std::uint32_t>(values_).subspan(starts_[i], end - starts_[i]);
    }
    bool same(std::size_t a, std::size_t b) const {
        const auto x = signature(a);
        const auto y = signature(b);
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }

    std::vector<std::uint32_t> values_;
    std::vector<std::uint32_t> starts_;
};

}  // namespace vorn::codegen::detail
