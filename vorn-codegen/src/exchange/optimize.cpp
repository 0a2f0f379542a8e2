/*
 * Lowers one exchange phase into per-tile programs. prepare_phase checks the tile count, builds
 * the machine section and turns the problem into pending transfers. optimize_owned_pending derives
 * the receive configuration and searches for a short schedule, and finish_exchange_run turns that
 * schedule into per-tile rows and statistics. The search starts from a greedy schedule and may
 * swap in a matching-wave order when every transfer has one destination. It then applies
 * critical-neighbourhood reorderings for as long as each one shortens the horizon. Every stage
 * returns the first ExchangeLoweringError it meets and runs no later stage.
 */
#include "vorn/codegen/exchange/optimize.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vorn/codegen/exchange/materialize.hpp"
#include "vorn/codegen/exchange/order.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/codegen/exchange/snapshot_validation.hpp"

namespace vorn::codegen {
namespace {

using vorn::exchange::Topology;
using vorn::exchange::Word;

// True on an empty span; the caller separately requires at least two transfers.
bool all_point_to_point(std::span<const PendingTransfer> transfers) {
    return std::all_of(transfers.begin(), transfers.end(),
                       [](const PendingTransfer& transfer) { return transfer.destinations.size() == 1; });
}

// Materialises a candidate order with the deferred search; a candidate that
// cannot be built is simply not taken.
std::optional<MaterializedSchedule> candidate_schedule(const PhaseInputs& inputs,
                                                       std::span<const std::uint32_t> order) {
    // Any error the materialisation reports is dropped here, so the caller only sees whether a
    // candidate exists.
    auto candidate = materialize_schedule_order(inputs, order, OffsetSearch::Deferred);
    if (!candidate) {
        return std::nullopt;
    }
    return std::move(*candidate);
}

}  // namespace

tl::expected<Topology, ExchangeLoweringError> machine_section(std::uint16_t tile_count) {
    // The topology error is wrapped as an exchange error so every lowering failure shares one
    // error type.
    auto topology = Topology::q480_section(tile_count);
    if (!topology) {
        return tl::unexpected(ExchangeLoweringError::exchange(topology.error()));
    }
    return std::move(*topology);
}

tl::expected<ScheduledPending, ExchangeLoweringError> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers, const ReceiveConfiguration& receive,
    std::uint16_t tile_count) {
    const SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);
    const PhaseInputs inputs{topology, problem, receive};
    // The greedy schedule is the incumbent every later candidate must beat; if it fails, no
    // alternative is tried.
    auto greedy = materialize_greedy_schedule(inputs);
    if (!greedy) {
        return tl::unexpected(std::move(greedy.error()));
    }
    // Starts from the greedy schedule under the full-duplex strategy with zeroed counters, and
    // records the endpoint work lower bound for reporting.
    ScheduledPending result{std::move(*greedy), strategy_full_duplex, 0, 0,
                            endpoint_work_lower_bound(transfers, tile_count)};
    // Kept so the finished phase can report how far the optimisation moved the horizon.
    result.initial_horizon_cycles = result.schedule.horizon;
    // The validating search runs only after the deferred one failed.
    result.materializations = result.schedule.search == OffsetSearch::Validating ? 2 : 1;

    // The wave order may still decline, for example when send or receive counts are unbalanced, in
    // which case the greedy schedule stays.
    if (transfers.size() >= 2 && all_point_to_point(transfers)) {
        if (auto order = point_to_point_matching_wave_order(problem, result.schedule)) {
            auto candidate = candidate_schedule(inputs, *order);
            // Counted whether or not the candidate could be built or was kept.
            ++result.materializations;
            // Only a strictly shorter horizon replaces the incumbent; a tie keeps the greedy
            // schedule.
            if (candidate && candidate->horizon < result.schedule.horizon) {
                result.schedule = std::move(*candidate);
                result.strategy = strategy_matching_waves;
            }
        }
    }

    // Every accepted pass strictly lowers the horizon, so the passes end.
    for (;;) {
        // The local repair is tried first; the broader one runs only when the local one returns no
        // order.
        auto order = critical_neighborhood_order(problem, result.schedule, false);
        if (!order) {
            order = critical_neighborhood_order(problem, result.schedule, true);
        }
        // An order equal to the incumbent's would rebuild the same schedule, so the search stops.
        if (!order || *order == result.schedule.order) {
            break;
        }
        auto candidate = candidate_schedule(inputs, *order);
        ++result.materializations;
        // A failed or non-improving candidate ends the search and leaves the incumbent in place.
        if (!candidate || candidate->horizon >= result.schedule.horizon) {
            break;
        }
        result.schedule = std::move(*candidate);
        ++result.neighborhood_improvements;
        result.strategy = strategy_critical_neighborhood;
    }
    return result;
}

