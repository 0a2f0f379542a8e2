/*
 * Exercises the scheduler that places exchange transfers one at a time: it checks the starting
 * schedule and its validation budget, the choice of critical tile, predecessor and start
 * constraint, the guard errors, point-to-point versus multicast routes, paired sends, and the
 * offset search that moves a placement off memory hazards. The Phase fixture builds the transfers,
 * receive configuration, topology section and scheduling problem. Its first place() call creates a
 * PhasePlacer that takes over the starting schedule, so memory windows and configuration edits
 * must come before that call. Helper functions read activities, sender rows and receive pointer
 * events back from the builder. PhaseGenerator makes random transfers the machine can build, and
 * expect_no_memory_hazard and expect_roles check the placements it yields.
 */
#include "vorn/codegen/exchange/schedule.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange_test_support.hpp"
#include "priority_order_support.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/exchange/invariant.hpp"
#include "vorn/exchange/timing.hpp"

namespace vorn::codegen {
namespace {

using test_support::paired64;
using test_support::pending;
using test_support::word32;
using vorn::exchange::ExchangeError;
using vorn::exchange::ReceiveEvent;
using vorn::exchange::ReceiveEventKind;
using vorn::exchange::RowWords;
using vorn::exchange::Topology;

// Text carried by the invariant error that every loopback case in the guard test expects.
constexpr std::string_view loopback_text =
    "multicast loopback requires separate source and destination memory elements";

// One phase being placed: its transfers, receive configuration, problem, a
// Q480 section and the placement run (validating search unless said
// otherwise). Memory windows recorded through memory() before the first
// placement are what the run starts from.
class Phase {
public:
    // Declaration order matters here: transfers is set up before config, problem and start_, and
    // each of those reads the member rather than the moved-from argument.
    std::uint16_t tile_count;
    std::vector<PendingTransfer> transfers;
    ReceiveConfiguration config;
    Topology topology;
    SchedulingProblem problem;

    // Dereferences the configuration and the Q480 section without checking them, so the tile count
    // and transfers must be ones both accept. The starting schedule is sized from the positioned
    // transfers.
    Phase(std::uint16_t tiles, std::vector<PendingTransfer> placed, OffsetSearch search = OffsetSearch::Validating)
        : tile_count(tiles),
          transfers(test_support::positions(std::move(placed))),
          config(*receive_configuration(transfers, tiles)),
          topology(*Topology::q480_section(tiles)),
          problem(SchedulingProblem::create(transfers, tiles)),
          search_(search),
          start_(MaterializedSchedule::create(tiles, transfers)) {}
    // Copying is disabled, so each test works on exactly one fixture object.
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

    // The first call moves start_ into a new PhasePlacer built from the current topology, problem
    // and config. Changes made to those fields after this call are not seen by the placer. Later
    // calls append to the same placer, and each returns the completion cycle or the lowering
    // error.
    tl::expected<std::uint32_t, ExchangeLoweringError> place(std::uint32_t position, std::uint32_t not_before = 0) {
        if (!placer_) {
            placer_.emplace(PhaseInputs{topology, problem, config}, search_, std::move(start_));
        }
        return placer_->append(position, not_before);
    }

    // Before any placement this is the untouched starting schedule; afterwards it is the placer's
    // schedule, because start_ has been moved from.
    const MaterializedSchedule& schedule() const { return placer_ ? placer_->schedule() : start_; }
    // Before any placement every tile reports a default TileLastTransfers, one entry per tile.
    std::vector<TileLastTransfers> last() const {
        return placer_
                   ? std::vector<TileLastTransfers>(placer_->last_transfers().begin(), placer_->last_transfers().end())
                   : std::vector<TileLastTransfers>(tile_count);
    }
    // The starting schedule's histories; only before the first placement.
    std::vector<TileMemorySchedule>& memory() {
        // After the first placement start_ no longer feeds the run, so a window recorded then
        // would silently have no effect.
        EXPECT_FALSE(placer_.has_value()) << "memory windows are set up before the first placement";
        return start_.memory;
    }

    // The activities of one transfer on one tile.
    std::vector<ExchangeActivity> on(std::uint16_t tile, std::uint32_t transfer) const {
        // Keeps the tile's activities for the given transfer in the schedule's order. It may hold
        // a Send and a Receive when a multicast also writes its own tile.
        std::vector<ExchangeActivity> result;
        for (const ExchangeActivity& activity : schedule().activities[tile]) {
            if (activity.transfer == transfer) {
                result.push_back(activity);
            }
        }
        return result;
    }

    // Returns the first activity of the kind on the tile, reporting a failure when there is none.
    const ExchangeActivity& only(std::uint16_t tile, ExchangeActivityKind kind) const {
        const auto& list = schedule().activities[tile];
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.kind == kind; });
        EXPECT_NE(found, list.end()) << "tile " << tile << " has no " << debug_name(kind);
        return *found;
    }

private:
    // Search mode passed to the placer when it is created.
    OffsetSearch search_;
    // Schedule the placer starts from; memory() writes into it until the first placement.
    MaterializedSchedule start_;
    // Empty until the first place() call.
    std::optional<PhasePlacer> placer_;
};

// ---------------------------------------------------------------------------
// Creating a schedule.

TEST(MaterializedScheduleCreate, StartsEmptyWithTheMinimumBudgetForSmallPhases) {
    // Two transfers on eight tiles, one of them paired, which are too small to lift the budget
    // above its floor.
    const auto transfers = test_support::positions(
        {pending(1, 4, {0}, {{2, 0x100}, {3, 0x100}}), pending(2, 4, {0x200}, {{1, 0x100}}, paired64, 3)});
    const MaterializedSchedule schedule = MaterializedSchedule::create(8, transfers);
    // The floor for small phases is 2^29 validation steps.
    EXPECT_EQ(schedule.builder.validation_budget(), std::optional<std::uint64_t>{std::uint64_t{1} << 29U});
    EXPECT_EQ(schedule.builder.tile_count(), 8);
    EXPECT_EQ(schedule.tile_marks, std::vector<TileMarks>(8));
    EXPECT_EQ(schedule.memory, std::vector<TileMemorySchedule>(8));
    EXPECT_EQ(schedule.activities, std::vector<std::vector<ExchangeActivity>>(8));
    EXPECT_TRUE(schedule.order.empty());
    // Order starts empty but has room reserved for every transfer, here two.
    EXPECT_GE(schedule.order.capacity(), 2U);
    EXPECT_EQ(schedule.placements, std::vector<std::optional<TransferPlacement>>(2));
    EXPECT_EQ(schedule.horizon, 0U);
}

