/*
 * Exercises exchange scheduling from a whole problem down to an optimized and finished phase.
 * schedule_exchange_problem is checked for its tile-count and transfer errors, for one row,
 * horizon, activity list and incoming base per tile, and for agreement with
 * validate_exchange_schedule. The Pending helper runs the conversion steps by hand (pending
 * transfers, receive configuration, Q480 section topology), so optimize_pending_schedule,
 * optimize_owned_pending and finish_exchange_run can be called directly. ring_phase supplies busy,
 * deterministic phases for them. The optimizer is held to its reported strategy and statistics,
 * including how many candidate schedules it materialized.
 */
#include "vorn/codegen/exchange/optimize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exchange_test_support.hpp"
#include "vorn/codegen/exchange/materialize.hpp"
#include "vorn/codegen/exchange/order.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/codegen/exchange/validation.hpp"
#include "vorn/exchange/topology.hpp"

namespace vorn::codegen {
namespace {

using test_support::phase;
using test_support::transfer;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vorn::exchange::Topology;
using vorn::exchange::Word;

// Expected as the entire row of every tile that takes no part in a phase.
constexpr Word return_word = 0x43A00000U;

// 0 and 1473 tiles are rejected, and 1472 is accepted. The bad problem also names destination tile
// 40000, yet the error is about the tile count, so the count is checked before any transfer.
TEST(ScheduleExchangeProblem, TileCountMustLieInsideQ480) {
    const ExchangeScheduleProblem bad = phase(3, {transfer(0, 4, {0}, {{40000, 0}})});
    for (const std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{1473}}) {
        const auto result = schedule_exchange_problem(tiles, bad);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ExchangeLoweringErrorKind::InvalidSnapshot);
        EXPECT_EQ(result.error().text(), "tile count " + std::to_string(tiles) + " is outside the Q480 topology");
    }
    // An empty phase still gets one row per tile.
    const auto full = schedule_exchange_problem(1472, phase(3, {}));
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->rows.size(), 1472U);
}

// Destination tile 7 does not exist among 4 tiles; it is rejected with the InvalidSnapshot kind.
TEST(ScheduleExchangeProblem, TransferErrorsComeFromTheConversion) {
    const auto result = schedule_exchange_problem(4, phase(9, {transfer(0, 4, {0}, {{7, 0}})}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ExchangeLoweringErrorKind::InvalidSnapshot);
}

// Receivers 1, 3 and 4 count as active along with the senders; only tiles 5 to 7 get the idle row,
// a zero horizon and no activities.
TEST(ScheduleExchangeProblem, PhaseHasOneEntryPerTileAndIdleTilesReturn) {
    // Tiles 0 -> 1 and 2 -> {3, 4}; tiles 5..7 take no part.
    const ExchangeScheduleProblem problem =
        phase(12, {transfer(0, 6, {0x100}, {{1, 0x2000}}), transfer(2, 4, {0x40}, {{3, 0x800}, {4, 0x900}})});
    const auto result = schedule_exchange_problem(8, problem);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const PhysicalExchangePhase& scheduled = *result;
    EXPECT_EQ(scheduled.phase, 12U);
    EXPECT_THAT(scheduled.active, ElementsAre(true, true, true, true, true, false, false, false));
    ASSERT_EQ(scheduled.rows.size(), 8U);
    for (std::size_t tile = 5; tile < 8; ++tile) {
        EXPECT_THAT(scheduled.rows[tile], ElementsAre(return_word)) << tile;
        EXPECT_EQ(scheduled.tile_horizons[tile], 0U) << tile;
        EXPECT_THAT(scheduled.activities[tile], IsEmpty()) << tile;
    }
    EXPECT_EQ(scheduled.incoming_bases.size(), 8U);
    EXPECT_EQ(scheduled.incoming_bases[1], 0x2000U);  // the only incoming transfer of tile 1
    EXPECT_EQ(scheduled.incoming_bases[3], 0U);       // reached by a multicast
    EXPECT_EQ(scheduled.tile_horizons.size(), 8U);
    EXPECT_EQ(scheduled.activities.size(), 8U);
    ASSERT_EQ(scheduled.repeat_patches.size(), 8U);
    EXPECT_THAT(scheduled.repeat_patches, Each(IsEmpty()));
    EXPECT_FALSE(scheduled.reused);
    // The phase horizon is the largest tile horizon and is non-zero once any transfer is placed.
    EXPECT_GT(scheduled.horizon_cycles, 0U);
    EXPECT_EQ(scheduled.horizon_cycles,
              *std::max_element(scheduled.tile_horizons.begin(), scheduled.tile_horizons.end()));
    EXPECT_TRUE(validate_exchange_schedule(8, problem, scheduled).has_value());
}

// The test leaves open whether partner tile 1 gets a row. It only requires active, a non-zero tile
// horizon and a non-idle row to agree, and tile 1 to hold exactly one PartnerBusy activity.
TEST(ScheduleExchangeProblem, PartnerOfAPairedSourceIsActiveOnlyWithARow) {
    // Tile 0 sends paired with its partner tile 1 to the partner pair 2, 3.
    const ExchangeScheduleProblem problem =
        phase(1, {transfer(0, 8, {0x100}, {{2, 0x2000}, {3, 0x2000}}, test_support::paired64)});
    const auto result = schedule_exchange_problem(8, problem);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->active[1], result->tile_horizons[1] != 0);
    EXPECT_EQ(result->active[1], result->rows[1] != std::vector<Word>{return_word});
    ASSERT_EQ(result->activities[1].size(), 1U);
    EXPECT_EQ(result->activities[1][0].kind, ExchangeActivityKind::PartnerBusy);
    EXPECT_TRUE(validate_exchange_schedule(8, problem, *result).has_value());
}

