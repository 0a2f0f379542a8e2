// The greedy scheduler's priority rule and the packed keys its queue holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "exchange/greedy_queue.hpp"
#include "exchange_test_support.hpp"
#include "priority_order_support.hpp"

namespace vorn::codegen {
namespace {

using detail::choose;
using detail::GreedyReason;
using detail::ReadyCandidate;
using detail::ReadyTransfer;

TEST(GreedyOrder, ChoosesByNamedRulesInPriorityOrder) {
    // Fields in order are ready cycle, load, receivers, items, source tile and position, as the
    // case names below show. Earlier cycle, more load, more receivers and more items win, and
    // lower source tile and lower position win. For example, "lower source tile" ties base on the
    // first four fields, wins on source (6 < 7) and would lose on position (10 > 9).
    const ReadyCandidate base{100, 50, 3, 40, 7, 9};
    struct Case {
        std::string_view name;
        ReadyCandidate better;
        GreedyReason reason;
    };
    // Each `better` entry beats `base` by the named field and loses on every
    // later one, so that the named rule must decide.
    const Case cases[] = {
        {"earlier ready cycle", {99, 0, 0, 0, 9, 10}, GreedyReason::ReadyCycle},
        {"more load", {100, 51, 0, 0, 9, 10}, GreedyReason::Load},
        {"more receivers", {100, 50, 4, 0, 9, 10}, GreedyReason::Receivers},
        {"more items", {100, 50, 3, 41, 9, 10}, GreedyReason::Items},
        {"lower source tile", {100, 50, 3, 40, 6, 10}, GreedyReason::Source},
        {"lower position", {100, 50, 3, 40, 7, 8}, GreedyReason::Position},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::expect_chosen_first(c.better, base, c.reason);
    }
    // A candidate compared with itself ties on every field, and a tie does not make the first
    // argument win.
    EXPECT_FALSE(choose(base, base).first_wins);
}

// Ready entries of random transfers, values chosen to hit the edges of the
// packed fields (a load above 32 bits, the largest cycle and load).
class RandomEntries {
public:
    // Each seed gives the same sequence of entries on every run, so a failure reported with its
    // seed can be reproduced.
    explicit RandomEntries(std::uint64_t seed) : random_(seed) {}