// The expected n sums, for each counted tile, its endpoint count times (sends + 3 × receives + 1).
// Tile 0 gives 7005 × 21006, tile 1 gives 5 × 16 and tile 2 gives 1 × 2. The budget is four times
// that sum.
TEST(MaterializedScheduleCreate, BudgetIsFourTimesTheEndpointWorkAboveTheMinimum) {
    // Tile 0: 5 sends and 7000 receives; tile 1: 5 receives; tile 2: one
    // send; tile 3 is only a paired source, which does not count.
    std::vector<PendingTransfer> transfers;
    for (int i = 0; i < 5; ++i) {
        transfers.push_back(pending(0, 2, {0}, {{1, 0x100}}, paired64, 1));
    }
    // The 7000 destinations all name tile 0, so tile 0 gets 7000 receives from a single transfer.
    std::vector<PendingDestination> wide(7000, PendingDestination{0, 0x400});
    transfers.push_back(pending(2, 1, {0}, std::move(wide), word32, 3));
    // Worked value: 7005 × 21006 + 5 × 16 + 2 = 147147112, so the expected budget is 588588448,
    // far above the 2^29 floor.
    const std::uint64_t n = 7005ULL * (5 + 3 * 7000 + 1) + 5ULL * (3 * 5 + 1) + 1ULL * 2;
    EXPECT_EQ(schedule_validation_budget(4, transfers), 4 * n);
    EXPECT_EQ(MaterializedSchedule::create(4, transfers).builder.validation_budget(), std::optional{4 * n});
}

// ---------------------------------------------------------------------------
// Critical tile and predecessor.

TEST(MaterializedScheduleCritical, FirstTransferTakesTheSmallestInvolvedTile) {
    // With no transfer placed yet, the critical tile is the lowest tile the transfer touches,
    // whether that tile is a destination, the source or the paired source.
    const struct {
        std::string_view name;
        PendingTransfer transfer;
        std::uint16_t critical;
    } cases[] = {
        {"a destination below the source", pending(5, 4, {0}, {{7, 0x100}, {3, 0x100}}), 3},
        {"the source below its destinations", pending(2, 4, {0}, {{7, 0x100}, {3, 0x100}}), 2},
        {"the paired source below the rest", pending(5, 8, {0}, {{8, 0x100}, {9, 0x100}}, paired64, 4), 4},
    };
    // Each case gets a fresh twelve-tile phase, so no earlier mark can take part in the choice.
    for (const auto& c : cases) {
        Phase phase(12, {c.transfer});
        const auto placed = phase.place(0);
        ASSERT_TRUE(placed) << c.name << ": " << placed.error().debug();
        const TransferPlacement& placement = *phase.schedule().placements[0];
        EXPECT_EQ(placement.critical_tile, c.critical) << c.name;
        EXPECT_EQ(placement.critical_predecessor, std::nullopt) << c.name;
    }
}

