/*
 * Keeps, for each memory element, the intervals [start, end) recorded against it, and answers
 * whether a new interval overlaps any of them. Elements are kept sorted in elements_, and each
 * element's interval list sits at the same index in intervals_, so the two vectors must always
 * grow together. Each list is sorted by start and carries a running maximum of ends. That lets one
 * binary search find the largest end among the intervals that start before a query's end.
 */
#include "vorn/codegen/exchange/hazards.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>

namespace vorn::codegen {

std::ostream& operator<<(std::ostream& out, const Interval& interval) {
    return out << "[" << interval.start << ", " << interval.end << ") max_end " << interval.max_end;
}

namespace {

// std::partition_point over an element's intervals for a predicate on their
// starts. Windows mostly arrive in start order, so most searches end past
// the last interval: that one is looked at first.
template <typename Intervals, typename Pred>
auto partition_by_start(Intervals& intervals, Pred pred) {
    // Starts are sorted, so if the last start already satisfies pred, every earlier one does too.
    // The usual append case therefore finishes without a search.
    if (intervals.empty() || pred(intervals.back().start)) {
        return intervals.end();
    }
    return std::partition_point(intervals.begin(), intervals.end(),
                                [&](const Interval& interval) { return pred(interval.start); });
}

}  // namespace

const std::vector<Interval>* MemoryHistory::find(ExchangeMemoryElement element) const noexcept {
    // The binary search needs elements_ to stay sorted. The found position is also the index of
    // the element's list in intervals_.
    const auto key = std::lower_bound(elements_.begin(), elements_.end(), element);
    if (key == elements_.end() || *key != element) {
        return nullptr;
    }
    return &intervals_[static_cast<std::size_t>(key - elements_.begin())];
}

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
    for (const ExchangeMemoryElement element : elements) {
        const auto key = std::lower_bound(elements_.begin(), elements_.end(), element);
        const auto slot = static_cast<std::size_t>(key - elements_.begin());
        if (key == elements_.end() || *key != element) {
            // The element and an empty list are inserted at the same slot, so the two parallel
            // vectors stay aligned.
            elements_.insert(key, element);
            intervals_.emplace(intervals_.begin() + static_cast<std::ptrdiff_t>(slot));
        }
        std::vector<Interval>& intervals = intervals_[slot];
        // Using `<=` puts a new interval after any existing ones with an equal start, so ties keep
        // their recording order.
        const auto position = partition_by_start(intervals, [start](std::uint32_t at) { return at <= start; });
        // The running maximum combines the predecessor's max_end with this end. For example, a
        // predecessor with max_end 12 and a new [5, 9) gives 12.
        const std::uint32_t before = position == intervals.begin() ? 0 : std::prev(position)->max_end;
        const auto inserted = intervals.insert(position, Interval{start, end, std::max(before, end)});
        // Every later running maximum becomes max(its old value, end). The old
        // values never decrease along the sequence, so once one reaches `end`
        // the rest are unchanged.
        for (auto later = std::next(inserted); later != intervals.end() && later->max_end < end; ++later) {
            later->max_end = end;
        }
    }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
    std::optional<std::uint32_t> result;
    if (elements_.empty()) {
        return result;
    }
    for (const ExchangeMemoryElement element : elements) {
        const std::vector<Interval>* intervals = find(element);
        if (intervals == nullptr) {
            continue;
        }
        // Only intervals starting before `end` can overlap [start, end). The last of them holds
        // the largest end of them all in max_end.
        const auto after = partition_by_start(*intervals, [end](std::uint32_t at) { return at < end; });
        if (after == intervals->begin()) {
            continue;
        }
        const std::uint32_t latest = std::prev(after)->max_end;
        // An overlap exists when that end lies past `start`. For a query [10, 20), a max_end of 15
        // conflicts and a max_end of 10 does not. The largest such end across all elements is
        // returned.
        if (latest > start && (!result || latest > *result)) {
            result = latest;
        }
    }
    return result;
}

void MemoryHistory::prefetch(std::span<const ExchangeMemoryElement> elements) const noexcept {
    for (const ExchangeMemoryElement element : elements) {
        if (const std::vector<Interval>* intervals = find(element); intervals != nullptr && !intervals->empty()) {
            // The back interval is prefetched because partition_by_start looks at it first.
            __builtin_prefetch(&intervals->back());
        }
    }
}

// An unknown element yields an empty span. The span views the stored vector, so a later record for
// that element can reallocate the vector and leave the span dangling.
std::span<const Interval> MemoryHistory::intervals(ExchangeMemoryElement element) const {
    const std::vector<Interval>* intervals = find(element);
    if (intervals == nullptr) {
        return {};
    }
    return *intervals;
}

}  // namespace vorn::codegen