    // Each transfer gets 1, 2, 3 or 16 identical destinations, a source tile from {0, 1, 2, 1471},
    // a word count from {2, 4, 6, 4148}, one source address and a randomly chosen paired64 or
    // word32 argument. The list then goes through test_support::positions before it is returned.
    std::vector<PendingTransfer> transfers(std::size_t count) {
        std::vector<PendingTransfer> result;
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<PendingDestination> destinations(pick({1, 2, 3, 16}), PendingDestination{1, 0x100});
            const bool paired = pick({0, 1}) == 1;
            result.push_back(test_support::pending(
                static_cast<std::uint16_t>(pick({0, 1, 2, 1471})), static_cast<std::uint32_t>(pick({2, 4, 6, 4148})),
                {0x1000}, std::move(destinations), paired ? test_support::paired64 : test_support::word32));
        }
        return test_support::positions(std::move(result));
    }
    // The largest 32-bit cycle checks that the cycle field keeps all 32 bits.
    std::uint32_t ready_cycle() { return static_cast<std::uint32_t>(pick({0, 1, 40, 0xFFFF'FFFF})); }
    std::uint64_t load() {
        // The values 0xFFFF'FFFF, 0x1'0000'0000 and 0x1'0000'0001 sit on either side of 2^32. The
        // maximum 64-bit value checks that packing the key loses no load bits next to the cycle
        // and the rank.
        return pick({0, 1, 0xFFFF'FFFF, 0x1'0000'0000, 0x1'0000'0001, std::numeric_limits<std::uint64_t>::max()});
    }

private:
    std::uint64_t pick(std::initializer_list<std::uint64_t> values) {
        // A uniform index over the list size, so each listed value is equally likely.
        // values.begin()[index] indexes the initializer list's backing array.
        const auto index = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random_);
        return values.begin()[index];
    }

    std::mt19937_64 random_;
};

// A packed key holds only the cycle, the load and a rank. It can agree with choose on the full
// candidate only if the rank from greedy_static_order orders the remaining fields as choose does.
// Twenty seeds of 24 transfers each check this.
TEST(GreedyOrder, PackedKeysOrderAsChooseOnRandomEntries) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        RandomEntries random(seed);
        const std::vector<PendingTransfer> transfers = random.transfers(24);
        // by_rank[rank] is the index of the transfer at that rank. The loop walks transfers in
        // rank order, so readable[i] and packed[i] describe the same transfer.
        const std::vector<std::uint32_t> by_rank = detail::greedy_static_order(transfers);
        std::vector<ReadyCandidate> readable;
        std::vector<ReadyTransfer> packed;
        for (std::uint32_t rank = 0; rank < by_rank.size(); ++rank) {
            const std::uint32_t t = by_rank[rank];
            // static_candidate fills the fields that stay fixed. The cycle and load are then
            // overwritten with random edge values.
            ReadyCandidate candidate = detail::static_candidate(transfers[t], t);
            candidate.ready_cycle = random.ready_cycle();
            candidate.load = random.load();
            const ReadyTransfer key = ReadyTransfer::make(candidate.ready_cycle, candidate.load, rank);
            ASSERT_EQ(key.ready_cycle(), candidate.ready_cycle);
            ASSERT_EQ(key.load(), candidate.load);
            ASSERT_EQ(key.rank(), rank);
            // XOR with 0x8000'0001 flips the top and bottom bits of the cycle, for example 40
            // becomes 0x8000'0029. The checks show that replacing the cycle leaves the load and
            // rank intact.
            const ReadyTransfer moved = key.with_ready_cycle(candidate.ready_cycle ^ 0x8000'0001U);
            ASSERT_EQ(moved.ready_cycle(), candidate.ready_cycle ^ 0x8000'0001U);
            ASSERT_EQ(moved.load(), candidate.load);
            ASSERT_EQ(moved.rank(), rank);
            readable.push_back(candidate);
            packed.push_back(key);
        }
        // Every ordered pair is checked, including a == b, where both sides must be false, and
        // both directions of each unequal pair.
        for (std::size_t a = 0; a < packed.size(); ++a) {
            for (std::size_t b = 0; b < packed.size(); ++b) {
                EXPECT_EQ(packed[a].more_urgent_than(packed[b]), choose(readable[a], readable[b]).first_wins)
                    << "seed " << seed << " ranks " << a << " and " << b;
            }
        }
    }
}

TEST(GreedyOrder, QueuePopsTheMostUrgentEntryFirst) {
    std::mt19937_64 random(7);
    std::vector<ReadyTransfer> entries;
    detail::ReadyQueue queue;
    // Cycles below 50, loads below 7 and a distinct rank for each entry, so the sorted expectation
    // below has one order.
    for (std::uint32_t rank = 0; rank < 300; ++rank) {
        entries.push_back(ReadyTransfer::make(static_cast<std::uint32_t>(random() % 50), random() % 7, rank));
        queue.push(entries.back());
    }
    // A stale top entry moved down, and every entry rewritten at once.
    const ReadyTransfer late = queue.top().with_ready_cycle(60);
    // The mirror is updated while queue.top() still returns the old entry, before replace_top
    // overwrites it.
    std::replace(entries.begin(), entries.end(), queue.top(), late);
    queue.replace_top(late);
    // rewrite_all hands the callback every stored entry at once. Halving each cycle changes their
    // relative order, so the queue must restore its ordering after the callback returns for the
    // pop sequence to match.
    queue.rewrite_all([&](std::span<ReadyTransfer> all) {
        for (ReadyTransfer& entry : all) {
            const ReadyTransfer rewritten = entry.with_ready_cycle(entry.ready_cycle() / 2);
            std::replace(entries.begin(), entries.end(), entry, rewritten);
            entry = rewritten;
        }
    });
    // Sorting the mirror by more_urgent_than gives the only pop order the comparison allows.
    std::sort(entries.begin(), entries.end(),
              [](const ReadyTransfer& a, const ReadyTransfer& b) { return a.more_urgent_than(b); });
    std::vector<ReadyTransfer> popped;
    while (!queue.empty()) {
        popped.push_back(queue.top());
        queue.pop();
    }
    EXPECT_EQ(popped, entries);
}

// With this comparator the set's begin() is the most urgent entry, which is what queue.top() must
// equal.
struct MoreUrgent {
    bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const noexcept { return a.more_urgent_than(b); }
};

// Random pushes, pops, replaced tops and full rewrites against a sorted
// reference, at sizes that fill the heap's levels and empty it again: the
// top is always the reference's most urgent entry.
TEST(GreedyOrder, QueueAgreesWithASortedReferenceUnderRandomOperations) {
    for (const std::uint64_t seed : {1U, 2U, 3U}) {
        std::mt19937_64 random(seed);
        std::set<ReadyTransfer, MoreUrgent> reference;
        detail::ReadyQueue queue;
        std::uint32_t next_rank = 0;
        for (int step = 0; step < 4000; ++step) {
            // roll is in 0..99. When not growing, the branches below split on roll % 5 and roll %
            // 17.
            const std::uint64_t roll = random() % 100;
            // Grow for the first half, shrink for the second.
            const bool grow = step < 2000 ? roll < 65 : roll < 30;
            // An empty queue always pushes, since the other branches read top().
            if (grow || queue.empty()) {
                const ReadyTransfer entry =
                    ReadyTransfer::make(static_cast<std::uint32_t>(random() % 64), random() % 5, next_rank++);
                queue.push(entry);
                reference.insert(entry);
            } else if (roll % 5 == 0) {
                const ReadyTransfer later = queue.top().with_ready_cycle(queue.top().ready_cycle() + 1 + random() % 40);
                // The old top is erased from the reference before replace_top changes what
                // queue.top() returns.
                reference.erase(queue.top());
                reference.insert(later);
                queue.replace_top(later);
            } else if (roll % 17 == 0) {
                std::vector<ReadyTransfer> rewritten;
                queue.rewrite_all([&](std::span<ReadyTransfer> all) {
                    for (ReadyTransfer& entry : all) {
                        entry = entry.with_ready_cycle(static_cast<std::uint32_t>(random() % 64));
                        rewritten.push_back(entry);
                    }
                });
                // The reference is rebuilt from the rewritten entries, since every cycle has
                // changed.
                reference = std::set<ReadyTransfer, MoreUrgent>(rewritten.begin(), rewritten.end());
            } else {
                reference.erase(queue.top());
                queue.pop();
            }
            // Size and top are compared after every step, so a divergence is reported at the step
            // that caused it.
            ASSERT_EQ(queue.size(), reference.size()) << "seed " << seed << " step " << step;
            if (!queue.empty()) {
                ASSERT_EQ(queue.top(), *reference.begin()) << "seed " << seed << " step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace vorn::codegen