// Calls detail::choose directly. A later mark wins whatever the tile numbers are, and only equal
// marks fall back to the lower tile.
TEST(MaterializedScheduleCritical, LaterMarkThenLowerTileDecides) {
    using detail::CriticalReason;
    using detail::MarkedTile;
    const MarkedTile base{5, 100};
    const struct {
        std::string_view name;
        MarkedTile first;
        CriticalReason reason;
    } cases[] = {
        {"later mark on a higher tile", {9, 101}, CriticalReason::LaterMark},
        {"later mark on a lower tile", {1, 101}, CriticalReason::LaterMark},
        {"equal marks, lower tile", {4, 100}, CriticalReason::LowerTile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::expect_chosen_first(c.first, base, c.reason);
    }
    // The same tile twice (a multicast that also writes its source tile).
    EXPECT_FALSE(detail::choose(base, base).first_wins);
}

TEST(MaterializedScheduleCritical, LatestMarkOrTheReadyCycleDecides) {
    // Ready cycles passed below grow stepwise (receive mark, 100000, 200000, 300000), so every
    // later transfer starts after all earlier marks.
    Phase phase(16, {
                        pending(1, 8, {0}, {{2, 0x100}}),                             // 0
                        pending(1, 8, {0x40}, {{3, 0x100}}),                          // 1: waits for 1's send
                        pending(4, 8, {0}, {{2, 0x200}}),                             // 2: waits for 2's receive
                        pending(1, 8, {0x80}, {{5, 0x100}}),                          // 3: ready late
                        pending(6, 8, {0}, {{2, 0x300}}),                             // 4: ready late, fresh source
                        pending(8, 8, {0}, {{10, 0x100}, {11, 0x100}}, paired64, 9),  // 5: paired
                        pending(9, 8, {0x400}, {{12, 0x100}}),                        // 6: after its partner's send
                    });
    // Reads back the pair (critical tile, critical predecessor) for one placed transfer.
    const auto critical = [&](std::uint32_t t) {
        return std::pair{phase.schedule().placements[t]->critical_tile,
                         phase.schedule().placements[t]->critical_predecessor};
    };
    using Expected = std::pair<std::uint16_t, std::optional<std::uint32_t>>;
    ASSERT_TRUE(phase.place(0));
    EXPECT_EQ(critical(0), (Expected{1, std::nullopt}));
    ASSERT_TRUE(phase.place(1));
    // Transfer 1 leaves from tile 1 after transfer 0's send, so tile 1 is critical and transfer 0
    // is its predecessor.
    EXPECT_EQ(critical(1), (Expected{1, 0}));
    // The ready cycle equal to the latest mark leaves the mark's tile critical.
    const std::uint32_t receive_mark = phase.schedule().tile_marks[2].receive_mark;
    ASSERT_GT(receive_mark, 0U);
    // Transfer 2 writes tile 2, which transfer 0 last received into. Passing the mark itself as
    // ready cycle tests the tie.
    ASSERT_TRUE(phase.place(2, receive_mark));
    EXPECT_EQ(critical(2), (Expected{2, 0}));
    // A ready cycle after every mark makes the source critical, with its
    // last send as predecessor, or none when it has not sent yet.
    ASSERT_TRUE(phase.place(3, 100000));
    // Tile 1's last send was transfer 1, which becomes the predecessor of transfer 3.
    EXPECT_EQ(critical(3), (Expected{1, 1}));
    ASSERT_TRUE(phase.place(4, 200000));
    // Tile 6 has not sent before, so nothing precedes transfer 4.
    EXPECT_EQ(critical(4), (Expected{6, std::nullopt}));
    // The partner of a paired send keeps the send's end as its mark and the
    // paired transfer as its last send.
    ASSERT_TRUE(phase.place(5, 300000));
    EXPECT_EQ(phase.schedule().tile_marks[9].send_mark, phase.only(8, ExchangeActivityKind::Send).end);
    ASSERT_TRUE(phase.place(6));
    // Tile 9 is transfer 5's partner, so its send mark and last send come from the paired
    // transfer, and transfer 6 on tile 9 follows transfer 5.
    EXPECT_EQ(critical(6), (Expected{9, 5}));
}

// What the choice rested on: the ready cycle, the winning mark or nothing,
// with its cycle, and where the offset search started and ended.
TEST(MaterializedScheduleCritical, PlacementKeepsTheConstraintOfItsChoice) {
    Phase phase(16, {
                        pending(1, 8, {0}, {{2, 0x100}}),                             // 0: phase start
                        pending(1, 8, {0x40}, {{3, 0x100}}),                          // 1: its source's send mark
                        pending(4, 8, {0}, {{2, 0x200}}),                             // 2: tile 2's receive mark
                        pending(1, 8, {0x80}, {{5, 0x100}}),                          // 3: a late ready cycle
                        pending(9, 8, {0x400}, {{12, 0x100}}),                        // 4: phase start
                        pending(8, 8, {0}, {{10, 0x100}, {11, 0x100}}, paired64, 9),  // 5: its partner's send mark
                    });
    struct Expected {
        StartConstraint constraint;
        std::uint32_t cycle;
        std::uint32_t not_before;
    };
    // Reads back (constraint, constraint cycle, not_before) for one placement.
    const auto kept = [&](std::uint32_t t) {
        const TransferPlacement& p = *phase.schedule().placements[t];
        return std::tuple{p.constraint, p.constraint_cycle, p.not_before};
    };
    // Turns an Expected into the same tuple shape so that the two compare directly.
    const auto as_tuple = [](const Expected& e) { return std::tuple{e.constraint, e.cycle, e.not_before}; };

    ASSERT_TRUE(phase.place(0));
    EXPECT_EQ(kept(0), as_tuple({StartConstraint::PhaseStart, 0, 0}));
    const std::uint32_t send_mark = phase.schedule().tile_marks[1].send_mark;
    ASSERT_TRUE(phase.place(1));
    // The constraint cycle is the source's send mark, while not_before stays 0 because no ready
    // cycle was passed.
    EXPECT_EQ(kept(1), as_tuple({StartConstraint::SourceSendMark, send_mark, 0}));
    // A ready cycle equal to the latest mark leaves the mark in charge.
    const std::uint32_t receive_mark = phase.schedule().tile_marks[2].receive_mark;
    ASSERT_TRUE(phase.place(2, receive_mark));
    // When the ready cycle equals the receive mark, the mark is still recorded as the constraint.
    // not_before keeps the ready cycle that was passed.
    EXPECT_EQ(kept(2), as_tuple({StartConstraint::DestinationReceiveMark, receive_mark, receive_mark}));
    ASSERT_TRUE(phase.place(3, 100000));
    // A ready cycle past every mark is recorded as a Dependency at that cycle.
    EXPECT_EQ(kept(3), as_tuple({StartConstraint::Dependency, 100000, 100000}));
    ASSERT_TRUE(phase.place(4));
    EXPECT_EQ(kept(4), as_tuple({StartConstraint::PhaseStart, 0, 0}));
    // Tile 9 has not sent a transfer of its own yet; its send mark came from the paired placement
    // of transfer 0... it is read here only after transfer 4's send from tile 9, so it must be
    // non-zero.
    const std::uint32_t partner_mark = phase.schedule().tile_marks[9].send_mark;
    ASSERT_GT(partner_mark, 0U);
    ASSERT_TRUE(phase.place(5));
    // Tile 8's partner, tile 9, is the latest mark, so the constraint is PartnerSendMark at tile
    // 9's send mark.
    EXPECT_EQ(kept(5), as_tuple({StartConstraint::PartnerSendMark, partner_mark, 0}));

    // Without memory hazards the search ends where the builder first put
    // the transfer, not before the ready cycle, and the send starts at the
    // sender row's payload start after the offset.
    for (std::uint32_t t = 0; t < 6; ++t) {
        const TransferPlacement& p = *phase.schedule().placements[t];
        EXPECT_EQ(p.first_offset, p.offset) << t;
        EXPECT_GE(p.offset, p.not_before) << t;
        // The sender row that carries this placement is the row whose absolute payload start
        // equals the placement start.
        const auto rows = phase.schedule().builder.tile(phase.transfers[t].source).sender_rows().to_vector();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.payload_start == p.start; });
        ASSERT_NE(row, rows.end()) << t;
        // The row timing gives the payload start relative to the row, so subtracting the offset
        // from the absolute start must give that relative value.
        EXPECT_EQ(p.start - p.offset, vorn::exchange::sender_row_timing(row->words)->payload_start) << t;
    }
    // Transfer 3's offset equals its ready cycle of 100000, because the ready cycle is later than
    // any mark.
    EXPECT_EQ(phase.schedule().placements[3]->offset, 100000U);
}

// ---------------------------------------------------------------------------
// Guards: payload, loopback and addresses.

