/*
 * Decides, per exchange phase, whether 32-bit transfers should be sent as paired 64-bit items. A
 * transfer gets a paired form only if all of these hold: it has an even word count, 8-byte aligned
 * sources and an in-section source partner, and its destinations split exactly into partner pairs.
 * `select_transfer_widths` schedules the ordinary list and a copy with every paired form swapped
 * in, both through `optimize_owned_pending`. It keeps the paired schedule only when its horizon is
 * strictly shorter, and falls back to whichever schedule succeeded if one fails. A destination
 * without a physical id stops the selection with an error.
 */
#include "vorn/codegen/exchange/widths.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "vorn/exchange/timing.hpp"
#include "vorn/runtime/logging.hpp"

namespace vorn::codegen {
namespace {

using vorn::exchange::Topology;

constexpr std::string_view log_target = "vorn_codegen::exchange";

// The lane bit of a physical tile id: the two tiles of a pair differ in it
// alone.
constexpr std::uint16_t lane_bit = 0x2;

constexpr bool multiple_of_8(std::uint32_t address) noexcept { return address % 8 == 0; }

// The paired form of `transfer`: nothing when it cannot be widened, an error
// only when a destination tile has no physical id.
tl::expected<std::optional<PendingTransfer>, ExchangeLoweringError> paired_alternative(const PendingTransfer& transfer,
                                                                                       const Topology& topology,
                                                                                       std::uint16_t tile_count) {
    // An empty optional means "stay ordinary" and is kept distinct from the error case, so one
    // unpairable transfer never fails the phase.
    const std::optional<PendingTransfer> none;
    // Pairs of 32-bit words become single paired items: 6 words can become 3 items, while 1 or 5
    // words stay ordinary.
    if (transfer.width != ExchangeItemWidth::Word32 || transfer.words < 2 || transfer.words % 2 != 0) {
        return none;
    }
    // Every source address must be 8-byte aligned for 64-bit reads, so one address such as 0x104
    // rejects the whole transfer.
    if (!std::all_of(transfer.source_addresses.begin(), transfer.source_addresses.end(), multiple_of_8)) {
        return none;
    }
    // The last tile of a section with an odd tile count has no partner; its
    // transfers simply stay ordinary.
    const auto partner = topology.paired_logical(transfer.source);
    // A partner index at or past `tile_count` lies outside this section and cannot serve as the
    // second source.
    if (!partner || *partner >= tile_count) {
        return none;
    }

    // Destinations grouped by the physical id of their pair (lane bit
    // cleared), groups in ascending key order, destinations in their order.
    std::map<std::uint16_t, std::vector<const PendingDestination*>> groups;
    for (const PendingDestination& destination : transfer.destinations) {
        const auto physical = topology.physical(destination.tile);
        if (!physical) {
            return tl::unexpected(ExchangeLoweringError::exchange(physical.error()));
        }
        // Clearing the lane bit gives both tiles of a pair one key: physical 6 (0b110) and 4
        // (0b100) both map to 4, and 7 and 5 both map to 5.
        groups[static_cast<std::uint16_t>(*physical & ~lane_bit)].push_back(&destination);
    }
    // A transfer with no destinations has nothing to pair.
    if (groups.empty()) {
        return none;
    }
    std::vector<PendingDestination> pairs;
    pairs.reserve(transfer.destinations.size());
    for (const auto& [key, members] : groups) {
        // Any key holding one destination, or more than two, rejects the whole transfer rather
        // than pairing part of it.
        if (members.size() != 2) {
            return none;
        }
        const PendingDestination& first = *members[0];
        const PendingDestination& second = *members[1];
        // Both destinations of a group must be logical partners and both receive addresses 8-byte
        // aligned, otherwise the paired write cannot land.
        const auto first_partner = topology.paired_logical(first.tile);
        if (!first_partner || *first_partner != second.tile || !multiple_of_8(first.address) ||
            !multiple_of_8(second.address)) {
            return none;
        }
        // Pairs are appended in ascending key order, so the paired form's destination order can
        // differ from the original transfer's.
        pairs.push_back(first);
        pairs.push_back(second);
    }

    // Only proves that the paired rows can be built; they are dropped.
    std::vector<std::uint16_t> receivers;
    receivers.reserve(pairs.size());
    for (const PendingDestination& destination : pairs) {
        receivers.push_back(destination.tile);
    }
    // The paired item count is half the word count, e.g. 8 words give 4 items; a failure here only
    // means no paired form.
    if (!vorn::exchange::paired_multicast(topology, transfer.source, receivers, transfer.words / 2)) {
        return none;
    }

    // The copy keeps every other field of the transfer; only destinations, width and the second
    // source change.
    PendingTransfer alternative = transfer;
    alternative.destinations = std::move(pairs);
    alternative.width = ExchangeItemWidth::Paired64;
    alternative.paired_source = *partner;
    return alternative;
}

// The schedule horizon is the only measure used to compare the two candidates.
std::uint32_t horizon_of(const ScheduleSelection& selection) noexcept { return selection.scheduled.schedule.horizon; }

}  // namespace

tl::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const Topology& topology, std::uint16_t tile_count) {
    // Results stay index-aligned with `transfers`, which the caller relies on; the first error
    // returns at once.
    std::vector<std::optional<PendingTransfer>> alternatives;
    alternatives.reserve(transfers.size());
    for (const PendingTransfer& transfer : transfers) {
        auto alternative = paired_alternative(transfer, topology, tile_count);
        if (!alternative) {
            return tl::unexpected(std::move(alternative.error()));
        }
        alternatives.push_back(std::move(*alternative));
    }
    return alternatives;
}

