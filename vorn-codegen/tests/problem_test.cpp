/*
 * Checks the dependency and load analysis that the exchange scheduler builds from a phase of
 * pending transfers, each made with pending() and passed through positions() before use. Hand-made
 * phases pin down the per-tile, per-byte hazard rules of memory_dependencies, and 300 generated
 * phases compare it with a byte-by-byte replay kept in this file. SchedulingProblem::create is
 * checked for adjacency lists that match those edges, per-tile endpoint load, an empty phase and
 * aborting on a tile outside the tables. receive_configuration and endpoint_work_lower_bound are
 * checked on small phases, including paired transfers, errors and 32-bit clamping.
 */
#include "vorn/codegen/exchange/problem.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange_test_support.hpp"

namespace vorn::codegen {

// Lets googletest print an edge as "from -> to" when two edge lists differ, instead of as raw
// bytes.
static void PrintTo(const DependencyEdge& edge, std::ostream* out) { *out << edge.from << " -> " << edge.to; }

namespace {

using namespace vorn::codegen::test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One hand-made phase: its transfers before positions(), and the edges memory_dependencies must
// return as (earlier, later) transfer indices in ascending order, since whole vectors are
// compared.
struct DependencyCase {
    std::string_view name;
    std::vector<PendingTransfer> transfers;
    std::vector<DependencyEdge> edges;
};

// Small phases on 4 tiles; tile 0 usually sends, tiles 1..3 receive.
std::vector<DependencyCase> dependency_cases() {
    // Arguments read as pending(source tile, length, source addresses, {destination tile,
    // address}...), with an optional width and partner tile. The expected edges treat a length of
    // 4 as 0x10 bytes: in "adjacent spans do not touch" the length-1 write to tile 1 at 0xC covers
    // 0xC..0xF, overlapping transfer 0's 0x0..0xF but not transfer 1's 0x10..0x1F, so only {0, 2}
    // appears.
    return {
        {"two reads of the same bytes", {pending(0, 4, {0x100}, {{1, 0x0}}), pending(0, 4, {0x100}, {{2, 0x0}})}, {}},
        {"write after read", {pending(0, 4, {0x100}, {{1, 0x0}}), pending(2, 4, {0x0}, {{0, 0x108}})}, {{0, 1}}},
        {"read after write", {pending(0, 4, {0x0}, {{1, 0x200}}), pending(1, 2, {0x208}, {{2, 0x0}})}, {{0, 1}}},
        {"write after write", {pending(0, 4, {0x0}, {{1, 0x200}}), pending(2, 4, {0x0}, {{1, 0x20C}})}, {{0, 1}}},
        {"disjoint bytes in one memory element",
         {pending(0, 4, {0x0}, {{1, 0x200}}), pending(1, 4, {0x210}, {{2, 0x0}}), pending(3, 4, {0x0}, {{1, 0x1F0}})},
         {}},
        {"same bytes on different tiles", {pending(0, 4, {0x0}, {{1, 0x0}}), pending(2, 4, {0x0}, {{3, 0x0}})}, {}},
        // A later Repeat iteration reads from its own address.
        {"later repeat address read",
         {pending(0, 4, {0x0, 0x1000}, {{1, 0x0}}), pending(2, 4, {0x0}, {{0, 0x1008}})},
         {{0, 1}}},
        {"repeated source address reads once",
         {pending(0, 4, {0x0, 0x0}, {{1, 0x0}}), pending(2, 4, {0x0}, {{0, 0x0}}), pending(0, 4, {0x0}, {{2, 0x40}})},
         {{0, 1}, {1, 2}}},
        // Only the bytes t1 left to t0 make t2 depend on t0.
        {"last writer per byte",
         {pending(0, 8, {0x0}, {{1, 0x0}}), pending(2, 4, {0x0}, {{1, 0x0}}), pending(1, 8, {0x0}, {{3, 0x0}})},
         {{0, 1}, {0, 2}, {1, 2}}},
        {"fully overwritten bytes hide the first writer",
         {pending(0, 4, {0x0}, {{1, 0x0}}), pending(2, 4, {0x0}, {{1, 0x0}}), pending(1, 4, {0x0}, {{3, 0x0}})},
         {{0, 1}, {1, 2}}},
        // A write clears the readers: the second write follows the first
        // write only.
        {"write clears readers",
         {pending(0, 4, {0x0}, {{1, 0x0}}), pending(2, 4, {0x0}, {{0, 0x0}}), pending(3, 4, {0x0}, {{0, 0x0}})},
         {{0, 1}, {1, 2}}},
        {"every reader before a write",
         {pending(0, 4, {0x0}, {{1, 0x0}}), pending(0, 2, {0x8}, {{2, 0x0}}), pending(3, 4, {0x0}, {{0, 0x4}})},
         {{0, 2}, {1, 2}}},
        // A multicast that writes to its own source tile reads before it
        // writes, and never depends on itself.
        {"self multicast",
         {pending(0, 4, {0x0}, {{1, 0x0}, {0, 0x4000}}), pending(0, 4, {0x4004}, {{2, 0x0}})},
         {{0, 1}}},
        {"self multicast writing the bytes it reads", {pending(0, 4, {0x0}, {{1, 0x0}, {0, 0x0}})}, {}},
        // The paired source sends but reads nothing in the dependency model.
        {"paired source does not read",
         {pending(0, 4, {0x0}, {{2, 0x0}}, paired64, 1), pending(3, 4, {0x0}, {{1, 0x0}})},
         {}},
        // Conflicts on two tiles give one edge.
        {"edges from several tiles collapse",
         {pending(0, 4, {0x0}, {{1, 0x0}, {2, 0x0}}), pending(3, 4, {0x0}, {{1, 0x0}, {2, 0x8}})},
         {{0, 1}}},
        {"adjacent spans do not touch",
         {pending(0, 4, {0x0}, {{1, 0x0}}), pending(2, 4, {0x0}, {{1, 0x10}}), pending(3, 1, {0x0}, {{1, 0xC}})},
         {{0, 2}}},
    };
}

TEST(MemoryDependenciesTest, HandMadePhases) {
    for (const DependencyCase& c : dependency_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<PendingTransfer> transfers = positions(c.transfers);
        // In "last writer per byte", transfer 1 overwrites only the first 0x10 of transfer 0's
        // 0x20 bytes on tile 1, so transfer 2's read of all 0x20 bytes follows both writers,
        // giving {0, 2} and {1, 2} besides the write-after-write {0, 1}.
        EXPECT_EQ(memory_dependencies(transfers, 4), c.edges);
    }
}

// Reference: the same rules applied byte by byte, without boundaries.
std::set<std::pair<std::uint32_t, std::uint32_t>> byte_dependencies(const std::vector<PendingTransfer>& transfers) {
    // Per (tile, byte): the last transfer that wrote it and the transfers that read it since that
    // write.
    struct ByteState {
        std::optional<std::uint32_t> writer;
        std::vector<std::uint32_t> readers;
    };
    std::map<std::pair<std::uint16_t, std::uint64_t>, ByteState> bytes;
    // A set drops the duplicate edges that several bytes or tiles produce and iterates in
    // ascending (from, to) order, the order memory_dependencies is expected to return.
    std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
    const auto access = [&](std::uint32_t t, std::uint16_t tile, std::uint64_t start, bool write) {
        for (std::uint64_t b = start; b < start + transfers[t].byte_length(); ++b) {
            ByteState& state = bytes[{tile, b}];
            // Any access after another transfer wrote the byte must follow that writer, covering
            // read after write and write after write; a transfer's own earlier write is skipped,
            // so it never depends on itself.
            if (state.writer && *state.writer != t) {
                edges.insert({*state.writer, t});
            }
            // A write must also follow every other reader since the last write; clearing the
            // readers afterwards means a later write depends only on this writer, as in "write
            // clears readers".
            if (write) {
                for (const std::uint32_t r : state.readers) {
                    if (r != t) {
                        edges.insert({r, t});
                    }
                }
                state.readers.clear();
                state.writer = t;
            } else if (state.readers.empty() || state.readers.back() != t) {
                state.readers.push_back(t);
            }
        }
    };
    // Transfers replay in index order, each reading its source addresses on its source tile before
    // writing its destinations, so a paired partner tile is never read and a multicast back to its
    // own source reads before it writes.
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
        for (const std::uint32_t a : transfers[t].source_addresses) {
            access(t, transfers[t].source, a, false);
        }
        for (const PendingDestination& d : transfers[t].destinations) {
            access(t, d.tile, d.address, true);
        }
    }
    return edges;
}

TEST(MemoryDependenciesTest, AgreesWithAByteByByteReplay) {
    // An xorshift64* generator with a fixed seed, so every run replays the same 300 phases;
    // below(bound) returns a value in 0..bound-1.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto below = [&state](std::uint32_t bound) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1DULL >> 33) % bound);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<PendingTransfer> transfers;
        // Small ranges crowd each phase so spans overlap often: 2 to 11 transfers, 1 to 3 source
        // addresses and destinations, lengths 1 to 8, tiles 0..2 and 4-aligned addresses below 96,
        // matching the tile count of 3 passed below.
        const std::uint32_t count = 2 + below(10);
        for (std::uint32_t t = 0; t < count; ++t) {
            std::vector<std::uint32_t> addresses;
            for (std::uint32_t k = 0, n = 1 + below(3); k < n; ++k) {
                addresses.push_back(4 * below(24));
            }
            std::vector<PendingDestination> destinations;
            for (std::uint32_t k = 0, n = 1 + below(3); k < n; ++k) {
                destinations.push_back({static_cast<std::uint16_t>(below(3)), 4 * below(24)});
            }
            transfers.push_back(
                pending(static_cast<std::uint16_t>(below(3)), 1 + below(8), std::move(addresses), destinations));
        }
        transfers = positions(std::move(transfers));
        std::vector<DependencyEdge> expected;
        // The set iterates in ascending order, so the expected vector comes out sorted like
        // memory_dependencies' result.
        for (const auto& [from, to] : byte_dependencies(transfers)) {
            expected.push_back({from, to});
        }
        SCOPED_TRACE(round);
        ASSERT_EQ(memory_dependencies(transfers, 3), expected);
    }
}

