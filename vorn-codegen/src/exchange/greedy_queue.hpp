#pragma once
// The ready queue of the greedy list scheduler (materialize.cpp).
//
// The greedy scheduler always places the most urgent ready transfer next.
// Urgency is one rule, written out in `choose` on readable fields by
// decreasing priority: the earlier ready cycle, then the larger endpoint
// load, then more destinations, more items, the lower source tile, the lower
// position. The queue itself does not compare those fields: it holds packed
// 128-bit keys (ReadyTransfer) whose plain ascending order is the same rule,
// with the four fields that never change folded into one static rank
// (greedy_static_order sorts the transfers by those fields once per run,
// again on packed keys). The tests check the packed order against `choose`
// on random entries.
//
// ReadyQueue is a binary max-heap over a plain vector, so that a full
// refresh can rewrite every entry in place and rebuild in linear time, and a
// stale top entry moves down in one pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn/codegen/exchange/pending.hpp"

namespace vorn::codegen::detail {

// Why one ready transfer is placed before another, by decreasing priority.
enum class GreedyReason : std::uint8_t { ReadyCycle, Load, Receivers, Items, Source, Position };

struct GreedyChoice {
    bool first_wins;      // `a` is placed before `b`
    GreedyReason reason;  // the rule that decided
};

// A competitor for the next placement, field by field.
struct ReadyCandidate {
    std::uint32_t ready_cycle = 0;  // earliest start, as last computed
    std::uint64_t load = 0;         // remaining endpoint load over its tiles, as last computed
    std::uint16_t receivers = 0;    // destinations
    std::uint32_t items = 0;
    std::uint16_t source = 0;
    std::uint32_t transfer = 0;  // position in the pending sequence
};

// Which of two ready transfers the greedy scheduler places first, and why.
// For two different transfers exactly one of choose(a, b) and choose(b, a)
// wins.
[[gnu::always_inline]] constexpr GreedyChoice choose(const ReadyCandidate& a, const ReadyCandidate& b) noexcept {
    using R = GreedyReason;
    if (a.ready_cycle != b.ready_cycle) {
        return {a.ready_cycle < b.ready_cycle, R::ReadyCycle};
    }
    if (a.load != b.load) {
        return {a.load > b.load, R::Load};
    }
    if (a.receivers != b.receivers) {
        return {a.receivers > b.receivers, R::Receivers};
    }
    if (a.items != b.items) {
        return {a.items > b.items, R::Items};
    }
    if (a.source != b.source) {
        return {a.source < b.source, R::Source};
    }
    return {a.transfer < b.transfer, R::Position};
}

// The fields of a transfer that never change during a run (ready cycle and
// load left at 0).
inline ReadyCandidate static_candidate(const PendingTransfer& transfer, std::uint32_t position) noexcept {
    ReadyCandidate candidate;
    // Destination tiles are distinct tiles of the machine, so the count fits.
    candidate.receivers = static_cast<std::uint16_t>(transfer.destinations.size());
    candidate.items = transfer.item_count();
    candidate.source = transfer.source;
    candidate.transfer = position;
    return candidate;
}

// The positions of the transfers in `choose` order of their static fields
// (ready cycle and load equal): more destinations, more items, the lower
// source, the lower position; the transfer at index r has static rank r.
// That order is the ascending order of one packed key per transfer
// (inverted destinations and items, source, position), which sorts without
// reaching back into the candidates.
inline std::vector<std::uint32_t> greedy_static_order(std::span<const PendingTransfer> transfers) {
    struct StaticKey {
        std::uint64_t fields = 0;  // ~receivers (16 bits), ~items (32), source (16)
        std::uint32_t transfer = 0;
        bool operator<(const StaticKey& other) const noexcept {
            return fields != other.fields ? fields < other.fields : transfer < other.transfer;
        }
    };
    std::vector<StaticKey> keys;
    keys.reserve(transfers.size());
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
        const ReadyCandidate candidate = static_candidate(transfers[t], t);
        const std::uint64_t receivers = static_cast<std::uint16_t>(~candidate.receivers);
        const std::uint64_t items = ~candidate.items;
        keys.push_back({(receivers << 48) | (items << 16) | candidate.source, t});
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const StaticKey& key : keys) {
        order.push_back(key.transfer);
    }
    return order;
}

// A ready entry packed into a 128-bit key whose ascending order is `choose`:
// `high` = ready cycle (32 bits) and the upper half of the inverted load;
// `low` = the lower half of the inverted load and the static rank (32 bits).
// The ready cycle and load are the values last computed for the entry and
// may lag behind the schedule.
struct ReadyTransfer {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static constexpr ReadyTransfer make(std::uint32_t ready_cycle, std::uint64_t load, std::uint32_t rank) noexcept {
        const std::uint64_t inverted = ~load;
        return ReadyTransfer{(std::uint64_t{ready_cycle} << 32) | (inverted >> 32), (inverted << 32) | rank};
    }
    constexpr std::uint32_t ready_cycle() const noexcept { return static_cast<std::uint32_t>(high >> 32); }
    constexpr std::uint64_t load() const noexcept { return ~((high << 32) | (low >> 32)); }
    constexpr std::uint32_t rank() const noexcept { return static_cast<std::uint32_t>(low); }
    constexpr ReadyTransfer with_ready_cycle(std::uint32_t cycle) const noexcept {
        return ReadyTransfer{(std::uint64_t{cycle} << 32) | (high & 0xffff'ffffU), low};
    }

    // True when this entry is placed before `other`: choose() on the
    // unpacked entries, as one 128-bit comparison.
    constexpr bool more_urgent_than(const ReadyTransfer& other) const noexcept {
        return high != other.high ? high < other.high : low < other.low;
    }
    friend constexpr bool operator==(const ReadyTransfer&, const ReadyTransfer&) noexcept = default;
};

// Heap order for the std heap algorithms: the front is the most urgent entry.
struct LessUrgent {
    bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const noexcept { return b.more_urgent_than(a); }
};

// A max-priority queue of ready entries.
class ReadyQueue {
public:
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    const ReadyTransfer& top() const noexcept { return entries_.front(); }

    void push(const ReadyTransfer& entry) {
        entries_.push_back(entry);
        std::push_heap(entries_.begin(), entries_.end(), LessUrgent{});
    }
    void pop() {
        if (entries_.size() > 1) {
            entries_.front() = entries_.back();
            entries_.pop_back();
            sift_down_top();
        } else {
            entries_.pop_back();
        }
    }
    // Replaces the top entry and restores the order.
    void replace_top(const ReadyTransfer& entry) {
        entries_.front() = entry;
        sift_down_top();
    }
    // Lets `rewrite` change any entries (given as one span), then restores
    // the order.
    template <typename Rewrite>
    void rewrite_all(Rewrite rewrite) {
        rewrite(std::span<ReadyTransfer>(entries_));
        std::make_heap(entries_.begin(), entries_.end(), LessUrgent{});
    }

private:
    void sift_down_top() {
        const std::size_t size = entries_.size();
        const ReadyTransfer moving = entries_.front();
        std::size_t hole = 0;
        for (;;) {
            std::size_t child = 2 * hole + 1;
            if (child >= size) {
                break;
            }
            if (child + 1 < size && entries_[child + 1].more_urgent_than(entries_[child])) {
                ++child;
            }
            if (!entries_[child].more_urgent_than(moving)) {
                break;
            }
            entries_[hole] = entries_[child];
            hole = child;
        }
        entries_[hole] = moving;
    }

    std::vector<ReadyTransfer> entries_;
};

}  // namespace vorn::codegen::detail
