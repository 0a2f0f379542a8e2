#pragma once
// Grouping transfers by a signature, a short list of numbers such as a
// transfer's endpoints: equal signatures share a group, and groups are
// numbered in the order of their first member. The signatures lie in one
// pool and are grouped by sorting their hashes once, so grouping n transfers
// allocates a few times rather than a list and a map node per transfer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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
        // Equal signatures have equal hashes: sorted by hash, then position,
        // they lie in runs of equal hashes, each in signature order, and only
        // a run's members need comparing. A run's first signature of each
        // kind is its group's first member.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> hashed(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            hashed[i] = {hash(signature(i)), i};
        }
        std::sort(hashed.begin(), hashed.end());
        std::vector<std::uint32_t> first_member(count);
        std::vector<std::uint32_t> run;
        for (std::size_t k = 0; k < count;) {
            std::size_t m = k + 1;
            while (m < count && hashed[m].first == hashed[k].first) {
                ++m;
            }
            run.clear();
            for (std::size_t j = k; j < m; ++j) {
                run.push_back(hashed[j].second);
            }
            mark_first_members(run, first_member);
            k = m;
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
    static std::uint64_t hash(std::span<const std::uint32_t> values) noexcept {
        std::uint64_t h = values.size();
        for (const std::uint32_t value : values) {
            h = (h ^ value) * 0x9E3779B97F4A7C15U;
            h ^= h >> 29;
        }
        return h;
    }

    // Sets first_member of every signature of `run` (positions ascending):
    // a few are compared pairwise, a long run (many signatures, or hashes
    // that happen to collide) is sorted.
    void mark_first_members(std::vector<std::uint32_t>& run, std::vector<std::uint32_t>& first_member) const {
        constexpr std::size_t pairwise_limit = 8;
        if (run.size() <= pairwise_limit) {
            for (std::size_t j = 0; j < run.size(); ++j) {
                first_member[run[j]] = run[j];
                for (std::size_t earlier = 0; earlier < j; ++earlier) {
                    if (first_member[run[earlier]] == run[earlier] && same(run[earlier], run[j])) {
                        first_member[run[j]] = run[earlier];
                        break;
                    }
                }
            }
            return;
        }
        std::stable_sort(run.begin(), run.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto x = signature(a);
            const auto y = signature(b);
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        });
        for (std::size_t k = 0; k < run.size(); ++k) {
            const bool starts_kind = k == 0 || !same(run[k - 1], run[k]);
            first_member[run[k]] = starts_kind ? run[k] : first_member[run[k - 1]];
        }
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