TEST(SchedulingProblemTest, AdjacencyListsAreAscendingAndAgree) {
    // Edges are found tile by tile, in the order 0->4, 1->4 (tile 0), 2->3
    // (tile 1), 1->3 (tile 2), 0->3, 3->4 (tile 3); the lists come out
    // ascending all the same.
    const std::vector<PendingTransfer> transfers = positions({
        pending(0, 4, {0x0}, {{3, 0x0}}),            // 0: writes tile 3
        pending(0, 4, {0x0}, {{2, 0x0}}),            // 1: reads tile 0 like 0, writes tile 2
        pending(2, 4, {0x100}, {{1, 0x0}}),          // 2: writes tile 1
        pending(1, 4, {0x0}, {{3, 0x0}, {2, 0x0}}),  // 3: reads 2's bytes, overwrites 0's and 1's
        pending(3, 4, {0x0}, {{0, 0x0}}),            // 4: reads 3's bytes, overwrites what 0 and 1 read
    });
    const SchedulingProblem problem = SchedulingProblem::create(transfers, 4);
    EXPECT_EQ(problem.transfer_count(), 5U);
    EXPECT_EQ(problem.tile_count(), 4);
    // The problem refers to the caller's vector instead of holding its own, so `transfers` must
    // outlive `problem`.
    EXPECT_EQ(problem.transfers().data(), transfers.data());

    EXPECT_THAT(problem.predecessors(0), IsEmpty());
    EXPECT_THAT(problem.predecessors(1), IsEmpty());
    EXPECT_THAT(problem.predecessors(2), IsEmpty());
    // Transfer 3 overwrites transfer 0's bytes on tile 3 and transfer 1's on tile 2, and reads the
    // bytes transfer 2 wrote on tile 1.
    EXPECT_THAT(problem.predecessors(3), ElementsAre(0, 1, 2));
    // Transfer 4 reads transfer 3's write on tile 3 and overwrites tile 0's 0x0..0xF, which
    // transfers 0 and 1 read; those edges stay even though 3 already follows both.
    EXPECT_THAT(problem.predecessors(4), ElementsAre(0, 1, 3));
    EXPECT_THAT(problem.successors(0), ElementsAre(3, 4));
    EXPECT_THAT(problem.successors(1), ElementsAre(3, 4));
    EXPECT_THAT(problem.successors(2), ElementsAre(3));
    EXPECT_THAT(problem.successors(3), ElementsAre(4));
    EXPECT_THAT(problem.successors(4), IsEmpty());
    EXPECT_EQ(problem.edge_count(), 6U);

    // Both lists describe exactly the edges of memory_dependencies.
    std::vector<DependencyEdge> from_successors;
    std::vector<DependencyEdge> from_predecessors;
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
        for (const std::uint32_t s : problem.successors(t)) {
            from_successors.push_back({t, s});
        }
        for (const std::uint32_t p : problem.predecessors(t)) {
            from_predecessors.push_back({p, t});
        }
    }
    // Walking targets in order groups the predecessor-built edges by `to`, so they are sorted
    // before comparing; the successor walk already yields (from, to) order.
    std::sort(from_predecessors.begin(), from_predecessors.end());
    const std::vector<DependencyEdge> edges = memory_dependencies(transfers, 4);
    EXPECT_EQ(from_successors, edges);
    EXPECT_EQ(from_predecessors, edges);
}