// With a single transfer nothing is improved, the greedy horizon is kept, and the endpoint lower
// bound is 10, the transfer's second argument.
TEST(ScheduleExchangeProblem, OneTransferKeepsTheGreedySchedule) {
    const auto result = schedule_exchange_problem(4, phase(0, {transfer(1, 10, {0}, {{2, 0x400}})}));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->neighborhood_improvements, 0U);
    EXPECT_EQ(result->initial_horizon_cycles, result->horizon_cycles);
    EXPECT_EQ(result->endpoint_lower_bound_cycles, 10U);
}

// The pending transfers of a phase with their receive configuration.
struct Pending {
    std::uint16_t tile_count;
    std::vector<PendingTransfer> transfers;
    ReceiveConfiguration config;
    Topology topology;

    // Repeats the conversion steps of schedule_exchange_problem. Each result is dereferenced
    // without a check, so the problem must convert for the given tile count and the section must
    // exist.
    Pending(std::uint16_t tiles, const ExchangeScheduleProblem& problem)
        : tile_count(tiles),
          transfers(*pending_from_problem(problem, tiles)),
          config(*receive_configuration(transfers, tiles)),
          topology(*Topology::q480_section(tiles)) {}

    // A failed optimization is recorded as a test failure before the schedule is moved out of the
    // result.
    ScheduledPending optimize() const {
        auto result = optimize_pending_schedule(topology, transfers, config, tile_count);
        EXPECT_TRUE(result.has_value()) << result.error().to_string();
        return std::move(*result);
    }
};

// Builds rounds * tiles transfers: in round r each tile sends to (tile + r) % tiles, with a second
// argument from 4 to 32 and a destination address unique to each round and tile. For 16 tiles,
// round 3 and tile 15, that gives tile 2, argument 4 + 108 % 29 = 25 and address 0x10000 + 0x3000
// + 0x3C0 = 0x133C0. While rounds stay below tiles, no tile sends to itself.
ExchangeScheduleProblem ring_phase(std::uint16_t tiles, std::uint32_t rounds) {
    std::vector<ExchangeScheduleTransfer> transfers;
    for (std::uint32_t round = 1; round <= rounds; ++round) {
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            const auto to = static_cast<std::uint16_t>((tile + round) % tiles);
            transfers.push_back(transfer(tile, 4 + (tile * 7 + round) % 29, {0x100U * round},
                                         {{to, 0x10000U + 0x1000U * round + 0x40U * tile}}));
        }
    }
    return phase(5, std::move(transfers));
}