TEST(MaterializedScheduleGuards, RejectsBadPayloadsLoopbacksAndAddressesBeforeChangingAnything) {
    // Expected error for an address the exchange rejects, carrying the offending address.
    const auto address_error = [](std::uint32_t a) {
        return ExchangeLoweringError::exchange(ExchangeError::address(a));
    };
    // The case order shows the order of the checks: payload first, then loopback, then paired
    // parity and addresses. For example, a zero-word loopback reports the payload error.
    const struct {
        std::string_view name;
        PendingTransfer transfer;
        ExchangeLoweringError error;
    } cases[] = {
        {"zero words", pending(1, 0, {0}, {{2, 0x100}, {3, 0x100}}), ExchangeLoweringError::unaligned_payload()},
        {"no source address", pending(1, 4, {}, {{2, 0x100}, {3, 0x100}}), ExchangeLoweringError::unaligned_payload()},
        {"odd paired payload", pending(2, 3, {0}, {{4, 0x100}, {5, 0x100}}, paired64, 3),
         ExchangeLoweringError::unaligned_payload()},
        {"payload checked before loopback", pending(1, 0, {0}, {{1, 0x4000}}),
         ExchangeLoweringError::unaligned_payload()},
        {"only destination is the source", pending(1, 4, {0}, {{1, 0x4000}}),
         ExchangeLoweringError::invariant(std::string(loopback_text))},
        {"loopback checked before paired parity", pending(2, 3, {0}, {{2, 0x4000}}, paired64, 3),
         ExchangeLoweringError::invariant(std::string(loopback_text))},
        {"own-tile destination in the source element", pending(1, 1, {0}, {{2, 0x100}, {1, 0x100}}),
         ExchangeLoweringError::invariant(std::string(loopback_text))},
        {"own-tile destination in a later iteration's element", pending(1, 1, {0, 0x8000}, {{2, 0x100}, {1, 0x8100}}),
         ExchangeLoweringError::invariant(std::string(loopback_text))},
        {"destination address not word aligned", pending(1, 4, {0}, {{2, 0x2002}, {3, 0x100}}), address_error(0x2002)},
        {"destination address beyond the pointer range", pending(1, 4, {0}, {{2, 0x100}, {3, 0x100000}}),
         address_error(0x100000)},
        {"source address beyond the send operand", pending(1, 4, {0x100000}, {{2, 0x100}, {3, 0x100}}),
         address_error(0x100000)},
    };
    // After every rejection the schedule must be unchanged: no order entry, no activity, no
    // builder event cycles and no last-transfer record.
    for (const auto& c : cases) {
        Phase phase(8, {c.transfer});
        const auto placed = phase.place(0);
        ASSERT_FALSE(placed) << c.name;
        EXPECT_EQ(placed.error(), c.error) << c.name << ": " << placed.error().debug();
        EXPECT_TRUE(phase.schedule().order.empty()) << c.name;
        EXPECT_EQ(phase.schedule().activities, std::vector<std::vector<ExchangeActivity>>(8)) << c.name;
        EXPECT_EQ(phase.schedule().builder.event_cycles(), 0U) << c.name;
        EXPECT_EQ(phase.last(), std::vector<TileLastTransfers>(8)) << c.name;
    }
}

// Paired sources pair with their neighbour tile. In a seven-tile section tile 6's partner falls
// outside it, so the error names tile 6.
TEST(MaterializedScheduleGuards, PairedSourceWithoutPartnerInTheSectionIsATileError) {
    // Tile 6 of a seven-tile section: its partner, tile 7, is not part of it.
    Phase phase(7, {pending(6, 2, {0}, {{2, 0x100}, {3, 0x100}}, paired64)});
    const auto placed = phase.place(0);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), ExchangeLoweringError::exchange(ExchangeError::tile(6))) << placed.error().debug();
}

TEST(MaterializedScheduleGuards, MulticastMayWriteItsOwnTileOutsideTheSourceElements) {
    // The own-tile write at 0x4000 lies in a different memory element from the source read at 0,
    // so this is not a loopback.
    Phase phase(8, {pending(1, 1, {0}, {{2, 0x100}, {1, 0x4000}})});
    ASSERT_TRUE(phase.place(0));
    const ExchangeActivity& send = phase.only(1, ExchangeActivityKind::Send);
    const ExchangeActivity& receive = phase.only(1, ExchangeActivityKind::Receive);
    EXPECT_EQ(receive.address, 0x4000U);
    EXPECT_EQ(send.address, 0U);
}

// ---------------------------------------------------------------------------
// Route choice.

RowWords sender_row_of(const Phase& phase, std::uint16_t tile) {
    // Every route test here places one transfer per source, so exactly one sender row is expected.
    const auto rows = phase.schedule().builder.tile(tile).sender_rows();
    EXPECT_EQ(rows.size(), 1U);
    return rows.to_vector().front().words;
}

// The receive pointer values the tile's program sets.
std::vector<std::uint32_t> pointer_values(const Phase& phase, std::uint16_t tile) {
    // Collects both the plain and the paired PIC pointer events, converted to the values the
    // program loads.
    std::vector<std::uint32_t> values;
    for (const ReceiveEvent& event : phase.schedule().builder.tile(tile).receive_events().to_vector()) {
        if (event.kind == ReceiveEventKind::PicPointer || event.kind == ReceiveEventKind::PairedPicPointer) {
            values.push_back(vorn::exchange::control_value(event));
        }
    }
    return values;
}

RowWords patched(RowWords row, std::uint32_t source_address) {
    // Writes the source address into a built row so that it compares equal to what the scheduler
    // emitted.
    EXPECT_TRUE(vorn::exchange::patch_sender_address(row, source_address));
    return row;
}

TEST(MaterializedScheduleRoute, OnlyIncomingTransferAtTheBaseGoesPointToPoint) {
    const Topology topology = *Topology::q480_section(8);
    // Both reference rows are built for six words from tile 1 to tile 2, with source address 0x40,
    // so only the route kind differs.
    const RowWords point = patched(vorn::exchange::point_to_point(topology, 1, 2, 6)->sender_row, 0x40);
    const RowWords multicast =
        patched(vorn::exchange::multicast(topology, 1, std::vector<std::uint16_t>{2}, 6, 0)->sender_row, 0x40);
    ASSERT_NE(point, multicast);
    const PendingTransfer transfer = pending(1, 6, {0x40}, {{2, 0x200}});

    {
        Phase phase(8, {transfer});
        ASSERT_TRUE(phase.place(0));
        EXPECT_EQ(sender_row_of(phase, 1), point);
        // The receiver lands at its configured base; no pointer is patched.
        EXPECT_THAT(pointer_values(phase, 2), ::testing::Not(::testing::Contains(0x200U >> 2U)));
    }
    {
        // A second transfer into tile 2 means it has more than one incoming transfer, which forces
        // the multicast route with an explicit pointer.
        Phase phase(8, {transfer, pending(3, 2, {0}, {{2, 0x1000}})});
        ASSERT_TRUE(phase.place(0));
        EXPECT_EQ(sender_row_of(phase, 1), multicast);
        EXPECT_THAT(pointer_values(phase, 2), ::testing::ElementsAre(0x200U >> 2U));
    }
    {
        // One incoming transfer, but not at the configured base.
        Phase phase(8, {transfer});
        // The base is changed before the first place() call, since the placer reads the
        // configuration only when it is created.
        phase.config.incoming_bases[2] = 0x300;
        ASSERT_TRUE(phase.place(0));
        EXPECT_EQ(sender_row_of(phase, 1), multicast);
        EXPECT_THAT(pointer_values(phase, 2), ::testing::ElementsAre(0x200U >> 2U));
    }
}

