/*
 * Checks an exchange schedule snapshot before lowering: the schema version must match, the tile
 * count must lie within the Q480 topology, and each phase must be unique with its transfers
 * checked against that tile count. The first failure ends the check and is returned as the error.
 */
#include "vorn/codegen/exchange/snapshot_validation.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "vorn/codegen/exchange/pending.hpp"
#include "vorn/exchange/topology.hpp"

namespace vorn::codegen {

tl::expected<void, ExchangeLoweringError> check_tile_count(std::uint16_t tile_count) {
    // The accepted range is 1 to q480_tile_count inclusive, so a count of 0 is rejected.
    if (tile_count == 0 || tile_count > vorn::exchange::q480_tile_count) {
        return tl::unexpected(ExchangeLoweringError::invalid_snapshot(
            fmt::format("tile count {} is outside the Q480 topology", tile_count)));
    }
    return {};
}

tl::expected<void, ExchangeLoweringError> validate_snapshot(const ExchangeScheduleSnapshot& snapshot) {
    // The version is checked first, so a wrong version is reported even when the tile count is
    // also bad.
    if (snapshot.schema_version != supported_snapshot_schema_version) {
        return tl::unexpected(ExchangeLoweringError::invalid_snapshot(
            fmt::format("unsupported schema version {} (expected {})", snapshot.schema_version,
                        supported_snapshot_schema_version)));
    }
    // The tile count is validated before any phase because each problem's transfers are checked
    // against it.
    if (auto checked = check_tile_count(snapshot.tile_count); !checked) {
        return checked;
    }
    std::unordered_set<ExchangePhaseId> seen_phases;
    seen_phases.reserve(snapshot.phases.size());
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
        // Each problem is checked completely before the next one is looked
        // at, so a bad transfer wins over a later repeated phase.
        if (!seen_phases.insert(problem.phase).second) {
            return tl::unexpected(
                ExchangeLoweringError::invalid_snapshot(fmt::format("duplicate phase {}", problem.phase)));
        }
        if (auto checked = check_problem_transfers(problem, snapshot.tile_count); !checked) {
            return checked;
        }
    }
    // A snapshot with no phases passes.
    return {};
}

}  // namespace vorn::codegen