// Runs 1, 3 and 6 rounds of the 16-tile ring. The kept horizon must never exceed the greedy one
// nor drop below the endpoint work bound, and only critical-neighborhood may record improvements.
TEST(OptimizePendingSchedule, StrategyAndStatisticsDescribeTheKeptSchedule) {
    int full_duplex_cases = 0;
    for (const std::uint32_t rounds : {1U, 3U, 6U}) {
        const Pending pending(16, ring_phase(16, rounds));
        const ScheduledPending result = pending.optimize();
        EXPECT_THAT(std::string(result.strategy),
                    ::testing::AnyOf("full-duplex", "matching-waves", "critical-neighborhood"));
        EXPECT_LE(result.schedule.horizon, result.initial_horizon_cycles);
        if (result.strategy == strategy_full_duplex) {
            EXPECT_EQ(result.schedule.horizon, result.initial_horizon_cycles);
        }
        if (result.strategy != strategy_critical_neighborhood) {
            EXPECT_EQ(result.neighborhood_improvements, 0U);
        } else {
            EXPECT_GE(result.neighborhood_improvements, 1U);
        }
        EXPECT_EQ(result.endpoint_lower_bound_cycles, endpoint_work_lower_bound(pending.transfers, pending.tile_count));
        EXPECT_GE(result.schedule.horizon, result.endpoint_lower_bound_cycles);

        // The initial horizon is the greedy schedule's.
        const SchedulingProblem problem = SchedulingProblem::create(pending.transfers, pending.tile_count);
        // The greedy materialization on the same inputs must reproduce the optimizer's starting
        // horizon.
        const auto greedy = materialize_greedy_schedule(PhaseInputs{pending.topology, problem, pending.config});
        ASSERT_TRUE(greedy.has_value());
        EXPECT_EQ(result.initial_horizon_cycles, greedy->horizon);

        // The greedy run, every accepted candidate, and at most one rejected
        // matching-wave and one rejected repair candidate.
        const std::uint64_t accepted =
            1 + result.neighborhood_improvements + (result.strategy == strategy_matching_waves ? 1 : 0);
        EXPECT_GE(result.materializations, accepted) << rounds << " rounds";
        EXPECT_LE(result.materializations, accepted + 2) << rounds << " rounds";
        if (result.strategy == strategy_full_duplex) {
            // Every candidate was rejected: the matching-wave order of this
            // point-to-point phase, placed when there is one, and the first
            // repair order, placed when it differs from the greedy order.
            std::uint32_t tried = 1;
            // The matching-wave order counts only when this phase has one.
            tried += point_to_point_matching_wave_order(problem, *greedy) ? 1 : 0;
            // The repair order is requested with false first, and with true only when that returns
            // none; it counts only when it differs from the greedy order.
            auto repair = critical_neighborhood_order(problem, *greedy, false);
            if (!repair) {
                repair = critical_neighborhood_order(problem, *greedy, true);
            }
            tried += repair && *repair != greedy->order ? 1 : 0;
            EXPECT_EQ(result.materializations, tried) << rounds << " rounds";
            ++full_duplex_cases;
        }
    }
    // At least one ring size must end with every candidate rejected, so the exact-count branch
    // above really runs.
    EXPECT_GT(full_duplex_cases, 0);
    // One transfer: the greedy run is the only order there is.
    EXPECT_EQ(Pending(16, phase(5, {transfer(0, 8, {0x100U}, {{1, 0x10000U}})})).optimize().materializations, 1U);
}