TEST(MaterializedSchedulePaired, PairedTransferRecordsItsPartnerAndEveryRole) {
    // Source 4 pairs with tile 5. The two source addresses are two Repeat iterations, and the
    // destinations 8 and 9 lie in different elements.
    Phase phase(12, {pending(4, 8, {0x0, 0x8000}, {{8, 0x100}, {9, 0x4100}}, paired64, 5)});
    const Topology& topology = phase.topology;
    ASSERT_EQ(*topology.paired_logical(4), 5);
    const auto completion = phase.place(0);
    ASSERT_TRUE(completion) << completion.error();

    // The paired row is built from the item count, 4 for these eight paired words, rather than
    // from the word count.
    const auto rows = vorn::exchange::paired_multicast(topology, 4, std::vector<std::uint16_t>{8, 9}, 4);
    ASSERT_TRUE(rows);
    EXPECT_EQ(sender_row_of(phase, 4), patched(rows->sender_row, 0));
    EXPECT_THAT(pointer_values(phase, 8), ::testing::ElementsAre(0x100U >> 2U));
    EXPECT_THAT(pointer_values(phase, 9), ::testing::ElementsAre(0x4100U >> 2U));

    const auto sends = phase.on(4, 0);
    const auto partner = phase.on(5, 0);
    const auto first = phase.on(8, 0);
    const auto second = phase.on(9, 0);
    ASSERT_EQ(sends.size(), 1U);
    ASSERT_EQ(partner.size(), 1U);
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(second.size(), 1U);
    const ExchangeActivity& send = sends[0];
    EXPECT_EQ(send.kind, ExchangeActivityKind::Send);
    // The partner gets a PartnerBusy activity for the same transfer, spanning the send with both
    // end fields at send.end, with address 0, the same 8 words, 2 destinations and the paired
    // flag.
    EXPECT_EQ(partner[0],
              (ExchangeActivity{0, send.start, send.end, send.end, 0, 8, 2, ExchangeActivityKind::PartnerBusy, true}));
    EXPECT_EQ(first[0].kind, ExchangeActivityKind::Receive);
    EXPECT_EQ(first[0].address, 0x100U);
    EXPECT_EQ(second[0].address, 0x4100U);
    for (const ExchangeActivity& a : {send, first[0], second[0]}) {
        EXPECT_EQ(a.words, 8U);
        EXPECT_EQ(a.destination_count, 2U);
        EXPECT_TRUE(a.paired);
        EXPECT_LE(a.completion, *completion);
        EXPECT_LE(a.start, a.completion);
    }
    // The transfer's completion is the latest completion among its send and its receives.
    EXPECT_EQ(*completion, std::max({send.completion, first[0].completion, second[0].completion}));
    // The partner's transmitter stays taken until the send ends.
    EXPECT_GE(phase.schedule().builder.tile(5).busy_until(), send.end);

    // The placement records no predecessor, the send start, the completion and tile 4, with its
    // other fields at their defaults.
    EXPECT_EQ(phase.schedule().placements[0], (TransferPlacement{std::nullopt, send.start, *completion, 4}));
    EXPECT_EQ(phase.schedule().order, std::vector<std::uint32_t>{0});
    // The source's send mark is the send's completion; the partner's is only the send's end.
    EXPECT_EQ(phase.schedule().tile_marks[4], (TileMarks{send.completion, 0}));
    EXPECT_EQ(phase.schedule().tile_marks[5], (TileMarks{send.end, 0}));
    EXPECT_EQ(phase.schedule().tile_marks[8], (TileMarks{0, first[0].completion}));
    // Both the source and its partner record transfer 0 as their last send; receivers record it as
    // their last receive.
    EXPECT_EQ(phase.last()[4], (TileLastTransfers{0, std::nullopt}));
    EXPECT_EQ(phase.last()[5], (TileLastTransfers{0, std::nullopt}));
    EXPECT_EQ(phase.last()[9], (TileLastTransfers{std::nullopt, 0}));

    // Both Repeat iterations' source elements are read during the send.
    const Interval read{send.start, send.end, send.end};
    EXPECT_THAT(phase.schedule().memory[4].sends.intervals(ExchangeMemoryElement::of(0)), ::testing::ElementsAre(read));
    EXPECT_THAT(phase.schedule().memory[4].sends.intervals(ExchangeMemoryElement::of(0x8000)),
                ::testing::ElementsAre(read));
    EXPECT_THAT(phase.schedule().memory[9].receives.intervals(ExchangeMemoryElement::of(0x4100)),
                ::testing::ElementsAre(Interval{second[0].start, second[0].end, second[0].end}));
    // The partner reads no memory, so it gets no send window.
    EXPECT_TRUE(phase.schedule().memory[5].sends.empty());
    // Placement alone leaves the horizon at 0.
    EXPECT_EQ(phase.schedule().horizon, 0U);
}

TEST(MaterializedScheduleOrder, OrderIsThePlacementOrder) {
    Phase phase(8, {pending(1, 4, {0}, {{2, 0x100}}), pending(3, 4, {0}, {{4, 0x100}})});
    // Placing position 1 first leaves position 0 without a placement until it is placed itself.
    ASSERT_TRUE(phase.place(1));
    EXPECT_EQ(phase.schedule().placements[0], std::nullopt);
    ASSERT_TRUE(phase.place(0));
    // Order records the placement order, not the transfer index.
    EXPECT_EQ(phase.schedule().order, (std::vector<std::uint32_t>{1, 0}));
}

// ---------------------------------------------------------------------------
// Memory hazards: the offset search.

// Where the transfer below lands on an empty schedule.
struct Natural {
    ExchangeActivity send;
    ExchangeActivity first;   // tile 2
    ExchangeActivity second;  // tile 3
};

// Tile 1 reads elements 0 and 2 (two iterations) and writes element 0 of
// tiles 2 and 3.
PendingTransfer hazard_transfer() { return pending(1, 8, {0x0, 0x8000}, {{2, 0x1000}, {3, 0x2000}}); }