tl::expected<ScheduleSelection, ExchangeLoweringError> optimize_owned_pending(const Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count) {
    // The receive configuration is derived before scheduling because the schedule search reads it.
    auto configuration = receive_configuration(transfers, tile_count);
    if (!configuration) {
        return tl::unexpected(std::move(configuration.error()));
    }
    auto scheduled = optimize_pending_schedule(topology, transfers, *configuration, tile_count);
    if (!scheduled) {
        return tl::unexpected(std::move(scheduled.error()));
    }
    // transfers was only viewed as a span during scheduling, so it can be moved into the selection
    // now.
    return ScheduleSelection{std::move(transfers), std::move(*configuration), std::move(*scheduled)};
}

tl::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, ExchangePhaseId phase, std::vector<std::uint32_t> incoming_bases,
    ScheduledPending scheduled) {
    // Consumes the finished programs, so the schedule cannot hand them out a second time.
    auto programs = scheduled.schedule.take_finished_programs();
    if (!programs) {
        return tl::unexpected(ExchangeLoweringError::exchange(programs.error()));
    }
    // A mismatch means the rows and the schedule disagree on length, and is reported as an
    // invariant failure.
    if (programs->horizon != scheduled.schedule.horizon) {
        return tl::unexpected(
            ExchangeLoweringError::invariant(fmt::format("phase {} row horizon {} differs from scheduled horizon {}",
                                                         phase, programs->horizon, scheduled.schedule.horizon)));
    }
    PhysicalExchangePhase result;
    result.active.assign(tile_count, false);
    result.rows.resize(tile_count);
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        // A tile past the end of the program list, or one with no program, becomes an inactive row
        // holding a single return word.
        std::optional<std::vector<Word>>* program =
            tile < programs->programs.size() ? &programs->programs[tile] : nullptr;
        if (program != nullptr && program->has_value()) {
            result.active[tile] = true;
            result.rows[tile] = std::move(**program);
        } else {
            result.rows[tile].assign(1, vorn::exchange::return_word);
        }
    }
    result.incoming_bases = std::move(incoming_bases);
    result.tile_horizons = std::move(programs->tile_horizons);
    // Activities and placements are moved out only after the programs were taken; scheduled is
    // owned by value, so consuming it is allowed.
    result.activities = std::move(scheduled.schedule.activities);
    result.repeat_patches.resize(tile_count);
    result.phase = phase;
    result.horizon_cycles = scheduled.schedule.horizon;
    result.neighborhood_improvements = scheduled.neighborhood_improvements;
    result.initial_horizon_cycles = scheduled.initial_horizon_cycles;
    result.endpoint_lower_bound_cycles = scheduled.endpoint_lower_bound_cycles;
    // Reuse is recorded both as its own flag and through the strategy copied on the next line.
    result.reused = scheduled.strategy == strategy_reused;
    result.strategy = scheduled.strategy;
    result.placements = std::move(scheduled.schedule.placements);
    return result;
}

tl::expected<PreparedPhase, ExchangeLoweringError> prepare_phase(std::uint16_t tile_count,
                                                                 const ExchangeScheduleProblem& problem) {
    // The tile count is checked before the topology or pending transfers are built from it.
    if (auto checked = check_tile_count(tile_count); !checked) {
        return tl::unexpected(std::move(checked.error()));
    }
    auto topology = machine_section(tile_count);
    if (!topology) {
        return tl::unexpected(std::move(topology.error()));
    }
    auto pending = pending_from_problem(problem, tile_count);
    if (!pending) {
        return tl::unexpected(std::move(pending.error()));
    }
    return PreparedPhase{std::move(*topology), std::move(*pending)};
}

tl::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
    auto prepared = prepare_phase(tile_count, problem);
    if (!prepared) {
        return tl::unexpected(std::move(prepared.error()));
    }
    auto selection = optimize_owned_pending(prepared->topology, std::move(prepared->transfers), tile_count);
    if (!selection) {
        return tl::unexpected(std::move(selection.error()));
    }
    // Only the incoming bases of the receive configuration reach the finished phase; the rest of
    // the selection is dropped.
    return finish_exchange_run(tile_count, problem.phase, std::move(selection->receive.incoming_bases),
                               std::move(selection->scheduled));
}

}  // namespace vorn::codegen