// optimize_owned_pending derives the receive configuration itself and hands back the transfers
// with the schedule; its horizon must match optimizing the same transfers through Pending.
TEST(OptimizeOwnedPending, KeepsTheTransfersAndTheirConfiguration) {
    const Pending pending(16, ring_phase(16, 2));
    auto owned = optimize_owned_pending(pending.topology, pending.transfers, pending.tile_count);
    ASSERT_TRUE(owned.has_value()) << owned.error().to_string();
    EXPECT_EQ(owned->transfers, pending.transfers);
    EXPECT_EQ(owned->receive, pending.config);
    EXPECT_EQ(owned->scheduled.schedule.horizon, pending.optimize().schedule.horizon);

    std::vector<PendingTransfer> outside = pending.transfers;
    // Tile 40 lies outside the 16 tiles, so the owned variant must fail with InvalidDestination.
    outside[0].destinations[0].tile = 40;
    const auto failed = optimize_owned_pending(pending.topology, std::move(outside), pending.tile_count);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ExchangeLoweringErrorKind::InvalidDestination);
}

// finish_exchange_run carries strategy, placements and statistics through unchanged and sets
// reused only for strategy_reused.
TEST(FinishExchangeRun, KeepsTheStrategyAndReusedExactlyForTheReplay) {
    for (const auto& [strategy, reused] :
         {std::pair{strategy_full_duplex, false}, std::pair{strategy_matching_waves, false},
          std::pair{strategy_critical_neighborhood, false}, std::pair{strategy_reused, true}}) {
        const Pending pending(8, ring_phase(8, 1));
        ScheduledPending scheduled = pending.optimize();
        // The statistics are overwritten with arbitrary values, so the checks see pass-through
        // rather than recomputation.
        scheduled.strategy = strategy;
        scheduled.neighborhood_improvements = 3;
        scheduled.initial_horizon_cycles = 77;
        scheduled.endpoint_lower_bound_cycles = 5;
        // Horizon and placements are copied before scheduled is moved into the call.
        const std::uint32_t horizon = scheduled.schedule.horizon;
        const auto placements = scheduled.schedule.placements;
        const auto finished = finish_exchange_run(8, 21, pending.config.incoming_bases, std::move(scheduled));
        ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
        EXPECT_EQ(finished->reused, reused) << strategy;
        EXPECT_EQ(finished->strategy, strategy);
        EXPECT_EQ(finished->placements, placements) << strategy;
        EXPECT_EQ(finished->phase, 21U);
        EXPECT_EQ(finished->horizon_cycles, horizon);
        EXPECT_EQ(finished->neighborhood_improvements, 3U);
        EXPECT_EQ(finished->initial_horizon_cycles, 77U);
        EXPECT_EQ(finished->endpoint_lower_bound_cycles, 5U);
    }
}

// The stored horizon must equal the builder's event_cycles(); one cycle extra is reported as an
// Invariant error naming the phase and both horizons.
TEST(FinishExchangeRun, HorizonNotTakenFromTheBuilderIsAnInvariantFailure) {
    const Pending pending(8, ring_phase(8, 1));
    ScheduledPending scheduled = pending.optimize();
    const std::uint32_t row_horizon = scheduled.schedule.builder.event_cycles();
    scheduled.schedule.horizon = row_horizon + 1;
    const auto finished = finish_exchange_run(8, 4, pending.config.incoming_bases, std::move(scheduled));
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().kind(), ExchangeLoweringErrorKind::Invariant);
    EXPECT_EQ(finished.error().text(), "phase 4 row horizon " + std::to_string(row_horizon) +
                                           " differs from scheduled horizon " + std::to_string(row_horizon + 1));
}

// Scheduling is deterministic: two runs on a 32-tile, 4-round ring compare equal, and the result
// passes validation.
TEST(ScheduleExchangeProblem, RepeatedRunsAreEqual) {
    const ExchangeScheduleProblem problem = ring_phase(32, 4);
    const auto first = schedule_exchange_problem(32, problem);
    const auto second = schedule_exchange_problem(32, problem);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first == *second);
    EXPECT_TRUE(validate_exchange_schedule(32, problem, *first).has_value());
}

}  // namespace
}  // namespace vorn::codegen