TEST(MaterializedScheduleHazards, ConflictingWindowsShiftThePlacement) {
    const ExchangeMemoryElement element0 = ExchangeMemoryElement::of(0);
    const std::vector<ExchangeMemoryElement> e0{element0};
    const std::vector<ExchangeMemoryElement> e1{ExchangeMemoryElement::of(0x4000)};
    const std::vector<ExchangeMemoryElement> e2{ExchangeMemoryElement::of(0x8000)};

    // A reference run with no recorded windows gives the unshifted activities that each case is
    // measured against.
    Phase natural_phase(8, {hazard_transfer()});
    const auto natural_completion = natural_phase.place(0);
    ASSERT_TRUE(natural_completion);
    const Natural n{natural_phase.only(1, ExchangeActivityKind::Send),
                    natural_phase.only(2, ExchangeActivityKind::Receive),
                    natural_phase.only(3, ExchangeActivityKind::Receive)};
    // Both starts are at least 10, so the cases' start - 10 and start - 5 windows cannot wrap
    // below zero.
    ASSERT_GE(n.first.start, 10U);
    ASSERT_GE(n.send.start, 10U);
    ASSERT_LT(n.first.start, n.first.end);

    using Setup = std::function<void(std::vector<TileMemorySchedule>&)>;
    // Each case records windows before the first placement and states how many cycles the whole
    // transfer must move.
    const struct {
        std::string_view name;
        Setup setup;
        std::uint32_t shift;
    } cases[] = {
        {"read overlapping the start of a write window",
         [&](auto& m) { m[2].sends.record(e0, n.first.start - 5, n.first.start + 5); }, 5},
        {"read ending where the write starts",
         [&](auto& m) { m[2].sends.record(e0, n.first.start - 10, n.first.start); }, 0},
        {"read starting where the write ends", [&](auto& m) { m[2].sends.record(e0, n.first.end, n.first.end + 9); },
         0},
        {"read of another element", [&](auto& m) { m[2].sends.record(e1, n.first.start, n.first.end); }, 0},
        {"write against write", [&](auto& m) { m[2].receives.record(e0, n.first.start, n.first.end); }, 0},
        {"read on the second destination", [&](auto& m) { m[3].sends.record(e0, n.second.start, n.second.start + 3); },
         3},
        {"write under the source read", [&](auto& m) { m[1].receives.record(e0, n.send.start - 1, n.send.start + 7); },
         7},
        {"write under a later iteration's source element",
         [&](auto& m) { m[1].receives.record(e2, n.send.start, n.send.start + 4); }, 4},
        {"read against read", [&](auto& m) { m[1].sends.record(e0, n.send.start, n.send.end); }, 0},
        {"write on the source tile's other element",
         [&](auto& m) { m[1].receives.record(e1, n.send.start, n.send.end); }, 0},
        {"largest of the conflicts",
         [&](auto& m) {
             // Conflicts of 5 on tile 2 and 11 on tile 1 are both cleared by the larger shift of
             // 11.
             m[2].sends.record(e0, n.first.start, n.first.start + 5);
             m[1].receives.record(e0, n.send.start, n.send.start + 11);
         },
         11},
        // The first shift moves the write onto a window that did not meet it
        // where it started; the search goes round again.
        {"shift into a second conflict",
         [&](auto& m) {
             // Shifting by 5 moves the write's end to end + 5, past the second read's start at end
             // + 4. The write must then start at end + 10, a shift of end + 10 - start.
             m[2].sends.record(e0, n.first.start, n.first.start + 5);
             m[2].sends.record(e0, n.first.end + 4, n.first.end + 10);
         },
         n.first.end + 10 - n.first.start},
        // A long earlier read still covers a write placed between two short
        // later reads.
        {"under a longer earlier window",
         [&](auto& m) {
             // The window covers [0, start + 20), so the write cannot start before start + 20. The
             // short later window at start - 8 must not hide it.
             m[2].sends.record(e0, 0, n.first.start + 20);
             m[2].sends.record(e0, n.first.start - 8, n.first.start - 6);
         },
         20},
    };
    const TransferPlacement natural_placement = *natural_phase.schedule().placements[0];
    ASSERT_EQ(natural_placement.first_offset, natural_placement.offset);
    for (const auto& c : cases) {
        Phase phase(8, {hazard_transfer()});
        // Windows go into the starting schedule before place() creates the placer.
        c.setup(phase.memory());
        const auto completion = phase.place(0);
        ASSERT_TRUE(completion) << c.name << ": " << completion.error();
        // Every case moves the completion and all three activities by exactly the expected shift.
        EXPECT_EQ(*completion, *natural_completion + c.shift) << c.name;
        // The placement keeps the builder's first answer and the shifted offset.
        const TransferPlacement& placement = *phase.schedule().placements[0];
        EXPECT_EQ(placement.first_offset, natural_placement.offset) << c.name;
        EXPECT_EQ(placement.offset, natural_placement.offset + c.shift) << c.name;
        // Moves an activity's start, completion and end by the case's shift.
        const auto moved = [&](ExchangeActivity a) {
            a.start += c.shift;
            a.completion += c.shift;
            a.end += c.shift;
            return a;
        };
        EXPECT_EQ(phase.only(1, ExchangeActivityKind::Send), moved(n.send)) << c.name;
        EXPECT_EQ(phase.only(2, ExchangeActivityKind::Receive), moved(n.first)) << c.name;
        EXPECT_EQ(phase.only(3, ExchangeActivityKind::Receive), moved(n.second)) << c.name;
    }
}

TEST(MaterializedScheduleHazards, EarlierPlacementsShiftLaterOnes) {
    // Transfer 0 writes element 0 of tile 1; transfer 1 reads other bytes of
    // that element, ready while the write goes on. Only the hazard check
    // keeps the read out of the write window.
    Phase phase(8, {pending(2, 64, {0}, {{1, 0x100}, {3, 0x100}}), pending(1, 8, {0x3000}, {{4, 0x100}, {5, 0x100}})});
    ASSERT_TRUE(phase.place(0));
    const ExchangeActivity write = phase.only(1, ExchangeActivityKind::Receive);
    // Giving the read a ready cycle equal to the write's start would make it overlap the write
    // unless the hazard search moves it.
    ASSERT_TRUE(phase.place(1, write.start));
    const ExchangeActivity& read = phase.only(1, ExchangeActivityKind::Send);
    EXPECT_GE(read.start, write.end);
}

TEST(MaterializedScheduleHazards, WindowReachingTheLastCycleFailsInsteadOfWrapping) {
    Phase phase(8, {hazard_transfer()});
    // A read window reaching the top of the cycle range: any shift past it would overflow 32 bits,
    // so placement must report an error.
    phase.memory()[2].sends.record(std::vector{ExchangeMemoryElement::of(0)}, 0, 0xFFFFFFFFU);
    const auto placed = phase.place(0);
    ASSERT_FALSE(placed);
    // Either an exchange error or an overflow error is accepted here.
    EXPECT_THAT(placed.error().kind(),
                ::testing::AnyOf(ExchangeLoweringErrorKind::Exchange, ExchangeLoweringErrorKind::Overflow))
        << placed.error().debug();
}

TEST(MaterializedScheduleDeathTest, OutOfRangePositionsAndTilesAbort) {
    // Position 1 is out of range when the phase has only one transfer.
    EXPECT_DEATH(
        {
            Phase phase(8, {pending(1, 4, {0}, {{2, 0x100}})});
            (void)phase.place(1);
        },
        "transfer position 1 is outside the 1 transfers");
    const auto outside = test_support::positions({pending(1, 4, {0}, {{9, 0x100}})});
    // Creating the schedule checks destination tiles against the tile count.
    EXPECT_DEATH((void)MaterializedSchedule::create(8, outside), "destination tile 9 is outside the 8 tiles");
}

