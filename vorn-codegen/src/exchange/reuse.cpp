/*
 * Caches one scheduling recipe per exchange phase and replays it when that phase comes back with
 * the same shape. A recipe holds the shape hash, the chosen width of each transfer, the placement
 * order and the normalized per-tile program rows. `select` first tries `ScheduleRecipe::replay`.
 * Replay rebuilds paired alternatives, schedules in the recorded order and accepts the result only
 * if its rows equal the recorded ones. Otherwise `select` runs full width selection and stores a
 * new recipe for the phase. `schedule_problem` wraps this for a snapshot: prepare, reject
 * pre-widened input, select, then finish the run.
 */
#include "vorn/codegen/exchange/reuse.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "vorn/codegen/exchange/materialize.hpp"
#include "vorn/codegen/exchange/widths.hpp"
#include "vorn/exchange/encoding.hpp"
#include "vorn/runtime/check.hpp"
#include "vorn/runtime/logging.hpp"
#include "vorn/runtime/siphash.hpp"

namespace vorn::codegen {
namespace {

using vorn::exchange::Topology;
using vorn::exchange::Word;

constexpr std::string_view log_target = "vorn_codegen::exchange::reuse";

// The snapshot transfers of the phase as it was scheduled.
ExchangeScheduleProblem effective_problem(ExchangePhaseId phase, std::span<const PendingTransfer> transfers) {
    ExchangeScheduleProblem problem;
    problem.phase = phase;
    problem.transfers.reserve(transfers.size());
    for (const PendingTransfer& transfer : transfers) {
        ExchangeScheduleTransfer& out = problem.transfers.emplace_back();
        out.source = transfer.source;
        out.source_addresses = transfer.source_addresses;
        out.destinations.reserve(transfer.destinations.size());
        for (const PendingDestination& destination : transfer.destinations) {
            out.destinations.push_back(ExchangeScheduleDestination{destination.tile, destination.address});
        }
        out.words = transfer.words;
        out.width = transfer.width;
    }
    return problem;
}

}  // namespace

// Hashes tile count, transfer count and, per transfer, its source, word count, number of source
// addresses, number of destinations and each destination tile. Addresses and widths are not
// hashed. Two phases whose transfers differ only in destination addresses therefore share a shape,
// which is why a replay must still pass the row comparison.
std::uint64_t schedule_shape_hash(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
    runtime::SipHasher13 hasher;
    hasher.write_u16_le(tile_count);
    hasher.write_u64_le(transfers.size());
    for (const PendingTransfer& transfer : transfers) {
        hasher.write_u16_le(transfer.source);
        hasher.write_u32_le(transfer.words);
        hasher.write_u64_le(transfer.source_addresses.size());
        hasher.write_u64_le(transfer.destinations.size());
        for (const PendingDestination& destination : transfer.destinations) {
            hasher.write_u16_le(destination.tile);
        }
    }
    return hasher.finish();
}

// Produces one row per tile, each passed through `normalized_exchange_address_words`; this is the
// form a replay is compared in. Fails only if the builder must be finished and finishing fails.
tl::expected<std::vector<std::vector<Word>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule) {
    // The programs the materialisation kept, else the builder finished now.
    std::optional<vorn::exchange::PhasePrograms> finished;
    const vorn::exchange::PhasePrograms* programs = schedule.programs ? &*schedule.programs : nullptr;
    if (programs == nullptr) {
        auto computed = schedule.builder.finish();
        if (!computed) {
            return tl::unexpected(ExchangeLoweringError::exchange(computed.error()));
        }
        programs = &finished.emplace(std::move(*computed));
    }
    std::vector<std::vector<Word>> rows;
    rows.reserve(programs->programs.size());
    // A tile without a program of its own runs the one-word RETURN row.
    const std::span<const Word> idle(&vorn::exchange::return_word, 1);
    for (const std::optional<std::vector<Word>>& program : programs->programs) {
        rows.push_back(program ? vorn::exchange::normalized_exchange_address_words(*program)
                               : vorn::exchange::normalized_exchange_address_words(idle));
    }
    return rows;
}

// Returns `nullopt` when the recipe does not apply (a widened slot has no paired alternative, or
// the rows differ), and an error when a step fails. On both outcomes every ordinary transfer has
// been moved back into `transfers`, and widened slots were never touched, so the caller can fall
// back to full selection with the same vector.
tl::expected<std::optional<RecipeReplay>, ExchangeLoweringError> ScheduleRecipe::replay(
    const Topology& topology, std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) const {
    VORN_CHECK(widths.size() == transfers.size(), "a recipe replayed on transfers of another count");
    auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
    if (!alternatives) {
        return tl::unexpected(std::move(alternatives.error()));
    }
    const std::size_t count = transfers.size();
    for (std::size_t i = 0; i < count; ++i) {
        // This check happens before anything is moved, so returning here leaves `transfers`
        // untouched.
        if (widths[i] == ExchangeItemWidth::Paired64 && !(*alternatives)[i]) {
            return std::nullopt;
        }
    }
    // The ordinary transfers move into the chosen list and move back should
    // the replay not be taken; the widened ones are replaced by their
    // alternatives and stay where they are.
    std::vector<PendingTransfer> chosen;
    chosen.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        chosen.push_back(widths[i] == ExchangeItemWidth::Paired64 ? std::move(*(*alternatives)[i])
                                                                  : std::move(transfers[i]));
    }
    // Restores only the indices that were moved out of `transfers`; widened indices in `chosen`
    // hold alternatives, which are discarded.
    const auto give_back = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (widths[i] != ExchangeItemWidth::Paired64) {
                transfers[i] = std::move(chosen[i]);
            }
        }
    };

    auto configuration = receive_configuration(chosen, tile_count);
    if (!configuration) {
        give_back();
        return tl::unexpected(std::move(configuration.error()));
    }
    const SchedulingProblem problem = SchedulingProblem::create(chosen, tile_count);
    const PhaseInputs inputs{topology, problem, *configuration};
    auto schedule =
        with_alignment_retry([&](OffsetSearch search) { return materialize_schedule_order(inputs, order, search); });
    if (!schedule) {
        give_back();
        return tl::unexpected(std::move(schedule.error()));
    }
    auto replayed_rows = normalized_rows(*schedule);
    if (!replayed_rows) {
        give_back();
        return tl::unexpected(std::move(replayed_rows.error()));
    }
    // Exact equality of every tile's normalized row is required. One differing word rejects the
    // replay.
    if (*replayed_rows != rows) {
        give_back();
        return std::nullopt;
    }
    // On success the ordinary entries of `transfers` are left moved-from; `chosen` now owns them.
    return RecipeReplay{std::move(chosen), std::move(*configuration), std::move(*schedule)};
}