TEST(SchedulingProblemTest, EndpointLoadCountsEveryOccurrenceOfATile) {
    const std::vector<PendingTransfer> transfers = positions({
        pending(0, 8, {0x0}, {{2, 0x0}}, paired64, 1),    // 4 items on 0, 1, 2
        pending(2, 3, {0x100}, {{3, 0x0}, {2, 0x4000}}),  // 3 items on 2 (twice) and 3
    });
    const SchedulingProblem problem = SchedulingProblem::create(transfers, 5);
    // Tile 0 and its partner tile 1 each send 4 items; tile 2 receives 4, sends 3 and receives its
    // own multicast's 3, giving 10; tile 4 takes no part but still has a slot.
    EXPECT_THAT(problem.endpoint_load(), ElementsAre(4, 4, 4 + 3 + 3, 3, 0));
}

TEST(SchedulingProblemTest, EmptyPhase) {
    const std::vector<PendingTransfer> none;
    const SchedulingProblem problem = SchedulingProblem::create(none, 3);
    EXPECT_EQ(problem.transfer_count(), 0U);
    EXPECT_EQ(problem.edge_count(), 0U);
    EXPECT_THAT(problem.endpoint_load(), ElementsAre(0, 0, 0));
    // With no transfers, even a tile count of 0 is accepted.
    EXPECT_THAT(memory_dependencies(none, 0), IsEmpty());
}