tl::expected<ScheduleSelection, ExchangeLoweringError> select_transfer_widths(ExchangePhaseId phase,
                                                                              const Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count) {
    auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
    if (!alternatives) {
        return tl::unexpected(std::move(alternatives.error()));
    }
    const auto candidates = static_cast<std::size_t>(
        std::count_if(alternatives->begin(), alternatives->end(),
                      [](const std::optional<PendingTransfer>& alternative) { return alternative.has_value(); }));
    if (candidates == 0) {
        // With no paired candidate there is nothing to compare, so only the ordinary list is
        // scheduled.
        return optimize_owned_pending(topology, std::move(transfers), tile_count);
    }

    std::vector<PendingTransfer> paired_list;
    paired_list.reserve(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        std::optional<PendingTransfer>& alternative = (*alternatives)[i];
        // Transfers without a paired form are copied, because `transfers` is moved into the
        // ordinary schedule below.
        paired_list.push_back(alternative ? std::move(*alternative) : transfers[i]);
    }
    // The swapped-in alternatives are now moved-from and no longer needed.
    alternatives->clear();

    auto ordinary = optimize_owned_pending(topology, std::move(transfers), tile_count);
    auto paired = optimize_owned_pending(topology, std::move(paired_list), tile_count);
    // A paired failure falls back to the ordinary result, which is returned as is even if it
    // failed too.
    if (!paired) {
        const std::string error = paired.error().to_string();
        VORN_EVENT(runtime::Level::Debug, log_target, "paired exchange candidate is not encodable",
                   VORN_FIELD(phase, phase), VORN_FIELD(error, error));
        return ordinary;
    }
    if (!ordinary) {
        const std::string error = ordinary.error().to_string();
        VORN_EVENT(runtime::Level::Debug, log_target, "ordinary exchange candidate is not encodable",
                   VORN_FIELD(phase, phase), VORN_FIELD(error, error));
        return paired;
    }
    const std::uint32_t ordinary_horizon = horizon_of(*ordinary);
    const std::uint32_t paired_horizon = horizon_of(*paired);
    // Equal horizons keep the widths as captured.
    const bool use_paired = paired_horizon < ordinary_horizon;
    VORN_EVENT(runtime::Level::Info, log_target, "compared ordinary and paired exchange schedules",
               VORN_FIELD(phase, phase), VORN_FIELD(candidates, candidates),
               VORN_FIELD(ordinary_horizon, ordinary_horizon), VORN_FIELD(paired_horizon, paired_horizon),
               VORN_FIELD(use_paired, use_paired));
    return use_paired ? std::move(paired) : std::move(ordinary);
}

}  // namespace vorn::codegen
