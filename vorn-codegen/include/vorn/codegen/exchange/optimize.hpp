#pragma once
// The scheduler's entry for one exchange phase and the policy that decides
// which schedule of the phase is kept.
//
// One scheduling run, stage by stage, and where each stage lives (each
// header opens with its own part; all under vorn/codegen/exchange/ unless
// said otherwise):
//
//   snapshot_validation.hpp  the tile count the machine allows (prepare_phase)
//   pending.hpp        snapshot phase -> checked PendingTransfers
//   problem.hpp        byte-exact dependencies, endpoint load, receive
//                      configuration, endpoint-work lower bound
//   materialize.hpp    the greedy list schedule and placement in a given
//                      order; the "SENDPICP instruction alignment" retry
//                      (the greedy queue's order: src/exchange/greedy_queue.hpp)
//   schedule.hpp       placing one transfer (PhasePlacer): critical start,
//                      route and rows, memory-safe offset, commit
//   hazards.hpp        the per-tile memory windows the offset search asks
//                      (memory_element.hpp: the 16/32 KiB elements they cover)
//   order.hpp          candidate orders: matching waves, critical-neighbourhood
//                      repair
//   optimize.hpp       keep the strictly shorter schedule, finish the run  <- here
//   physical_phase.hpp the scheduled, encoded phase a run returns
//   validation.hpp     independent check of a finished phase
//   reuse.hpp, widths.hpp  the recipe cache and the paired-width selection,
//                      around the above
//
// Below them, the machine (vorn-exchange, vorn/exchange/): topology.hpp (tile
// map), timing.hpp and row_timing.hpp (a transfer's instruction rows),
// builder.hpp (every tile's program and the offset searches), encoding.hpp.
// Calls: schedule_exchange_problem -> prepare_phase -> optimize_owned_pending
// -> optimize_pending_schedule -> materialize_greedy_schedule, then
// point_to_point_matching_wave_order and critical_neighborhood_order, each
// order placed by materialize_schedule_order -> finish_exchange_run.
// "Problem" twice: ExchangeScheduleProblem is a snapshot phase (snapshot.hpp);
// SchedulingProblem is its dependency graph (problem.hpp).
//
// optimize_pending_schedule always builds the greedy schedule, tries the
// matching-wave order on balanced point-to-point phases, then runs
// critical-neighbourhood repair passes for as long as each shortens the
// phase. A candidate replaces the incumbent only when its horizon is strictly
// smaller; only the greedy schedule can make the optimisation fail.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vorn/codegen/exchange/lowering_error.hpp"
#include "vorn/codegen/exchange/pending.hpp"
#include "vorn/codegen/exchange/physical_phase.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/codegen/exchange/schedule.hpp"
#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/exchange/topology.hpp"

namespace vorn::codegen {

// Strategy names of a kept schedule.
inline constexpr std::string_view strategy_full_duplex = "full-duplex";
inline constexpr std::string_view strategy_matching_waves = "matching-waves";
inline constexpr std::string_view strategy_critical_neighborhood = "critical-neighborhood";
inline constexpr std::string_view strategy_reused = "reused";

// The result of one optimisation and the input of finishing a run.
struct ScheduledPending {
    MaterializedSchedule schedule;                     // the kept schedule, horizon set
    std::string_view strategy = strategy_full_duplex;  // one of the names above
    std::uint64_t neighborhood_improvements = 0;       // accepted repair passes
    std::uint32_t initial_horizon_cycles = 0;          // horizon of the greedy schedule
    std::uint32_t endpoint_lower_bound_cycles = 0;     // endpoint_work_lower_bound of the transfers
    // Placement runs of the whole phase the optimisation made: the greedy
    // schedule (two when the validating search retried it), then every
    // candidate order placed, taken or not. 0 for a replayed recipe.
    std::uint32_t materializations = 0;
};

// An optimisation together with everything its schedule refers to.
struct ScheduleSelection {
    std::vector<PendingTransfer> transfers;
    ReceiveConfiguration receive;  // of the transfers
    ScheduledPending scheduled;
};

// Builds the scheduling problem of the transfers and keeps the best schedule
// it finds (greedy, matching waves, repair passes). `receive` is the
// transfers' receive configuration.
tl::expected<ScheduledPending, ExchangeLoweringError> optimize_pending_schedule(
    const vorn::exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

// Computes the receive configuration of the transfers and optimises them.
tl::expected<ScheduleSelection, ExchangeLoweringError> optimize_owned_pending(const vorn::exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count);

// Turns the kept schedule into the scheduled phase: the finished programs
// (inactive tiles get the one-word RETURN row), the activities, the receive
// bases, empty repeat patches and the run's statistics. Exchange when the
// builder cannot finish; Invariant "phase {phase} row horizon {row} differs
// from scheduled horizon {horizon}" when the schedule's horizon was not set
// from the builder.
tl::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, ExchangePhaseId phase, std::vector<std::uint32_t> incoming_bases,
    ScheduledPending scheduled);

// A snapshot phase ready to be scheduled on its machine section.
struct PreparedPhase {
    vorn::exchange::Topology topology;       // logical tiles 0 .. tile_count - 1
    std::vector<PendingTransfer> transfers;  // pending_from_problem of the phase
};

// The set-up both scheduling entries (schedule_exchange_problem and
// ExchangeScheduleCache::schedule_problem) begin with: the tile count checked
// (check_tile_count), the machine section built, the phase's transfers
// converted; the first error of these steps.
tl::expected<PreparedPhase, ExchangeLoweringError> prepare_phase(std::uint16_t tile_count,
                                                                 const ExchangeScheduleProblem& problem);

// Schedules one snapshot phase from scratch: prepare_phase, the receive
// configuration, the optimisation and the finish. InvalidSnapshot "tile count
// {n} is outside the Q480 topology" for 0 or more than 1472 tiles; otherwise
// the first error of the steps above.
tl::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

// The Topology of logical tiles 0 .. tile_count - 1 with the Q480 tile
// numbering; Exchange when it cannot be built.
tl::expected<vorn::exchange::Topology, ExchangeLoweringError> machine_section(std::uint16_t tile_count);

}  // namespace vorn::codegen