TEST(SchedulingProblemDeathTest, TileOutsideTheTablesAborts) {
    const std::vector<PendingTransfer> transfers = positions({pending(0, 4, {0x0}, {{7, 0x0}})});
    // Tile 7 is out of range for 4 tiles; the message names the transfer index, the tile and the
    // range.
    EXPECT_DEATH((void)SchedulingProblem::create(transfers, 4), "transfer 0 names tile 7 outside 0..4");
    const std::vector<PendingTransfer> paired = positions({pending(2, 4, {0x0}, {{0, 0x0}}, paired64, 3)});
    // Only the paired partner, tile 3, is out of range for 3 tiles, so partners are checked too.
    EXPECT_DEATH((void)endpoint_work_lower_bound(paired, 3), "transfer 0 names tile 3 outside 0..3");
}

TEST(ReceiveConfigurationTest, CountsAndBases) {
    const std::vector<PendingTransfer> transfers = positions({
        pending(0, 4, {0x0}, {{1, 0x2000}}),             // tile 1: the one single-destination receive
        pending(0, 4, {0x0}, {{2, 0x100}, {3, 0x200}}),  // tiles 2, 3: only a multicast
        pending(1, 4, {0x0}, {{4, 0x300}}),              // tile 4: two receives
        pending(2, 4, {0x0}, {{4, 0x400}}),
    });
    const auto configuration = receive_configuration(transfers, 6);
    ASSERT_TRUE(configuration.has_value()) << configuration.error();
    EXPECT_THAT(configuration->incoming_counts, ElementsAre(0, 1, 1, 1, 2, 0));
    // Only tile 1, whose one receive comes from a single-destination transfer, gets its address as
    // base; a multicast receive (tiles 2, 3) or two receives (tile 4) leave 0.
    EXPECT_THAT(configuration->incoming_bases, ElementsAre(0, 0x2000, 0, 0, 0, 0));
}