std::shared_ptr<const ScheduleRecipe> ExchangeScheduleCache::recipe(ExchangePhaseId phase) const {
    const auto found = recipes_.find(phase);
    // A phase with no recipe yields `nullptr`.
    return found == recipes_.end() ? nullptr : found->second;
}

tl::expected<ScheduleSelection, ExchangeLoweringError> ExchangeScheduleCache::select(
    ExchangePhaseId phase, const Topology& topology, std::vector<PendingTransfer> transfers, std::uint16_t tile_count) {
    const std::uint64_t shape = schedule_shape_hash(tile_count, transfers);
    if (const auto found = recipes_.find(phase); found != recipes_.end()) {
        const ScheduleRecipe& recipe = *found->second;
        // Also comparing the width count keeps a hash collision with a different transfer count
        // from tripping the size check in `replay`.
        if (recipe.shape == shape && recipe.widths.size() == transfers.size()) {
            auto replayed = recipe.replay(topology, transfers, tile_count);
            // A failed replay is only logged. Control falls through to full selection with the
            // transfers restored by `replay`.
            if (!replayed) {
                const std::string error = replayed.error().to_string();
                VORN_EVENT(runtime::Level::Debug, log_target, "exchange choices require reoptimization after placement",
                           VORN_FIELD(phase, phase), VORN_FIELD(error, error));
            } else if (replayed->has_value()) {
                RecipeReplay& replay = **replayed;
                const std::uint32_t horizon = replay.schedule.horizon;
                const std::uint32_t lower_bound = endpoint_work_lower_bound(replay.transfers, tile_count);
                ScheduleSelection selection{
                    std::move(replay.transfers), std::move(replay.configuration),
                    ScheduledPending{std::move(replay.schedule), strategy_reused, 0, horizon, lower_bound}};
                VORN_EVENT(runtime::Level::Info, log_target,
                           "reused exchange optimization after validating relocated rows", VORN_FIELD(phase, phase));
                return selection;
            }
        }
    }

    // Reached on a cache miss, a shape mismatch, a replay error or a rejected replay (`nullopt`).
    auto selection = select_transfer_widths(phase, topology, std::move(transfers), tile_count);
    if (!selection) {
        return selection;
    }
    auto rows = normalized_rows(selection->scheduled.schedule);
    if (!rows) {
        return tl::unexpected(std::move(rows.error()));
    }
    // The new recipe replaces any earlier one for this phase. Its shape is the hash of the
    // transfers as passed in, before width selection, which is also what a later lookup hashes.
    auto recipe = std::make_shared<ScheduleRecipe>();
    recipe->shape = shape;
    recipe->widths.reserve(selection->transfers.size());
    for (const PendingTransfer& transfer : selection->transfers) {
        recipe->widths.push_back(transfer.width);
    }
    recipe->order = selection->scheduled.schedule.order;
    recipe->rows = std::move(*rows);
    recipes_[phase] = std::move(recipe);
    return selection;
}

tl::expected<CachedScheduleResult, ExchangeLoweringError> ExchangeScheduleCache::schedule_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
    auto prepared = prepare_phase(tile_count, problem);
    if (!prepared) {
        return tl::unexpected(std::move(prepared.error()));
    }
    // The cache chooses the widths itself.
    if (std::any_of(prepared->transfers.begin(), prepared->transfers.end(),
                    [](const PendingTransfer& transfer) { return transfer.width == ExchangeItemWidth::Paired64; })) {
        return tl::unexpected(
            ExchangeLoweringError::invalid_snapshot("width selection requires an ordinary-transfer capture"));
    }
    auto selection = select(problem.phase, prepared->topology, std::move(prepared->transfers), tile_count);
    if (!selection) {
        return tl::unexpected(std::move(selection.error()));
    }
    // Built from the transfers as selected, so the returned problem reflects the widths actually
    // chosen rather than the input capture.
    ExchangeScheduleProblem effective = effective_problem(problem.phase, selection->transfers);
    auto phase = finish_exchange_run(tile_count, problem.phase, std::move(selection->receive.incoming_bases),
                                     std::move(selection->scheduled));
    if (!phase) {
        return tl::unexpected(std::move(phase.error()));
    }
    return CachedScheduleResult{std::move(effective), std::move(*phase)};
}

}  // namespace vorn::codegen