// ---------------------------------------------------------------------------
// Randomised phases placed in index order.

class PhaseGenerator {
public:
    // The seed fixes the whole random sequence. next_address_ starts at 0 for every tile.
    PhaseGenerator(const Topology& topology, std::uint64_t seed, bool crowded)
        : topology_(topology),
          tiles_(static_cast<std::uint16_t>(topology.tile_count())),
          rng_(seed),
          crowded_(crowded),
          next_address_(tiles_, 0) {}

    // Transfers whose rows the machine can build (some short paired
    // transfers, for one, cannot be encoded at all).
    std::vector<PendingTransfer> phase(std::size_t count) {
        // Draws until count transfers pass buildable(), so the loop runs for as long as rejections
        // continue.
        std::vector<PendingTransfer> transfers;
        while (transfers.size() < count) {
            PendingTransfer transfer = next();
            if (buildable(transfer)) {
                transfers.push_back(std::move(transfer));
            }
        }
        return test_support::positions(std::move(transfers));
    }

private:
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
    }
    std::uint16_t tile() { return static_cast<std::uint16_t>(uniform(0, tiles_ - 1U)); }

    std::uint32_t words(bool paired) {
        const std::uint32_t roll = uniform(0, 99);
        // About 75% of draws take 1–48 words, 22% take 49–400 and 3% take 401–1500.
        std::uint32_t w = roll < 75 ? uniform(1, 48) : roll < 97 ? uniform(49, 400) : uniform(401, 1500);
        if (paired) {
            // Paired sizes are rounded down to even and kept at 2 or more; 1 becomes 2 and 7
            // becomes 6.
            w = std::max<std::uint32_t>(2, w & ~1U);
        }
        return w;
    }

    // Crowded phases keep every address in the first two elements, so most
    // reads and writes of a tile meet.
    std::uint32_t address(std::uint32_t bytes, std::uint32_t alignment) {
        // Example: 0x100 bytes with 4-byte alignment in a crowded phase draws a multiple of 4 from
        // 0 to 0x7F00, so the span ends by 0x8000. If the span is larger than the range, the
        // address is 0.
        const std::uint32_t range = crowded_ ? 0x8000 : 0x40000;
        const std::uint32_t top = range > bytes ? range - bytes : 0;
        return uniform(0, top / alignment) * alignment;
    }

    // Often right after the tile's last receive, so receives continue.
    std::uint32_t receive_address(std::uint16_t receiver, std::uint32_t bytes, std::uint32_t alignment) {
        std::uint32_t at = next_address_[receiver];
        // With probability one in three the receive continues at the tile's next address, but only
        // if it still fits below 0x40000 and keeps the alignment. Otherwise a fresh address is
        // drawn.
        if (uniform(0, 2) != 0 || at + bytes > 0x40000 || at % alignment != 0) {
            at = address(bytes, alignment);
        }
        // The next receive on this tile may start where this one ends.
        next_address_[receiver] = at + bytes;
        return at;
    }

    std::vector<std::uint32_t> sources(std::uint32_t bytes, std::uint32_t alignment) {
        std::vector<std::uint32_t> result{address(bytes, alignment)};
        // One transfer in five gets a second source address, giving a second Repeat iteration.
        if (uniform(0, 4) == 0) {
            result.push_back(address(bytes, alignment));
        }
        return result;
    }

    PendingTransfer next() {
        const std::uint32_t kind = uniform(0, 99);
        const std::uint16_t source = tile();
        // 20% of transfers are paired, 40% go to one destination and 40% multicast to two to four
        // destinations.
        if (kind < 20) {
            // Paired: whole pairs other than the source's own.
            const std::uint32_t w = words(true);
            std::vector<PendingDestination> destinations;
            const std::uint32_t pairs = uniform(1, 2);
            while (destinations.size() < 2 * pairs) {
                // Draws the even tile of a pair. The source's own pair and pairs already chosen
                // are skipped, and both tiles of the chosen pair become destinations with 8-byte
                // alignment.
                const auto first = static_cast<std::uint16_t>(2 * uniform(0, tiles_ / 2U - 1));
                const bool taken = std::any_of(destinations.begin(), destinations.end(),
                                               [&](const PendingDestination& d) { return d.tile == first; });
                if (first / 2 != source / 2 && !taken) {
                    destinations.push_back({first, receive_address(first, w * 4, 8)});
                    destinations.push_back({static_cast<std::uint16_t>(first + 1),
                                            receive_address(static_cast<std::uint16_t>(first + 1), w * 4, 8)});
                }
            }
            // The partner is the source's pair neighbour, flipping the low bit: 4 pairs with 5.
            return pending(source, w, sources(w * 4, 8), std::move(destinations), paired64,
                           static_cast<std::uint16_t>(source ^ 1U));
        }
        const std::uint32_t w = words(false);
        const std::uint32_t count = kind < 60 ? 1 : uniform(2, 4);
        std::vector<std::uint32_t> source_addresses = sources(w * 4, 4);
        std::vector<PendingDestination> destinations;
        // Some multicasts also write their own tile, in the upper region
        // where no source span lies.
        if (count >= 2 && w <= 16 && uniform(0, 3) == 0) {
            destinations.push_back({source, 0x80000 + uniform(0, 0x1000) * 4});
        }
        while (destinations.size() < count) {
            const std::uint16_t receiver = tile();
            // Other destinations exclude the source tile and any tile already used.
            const bool taken =
                receiver == source || std::any_of(destinations.begin(), destinations.end(),
                                                  [&](const PendingDestination& d) { return d.tile == receiver; });
            if (!taken) {
                destinations.push_back({receiver, receive_address(receiver, w * 4, 4)});
            }
        }
        return pending(source, w, std::move(source_addresses), std::move(destinations));
    }

    bool buildable(const PendingTransfer& transfer) const {
        std::vector<std::uint16_t> receivers;
        for (const PendingDestination& d : transfer.destinations) {
            receivers.push_back(d.tile);
        }
        // Paired transfers need a paired multicast row built from their item count.
        if (transfer.width == paired64) {
            return vorn::exchange::paired_multicast(topology_, transfer.source, receivers, transfer.item_count())
                .has_value();
        }
        // Other transfers need a buildable multicast row. A single-destination transfer also needs
        // a point-to-point row, since either route may be chosen for it.
        return vorn::exchange::multicast(topology_, transfer.source, receivers, transfer.words, 0).has_value() &&
               (receivers.size() > 1 ||
                vorn::exchange::point_to_point(topology_, transfer.source, receivers[0], transfer.words).has_value());
    }

    const Topology& topology_;
    std::uint16_t tiles_;
    std::mt19937_64 rng_;
    bool crowded_;
    std::vector<std::uint32_t> next_address_;
};

