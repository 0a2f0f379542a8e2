// Every generated family, at several sizes, must schedule without error,
// deterministically, and every tile program must validate: the scheduler's
// whole pipeline on the inputs the benchmarks use.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "vorn/codegen/exchange/optimize.hpp"
#include "vorn/codegen/exchange/pending.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/codegen/exchange/validation.hpp"
#include "vorn/exchange/diagnostic.hpp"
#include "vorn/snapgen/families.hpp"
#include "vorn/snapgen/options.hpp"

namespace vorn::snapgen {
namespace {

// One generator configuration of the table below; paired_percent is handed to the generator only
// for the Mixed family, so the other rows leave it at 0.
struct Case {
    Family family;
    std::uint32_t tiles;
    std::uint32_t transfers;
    std::uint32_t paired_percent;
};

// Builds the label that prefixes every failure message, so a failure names the family, sizes and
// seed that produced it; paired_percent is not part of the label.
std::string describe(const Case& c, std::uint64_t seed) {
    return std::string(family_name(c.family)) + " tiles=" + std::to_string(c.tiles) +
           " transfers=" + std::to_string(c.transfers) + " seed=" + std::to_string(seed);
}

// Schedules the phase again, keeping the builder, and checks every tile's
// encoded words against that tile's own schedule; the words must be those of
// the finished phase.
// The strategy names seen, to check that the cases exercise every one.
using StrategyCounts = std::map<std::string, std::size_t, std::less<>>;

// Reruns the scheduler's inner steps on the same problem to get the tile builder, which the
// finished phase does not carry. It tallies the strategy that won and checks it against the phase.
// The horizon and improvement counts can only match because scheduling is deterministic. An ASSERT
// here returns from this helper only, so the caller's later checks still run.
void expect_programs_match_their_schedules(std::uint16_t tile_count, const codegen::ExchangeScheduleProblem& problem,
                                           const codegen::PhysicalExchangePhase& phase, const std::string& what,
                                           StrategyCounts& strategies) {
    // Each step feeds the next: the machine topology and the pending transfers with their receive
    // configuration are the inputs of optimize_pending_schedule.
    const auto topology = codegen::machine_section(tile_count);
    ASSERT_TRUE(topology.has_value()) << what;
    const auto pending = codegen::pending_from_problem(problem, tile_count);
    ASSERT_TRUE(pending.has_value()) << what;
    const auto configuration = codegen::receive_configuration(*pending, tile_count);
    ASSERT_TRUE(configuration.has_value()) << what;
    const auto scheduled = codegen::optimize_pending_schedule(*topology, *pending, *configuration, tile_count);
    ASSERT_TRUE(scheduled.has_value()) << what << ": " << scheduled.error().to_string();
    // The statistics must describe the strategy that produced the phase.
    const std::string strategy(scheduled->strategy);
    ++strategies[strategy];
    EXPECT_EQ(scheduled->schedule.horizon, phase.horizon_cycles) << what;
    EXPECT_EQ(scheduled->neighborhood_improvements, phase.neighborhood_improvements) << what;
    // Each strategy leaves its own mark on the phase. full-duplex keeps the initial horizon.
    // matching-waves strictly shortens it without neighbourhood improvements. Any other name must
    // be critical-neighborhood, which shortens the horizon with at least one improvement.
    if (strategy == "full-duplex") {
        EXPECT_EQ(phase.horizon_cycles, phase.initial_horizon_cycles) << what;
        EXPECT_EQ(phase.neighborhood_improvements, 0U) << what;
    } else if (strategy == "matching-waves") {
        EXPECT_LT(phase.horizon_cycles, phase.initial_horizon_cycles) << what;
        EXPECT_EQ(phase.neighborhood_improvements, 0U) << what;
    } else {
        EXPECT_EQ(strategy, "critical-neighborhood") << what;
        EXPECT_LT(phase.horizon_cycles, phase.initial_horizon_cycles) << what;
        EXPECT_GE(phase.neighborhood_improvements, 1U) << what;
    }
    const auto& builder = scheduled->schedule.builder;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        const auto& schedule = builder.tile(tile);
        // A tile whose schedule has zero horizon has no program, and the phase must mark it
        // inactive.
        if (schedule.horizon() == 0) {
            EXPECT_FALSE(phase.active[tile]) << what << " tile=" << tile;
            continue;
        }
        EXPECT_TRUE(phase.active[tile]) << what << " tile=" << tile;
        // Checks the tile's own sender rows and receive events against the words the finished
        // phase holds for that tile.
        const auto checked = vorn::exchange::validate_tile_program(
            tile, schedule.sender_rows(), schedule.receive_events(), schedule.horizon(), phase.rows[tile]);
        ASSERT_TRUE(checked.has_value()) << what << " tile=" << tile << ": " << checked.error().to_string();
    }
}

TEST(GeneratedSnapshots, ScheduleDeterministicallyAndValidate) {
    // Every family, from the smallest machine of 2 tiles up to 1472 tiles; the Mixed rows also
    // vary the share of paired transfers.
    const Case cases[] = {
        {Family::AllToAll, 2, 2, 0},     {Family::AllToAll, 64, 300, 0},    {Family::AllToAll, 1472, 2000, 0},
        {Family::Broadcast, 17, 20, 0},  {Family::Broadcast, 1472, 200, 0}, {Family::Halo, 64, 256, 0},
        {Family::Halo, 1472, 3000, 0},   {Family::Mixed, 17, 60, 50},       {Family::Mixed, 64, 400, 30},
        {Family::Mixed, 1472, 1500, 10}, {Family::Pairs, 16, 8, 0},         {Family::Pairs, 1472, 400, 0},
    };
    StrategyCounts strategies;
    for (const Case& c : cases) {
        // Two seeds per case, and two phases requested per snapshot, so each case schedules
        // several distinct problems.
        for (const std::uint64_t seed : {1u, 7u}) {
            GeneratorOptions options;
            options.family = c.family;
            options.tile_count = c.tiles;
            options.transfers = c.transfers;
            options.phases = 2;
            options.seed = seed;
            if (c.family == Family::Mixed) {
                options.paired_percent = c.paired_percent;
            }
            const auto plan = resolve_options(options);
            ASSERT_TRUE(plan.has_value()) << describe(c, seed) << ": " << plan.error();
            const auto snapshot = generate_snapshot(*plan);
            for (const auto& problem : snapshot.phases) {
                const std::string what = describe(c, seed) + " phase=" + std::to_string(problem.phase);
                // Scheduling the same problem twice and comparing the whole phases checks that the
                // result does not vary between runs.
                const auto first = codegen::schedule_exchange_problem(snapshot.tile_count, problem);
                ASSERT_TRUE(first.has_value()) << what << ": " << first.error().to_string();
                const auto second = codegen::schedule_exchange_problem(snapshot.tile_count, problem);
                ASSERT_TRUE(second.has_value()) << what << ": " << second.error().to_string();
                EXPECT_TRUE(*first == *second) << what << ": two runs differ";
                const auto valid = codegen::validate_exchange_schedule(snapshot.tile_count, problem, *first);
                EXPECT_TRUE(valid.has_value()) << what << ": " << valid.error().to_string();
                expect_programs_match_their_schedules(snapshot.tile_count, problem, *first, what, strategies);
                // The horizon must lie between the endpoint lower bound and the horizon of the
                // initial placement, which optimization may only shorten.
                EXPECT_GE(first->horizon_cycles, first->endpoint_lower_bound_cycles) << what;
                EXPECT_LE(first->horizon_cycles, first->initial_horizon_cycles) << what;
            }
        }
    }
    // operator[] yields 0 for a name no case produced, so a strategy that never won fails here
    // with its own message.
    for (const char* strategy : {"full-duplex", "matching-waves", "critical-neighborhood"}) {
        EXPECT_GT(strategies[strategy], 0U) << "no case kept a " << strategy << " schedule";
    }
}

}  // namespace
}  // namespace vorn::snapgen