TEST(ReceiveConfigurationTest, DestinationOutsideTheSection) {
    const std::vector<PendingTransfer> transfers = positions({pending(0, 4, {0x0}, {{1, 0x0}, {6, 0x0}})});
    // Tile 6 is one past the last of 6 tiles; this is returned as an error rather than aborting.
    const auto configuration = receive_configuration(transfers, 6);
    ASSERT_FALSE(configuration.has_value());
    EXPECT_EQ(configuration.error(), ExchangeLoweringError::invalid_destination());
    EXPECT_EQ(configuration.error().to_string(), "exchange destination is not writable");
}

TEST(EndpointWorkLowerBoundTest, PairedTransferLoadsBothLanes) {
    // 8 paired words are 4 items, sent by tile 0 and its partner 1.
    const std::vector<PendingTransfer> transfers = positions({pending(0, 8, {0x0}, {{2, 0x0}}, paired64, 1)});
    // Tiles 0 and 1 each send 4 items and tile 2 receives 4, so the bound is 4.
    EXPECT_EQ(endpoint_work_lower_bound(transfers, 4), 4U);
    // The partner's send work alone decides when it is the busiest sender.
    const std::vector<PendingTransfer> more = positions({
        pending(0, 8, {0x0}, {{2, 0x0}}, paired64, 1),
        pending(1, 3, {0x0}, {{3, 0x0}}),
    });
    // Tile 1 sends 4 items as partner plus 3 of its own, 7, more than any other endpoint.
    EXPECT_EQ(endpoint_work_lower_bound(more, 4), 7U);
}

TEST(EndpointWorkLowerBoundTest, TakesTheLargerOfSendAndReceiveWork) {
    // Tile 0 sends 10 items and receives 12; nobody else is busier.
    const std::vector<PendingTransfer> transfers = positions({
        pending(0, 6, {0x0}, {{1, 0x0}}),
        pending(0, 4, {0x0}, {{2, 0x0}}),
        pending(1, 7, {0x0}, {{0, 0x100}}),
        pending(2, 5, {0x0}, {{0, 0x200}}),
    });
    // Tile 1 sends 7 and receives 6, tile 2 sends 5 and receives 4, so tile 0's receive of 12
    // decides.
    EXPECT_EQ(endpoint_work_lower_bound(transfers, 3), 12U);
    EXPECT_EQ(endpoint_work_lower_bound({}, 0), 0U);
    EXPECT_EQ(endpoint_work_lower_bound({}, 3), 0U);
}

TEST(EndpointWorkLowerBoundTest, ClampsTo32Bits) {
    const std::vector<PendingTransfer> transfers = positions({
        pending(0, 0xFFFFFFFF, {0xFFFFFF00}, {{1, 0x0}}),
        pending(2, 0xFFFFFFFF, {0xFFFFFF00}, {{1, 0x0}}),
    });
    // Tile 1 receives two transfers of 0xFFFFFFFF items each, a sum past 32 bits; the bound stops
    // at 0xFFFFFFFF instead of wrapping.
    EXPECT_EQ(endpoint_work_lower_bound(transfers, 3), 0xFFFFFFFFU);
}

}  // namespace
}  // namespace vorn::codegen