std::vector<ExchangeMemoryElement> accessed(const PendingTransfer& transfer, const ExchangeActivity& activity) {
    // A send reads all of the transfer's source elements; a receive writes the elements its own
    // span covers.
    return activity.kind == ExchangeActivityKind::Send ? transfer.source_elements
                                                       : span_elements(activity.address, activity.words);
}

bool share(const std::vector<ExchangeMemoryElement>& a, const std::vector<ExchangeMemoryElement>& b) {
    // Uses binary_search, so b must be sorted.
    return std::any_of(a.begin(), a.end(),
                       [&](const ExchangeMemoryElement& e) { return std::binary_search(b.begin(), b.end(), e); });
}

// No tile reads and writes one element in overlapping windows.
void expect_no_memory_hazard(const Phase& phase, const std::string& where) {
    // Checks every Send against every Receive on the same tile. Windows that only touch end to end
    // do not count.
    for (std::uint16_t tile = 0; tile < phase.tile_count; ++tile) {
        const auto& list = phase.schedule().activities[tile];
        for (const ExchangeActivity& read : list) {
            if (read.kind != ExchangeActivityKind::Send) {
                continue;
            }
            const auto read_elements = accessed(phase.transfers[read.transfer], read);
            for (const ExchangeActivity& write : list) {
                // Half-open overlap test: the pair is skipped when one window ends at or before
                // the other's start.
                if (write.kind != ExchangeActivityKind::Receive || write.start >= read.end || read.start >= write.end) {
                    continue;
                }
                EXPECT_FALSE(share(read_elements, accessed(phase.transfers[write.transfer], write)))
                    << where << " tile " << tile << ": " << read << " meets " << write;
            }
        }
    }
}

// Every transfer has one Send, one PartnerBusy when paired and one Receive
// per destination, in destination order, none completing after the
// transfer.
void expect_roles(const Phase& phase, const std::vector<std::uint32_t>& completions, const std::string& where) {
    // Receivers are collected in ascending tile order and compared with the sorted destination
    // tiles, so a missing or duplicate Receive shows as a mismatch.
    for (std::uint32_t t = 0; t < phase.transfers.size(); ++t) {
        const PendingTransfer& transfer = phase.transfers[t];
        std::vector<std::uint16_t> receivers;
        std::size_t sends = 0;
        std::size_t partners = 0;
        for (std::uint16_t tile = 0; tile < phase.tile_count; ++tile) {
            for (const ExchangeActivity& a : phase.schedule().activities[tile]) {
                if (a.transfer != t) {
                    continue;
                }
                EXPECT_LE(a.completion, completions[t]) << where << " " << a;
                // A Send counts only on the source tile, and a PartnerBusy only on the paired
                // source.
                sends += a.kind == ExchangeActivityKind::Send && tile == transfer.source ? 1 : 0;
                partners += a.kind == ExchangeActivityKind::PartnerBusy && tile == transfer.paired_source ? 1 : 0;
                if (a.kind == ExchangeActivityKind::Receive) {
                    receivers.push_back(tile);
                }
            }
        }
        std::vector<std::uint16_t> expected;
        for (const PendingDestination& d : transfer.destinations) {
            expected.push_back(d.tile);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(receivers, expected) << where << " transfer " << t;
        EXPECT_EQ(sends, 1U) << where << " transfer " << t;
        EXPECT_EQ(partners, transfer.paired_source ? 1U : 0U) << where << " transfer " << t;
        // The placement's completion must equal the one place() returned.
        EXPECT_EQ(phase.schedule().placements[t]->completion, completions[t]) << where;
    }
}

TEST(MaterializedScheduleRandom, IndexOrderPlacementsFinishWithoutMemoryHazards) {
    const struct {
        std::uint16_t tiles;
        std::size_t transfers;
        bool crowded;
    } shapes[] = {{8, 40, true}, {16, 60, true}, {24, 60, false}, {12, 50, false}};
    for (const auto& shape : shapes) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            for (const OffsetSearch search : {OffsetSearch::Validating, OffsetSearch::Deferred}) {
                const bool validating = search == OffsetSearch::Validating;
                const std::string where = fmt::format("tiles {} crowded {} seed {} validating {}", shape.tiles,
                                                      shape.crowded, seed, validating);
                const Topology topology = *Topology::q480_section(shape.tiles);
                // The seed is derived from the loop seed and the tile count, so every shape and
                // seed pair draws its own phase.
                PhaseGenerator generator(topology, seed * 7919 + shape.tiles, shape.crowded);
                Phase phase(shape.tiles, generator.phase(shape.transfers), search);
                const SchedulingProblem& problem = phase.problem;
                std::vector<std::uint32_t> completions(phase.transfers.size(), 0);
                // Placing in index order means a transfer's predecessors are placed before it. Its
                // ready cycle is the latest of their completions.
                for (std::uint32_t t = 0; t < phase.transfers.size(); ++t) {
                    std::uint32_t ready = 0;
                    for (const std::uint32_t before : problem.predecessors(t)) {
                        ready = std::max(ready, completions[before]);
                    }
                    const auto placed = phase.place(t, ready);
                    ASSERT_TRUE(placed) << where << " transfer " << t << ": " << placed.error().debug();
                    EXPECT_GE(phase.schedule().placements[t]->start, ready) << where;
                    completions[t] = *placed;
                }
                std::vector<std::uint32_t> in_order(phase.transfers.size());
                for (std::uint32_t t = 0; t < in_order.size(); ++t) {
                    in_order[t] = t;
                }
                // Order must list the transfers in the index order they were placed.
                EXPECT_EQ(phase.schedule().order, in_order) << where;
                expect_no_memory_hazard(phase, where);
                expect_roles(phase, completions, where);

                // A validating search must leave a schedule that finishes. A deferred one may fail
                // only on the SENDPICP alignment invariant.
                const auto finished = phase.schedule().builder.finish();
                if (validating) {
                    EXPECT_TRUE(finished) << where << ": " << finished.error();
                } else if (!finished) {
                    // Placed by the rules alone, a tile may need its SENDPICP
                    // aligned; the scheduler then places again validating.
                    EXPECT_TRUE(finished.error().is_schedule(vorn::exchange::invariant::sendpicp_instruction_alignment))
                        << where << ": " << finished.error();
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorn::codegen
