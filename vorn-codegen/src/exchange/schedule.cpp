/*
 * Places the transfers of one exchange phase, one at a time, onto a `PhaseProgramBuilder`. For
 * each position, `PhasePlacer::append` validates the payload, picks a route (paired multicast,
 * point-to-point or ordinary multicast) and patches in the addresses. It then searches for an
 * offset that satisfies both the builder's rules and the per-tile memory histories, commits it,
 * and records memory windows, activities, tile marks and predecessor positions.
 * `MaterializedSchedule::create` sizes the per-tile tables and sets a validation budget from
 * per-tile send and receive counts. `finish` stamps the horizon and search mode. Finished programs
 * are cached and dropped whenever the builder changes.
 */
#include "vorn/codegen/exchange/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "vorn/exchange/invariant.hpp"
#include "vorn/exchange/timing.hpp"
#include "vorn/runtime/check.hpp"
#include "vorn/runtime/saturating.hpp"

namespace vorn::codegen {
namespace {

using vorn::exchange::ExchangeError;
using vorn::exchange::MulticastExchange;
using vorn::exchange::MulticastPlan;
using vorn::exchange::PhaseProgramBuilder;
using vorn::exchange::PhaseTransferTiming;
using vorn::exchange::Topology;

using runtime::saturating_add;
using runtime::saturating_mul;

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

ExchangeLoweringError loopback_error() {
    return ExchangeLoweringError::invariant(
        "multicast loopback requires separate source and destination memory elements");
}

ExchangeLoweringError wrap(ExchangeError error) { return ExchangeLoweringError::exchange(error); }

// Aborts through `VORN_CHECK` rather than returning an error, so an out-of-range tile is treated
// as a caller bug.
void require_tile(std::uint16_t tile, std::size_t tile_count, std::string_view what) {
    VORN_CHECK(tile < tile_count,
               fmt::format("{} tile {} is outside the {} tiles of the schedule", what, tile, tile_count));
}

// The rows of a transfer and the tiles that must stay idle during its send.
struct Route {
    MulticastExchange exchange;
    std::vector<std::uint16_t> partner_tiles;
    bool point_to_point = false;
};

// The route of a transfer and its rows: a paired multicast for a Paired64
// transfer; point-to-point for a Word32 transfer that is its only
// destination's only incoming transfer and lands at that tile's receive base;
// an ordinary multicast otherwise.
tl::expected<Route, ExchangeLoweringError> route_transfer(const Topology& topology, const ReceiveConfiguration& receive,
                                                          const PendingTransfer& transfer,
                                                          std::span<const std::uint16_t> destination_tiles,
                                                          std::uint32_t items) {
    const std::uint16_t source = transfer.source;
    // A paired route needs the topology to name a partner for the source; that partner must stay
    // idle while the transfer sends.
    if (transfer.width == ExchangeItemWidth::Paired64) {
        auto partner = topology.paired_logical(source);
        if (!partner) {
            return tl::unexpected(wrap(partner.error()));
        }
        auto rows = vorn::exchange::paired_multicast(topology, source, destination_tiles, items);
        if (!rows) {
            return tl::unexpected(wrap(rows.error()));
        }
        return Route{std::move(*rows), {*partner}, false};
    }
    if (transfer.destinations.size() == 1) {
        const PendingDestination& only = transfer.destinations.front();
        // Example: a tile with base 256 and a single incoming transfer to address 256 is reached
        // point-to-point; the same transfer to address 260, or a second transfer into that tile,
        // takes the multicast path below.
        if (receive.incoming_counts[only.tile] == 1 && receive.incoming_bases[only.tile] == only.address) {
            auto rows = vorn::exchange::point_to_point(topology, source, only.tile, items);
            if (!rows) {
                return tl::unexpected(wrap(rows.error()));
            }
            auto physical = topology.physical(source);
            if (!physical) {
                return tl::unexpected(wrap(physical.error()));
            }
            // The point receiver row is finalized against the source's physical tile, not its
            // logical one.
            auto receiver = vorn::exchange::finalize_point_receiver(rows->receiver, *physical);
            if (!receiver) {
                return tl::unexpected(wrap(receiver.error()));
            }
            return Route{MulticastExchange{{*receiver}, rows->sender_row}, {}, true};
        }
    }
    auto rows = vorn::exchange::multicast(topology, source, destination_tiles, items, 0);
    if (!rows) {
        return tl::unexpected(wrap(rows.error()));
    }
    return Route{std::move(*rows), {}, false};
}

// The largest of the send completion and every receive completion.
std::uint32_t transfer_completion(const PhaseTransferTiming& timing) {
    std::uint32_t completion = timing.send_completion;
    for (const std::uint32_t receive : timing.receive_completions) {
        completion = std::max(completion, receive);
    }
    return completion;
}

// Why the transfer cannot be placed at all, checked before anything changes:
// a payload that is no whole number of items, or a destination on the source
// tile that writes memory the transfer reads (a transfer to its own tile
// alone is no exchange at all).
std::optional<ExchangeLoweringError> payload_error(const PendingTransfer& transfer) {
    // Empty element or address lists, or zero words, are reported as an unaligned payload.
    if (transfer.source_elements.empty() || transfer.source_addresses.empty() || transfer.words == 0) {
        return ExchangeLoweringError::unaligned_payload();
    }
    // A single destination on the source tile is always rejected. With two or more destinations,
    // only a source-tile destination whose span overlaps the source elements is rejected.
    if (transfer.destinations.size() == 1 && transfer.destinations.front().tile == transfer.source) {
        return loopback_error();
    }
    if (transfer.destinations.size() >= 2) {
        for (const PendingDestination& destination : transfer.destinations) {
            if (destination.tile == transfer.source &&
                span_meets_elements(destination.address, transfer.words, transfer.source_elements)) {
                return loopback_error();
            }
        }
    }
    // Paired items are two words each, so for example 5 words cannot be sent as `Paired64`.
    if (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0) {
        return ExchangeLoweringError::unaligned_payload();
    }
    return std::nullopt;
}

// Writes the transfer's first source address into the sender row and, unless
// the route is point-to-point (whose receiver lands at its configured base),
// each destination's address into its receiver row.
tl::expected<void, ExchangeLoweringError> patch_addresses(Route& route, const PendingTransfer& transfer) {
    MulticastExchange& exchange = route.exchange;
    // Only the first source address is written; the sender row is assumed to read one contiguous
    // span from it.
    if (auto patched = vorn::exchange::patch_sender_address(exchange.sender_row, transfer.source_addresses.front());
        !patched) {
        return tl::unexpected(wrap(patched.error()));
    }
    if (!route.point_to_point) {
        // Receiver rows and destinations are matched by index; extra entries on either side are
        // left unpatched.
        const std::size_t rows = std::min(exchange.receiver_rows.size(), transfer.destinations.size());
        for (std::size_t i = 0; i < rows; ++i) {
            if (auto patched =
                    vorn::exchange::patch_receive_address(exchange.receiver_rows[i], transfer.destinations[i].address);
                !patched) {
                return tl::unexpected(wrap(patched.error()));
            }
        }
    }
    return {};
}

// The memory elements of every destination span, in one pool: spans[i] are
// those of destination i. The storage is the caller's and reused.
void destination_element_spans(const PendingTransfer& transfer, std::vector<ExchangeMemoryElement>& pool,
                               std::vector<std::size_t>& ends,
                               std::vector<std::span<const ExchangeMemoryElement>>& spans) {
    pool.clear();
    ends.clear();
    for (const PendingDestination& destination : transfer.destinations) {
        append_span_elements(destination.address, transfer.words, pool);
        ends.push_back(pool.size());
    }
    spans.clear();
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        spans.push_back(std::span<const ExchangeMemoryElement>(pool).subspan(begin, end - begin));
        begin = end;
    }
}

}  // namespace

// Sums, over tiles, (s + r) · (s + 3r + 1), where s and r are the tile's send and receive counts,
// then multiplies by 4 and floors at `minimum_validation_budget`. Example: a tile with s=1 and r=2
// contributes 3 · 8 = 24, giving a budget of max(96, minimum). All arithmetic saturates.
std::uint64_t schedule_validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
    std::vector<std::uint64_t> sends(tile_count, 0);
    std::vector<std::uint64_t> receives(tile_count, 0);
    for (const PendingTransfer& transfer : transfers) {
        require_tile(transfer.source, tile_count, "source");
        ++sends[transfer.source];
        for (const PendingDestination& destination : transfer.destinations) {
            require_tile(destination.tile, tile_count, "destination");
            ++receives[destination.tile];
        }
    }
    std::uint64_t n = 0;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        const std::uint64_t s = sends[tile];
        const std::uint64_t r = receives[tile];
        const std::uint64_t left = saturating_add(s, r);
        const std::uint64_t right = saturating_add(saturating_add(s, saturating_mul(3, r)), 1);
        n = saturating_add(n, saturating_mul(left, right));
    }
    // At or above 2^62, multiplying by 4 would overflow 64 bits, so the budget saturates instead.
    const std::uint64_t budget = n >= (std::uint64_t{1} << 62U) ? saturated : 4 * n;
    return std::max(budget, minimum_validation_budget);
}

// Rejects out-of-range paired sources up front; sources and destinations are checked by the budget
// computation. The schedule starts with one empty placement slot per transfer, an empty order with
// room for all of them, horizon 0 and no kept programs.
MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count,
                                                  std::span<const PendingTransfer> transfers) {
    for (const PendingTransfer& transfer : transfers) {
        if (transfer.paired_source) {
            require_tile(*transfer.paired_source, tile_count, "paired source");
        }
    }
    const std::uint64_t budget = schedule_validation_budget(tile_count, transfers);
    MaterializedSchedule schedule{
        PhaseProgramBuilder(tile_count).with_validation_budget(budget),
        std::vector<TileMarks>(tile_count),
        std::vector<TileMemorySchedule>(tile_count),
        std::vector<std::vector<ExchangeActivity>>(tile_count),
        {},
        std::vector<std::optional<TransferPlacement>>(transfers.size()),
        0,
        std::nullopt,
    };
    schedule.order.reserve(transfers.size());
    return schedule;
}

// Hands out the kept programs once and clears them, so a second call finishes the builder again.
tl::expected<vorn::exchange::PhasePrograms, ExchangeError> MaterializedSchedule::take_finished_programs() {
    if (programs) {
        vorn::exchange::PhasePrograms kept = std::move(*programs);
        programs.reset();
        return kept;
    }
    return builder.finish();
}

// On failure the kept programs are cleared, so stale programs never outlive a failed finish.
tl::expected<void, ExchangeError> MaterializedSchedule::keep_finished_programs() {
    auto finished = builder.finish();
    if (!finished) {
        programs.reset();
        return tl::unexpected(finished.error());
    }
    programs = std::move(*finished);
    return {};
}

// Iterates to a fixed point. The builder proposes the earliest offset at or after `candidate`, and
// the transfer is timed there. The offset is then pushed past any overlap between this transfer's
// receive windows and earlier sends recorded on the same destination elements. It is likewise
// pushed past any overlap between its send window and earlier receives recorded on the source
// elements. Example: offset 10, a receive starting at 14, and a recorded send ending at 20 give a
// shift of 6 and a next candidate of 16. `timing` is left holding the timing at the returned
// offset, which `append` commits.
tl::expected<MemorySafeOffset, ExchangeLoweringError> memory_safe_transfer_offset(
    PhaseProgramBuilder& builder, std::span<const TileMemorySchedule> memory, const PendingTransfer& transfer,
    std::span<const std::uint16_t> partner_tiles, std::span<const std::uint16_t> destination_tiles,
    std::span<const std::span<const ExchangeMemoryElement>> destination_elements, const MulticastPlan& plan,
    std::uint32_t items, std::uint32_t not_before, OffsetSearch search, PhaseTransferTiming& timing) {
    VORN_CHECK(destination_elements.size() == destination_tiles.size(),
               "memory-safe offset search needs the elements of every destination");
    require_tile(transfer.source, memory.size(), "source");
    for (const std::uint16_t tile : destination_tiles) {
        require_tile(tile, memory.size(), "destination");
    }
    const std::uint16_t source = transfer.source;
    std::uint32_t candidate = not_before;
    std::optional<std::uint32_t> first_offset;
    for (;;) {
        auto offset =
            search == OffsetSearch::Validating
                ? builder.earliest_transfer_offset(source, partner_tiles, destination_tiles, plan, items, candidate)
                : builder.earliest_transfer_offset_deferred(source, partner_tiles, destination_tiles, plan, items,
                                                            candidate);
        if (!offset) {
            return tl::unexpected(wrap(offset.error()));
        }
        // An offset before the bound would let the search go round in
        // circles: the builder promises never to return one.
        VORN_CHECK(*offset >= candidate, fmt::format("builder offset {} precedes its bound {}", *offset, candidate));
        // `first_offset` keeps the builder's first answer, before any memory-driven shift, so the
        // placement can report both.
        if (!first_offset) {
            first_offset = *offset;
        }
        if (auto timed = builder.transfer_timing_at(source, destination_tiles, plan, *offset, items, timing); !timed) {
            return tl::unexpected(wrap(timed.error()));
        }
        VORN_CHECK(timing.receive_starts.size() == destination_tiles.size() &&
                       timing.receive_ends.size() == destination_tiles.size(),
                   "builder timing does not have one window per destination");
        std::uint32_t shift = 0;
        for (std::size_t i = 0; i < destination_tiles.size(); ++i) {
            const std::uint32_t start = timing.receive_starts[i];
            const auto conflict =
                memory[destination_tiles[i]].sends.conflict_end(destination_elements[i], start, timing.receive_ends[i]);
            if (conflict && *conflict > start) {
                shift = std::max(shift, *conflict - start);
            }
        }
        const auto conflict =
            memory[source].receives.conflict_end(transfer.source_elements, timing.send_start, timing.send_end);
        if (conflict && *conflict > timing.send_start) {
            shift = std::max(shift, *conflict - timing.send_start);
        }
        // With no hazard the round ends here. (When the builder moved the
        // candidate, asking it again from its own answer would only repeat
        // that answer: an offset it returns passes all its rules, and the
        // validating search finds that transfer staged.)
        if (shift == 0) {
            return MemorySafeOffset{*first_offset, *offset};
        }
        // Fails instead of wrapping when the shifted offset would exceed 32 bits.
        if (shift > std::numeric_limits<std::uint32_t>::max() - *offset) {
            return tl::unexpected(ExchangeLoweringError::overflow());
        }
        const std::uint32_t next = *offset + shift;
        if (next == candidate) {
            return MemorySafeOffset{*first_offset, *offset};
        }
        candidate = next;
    }
}

// Starts from a fresh schedule sized from the problem.
PhasePlacer::PhasePlacer(const PhaseInputs& inputs, OffsetSearch search)
    : PhasePlacer(inputs, search,
                  MaterializedSchedule::create(inputs.problem.tile_count(), inputs.problem.transfers())) {}

// Also accepts a caller-built schedule, which must still be empty and must match the problem's
// tile and transfer counts.
PhasePlacer::PhasePlacer(const PhaseInputs& inputs, OffsetSearch search, MaterializedSchedule start)
    : inputs_(inputs), search_(search), schedule_(std::move(start)), last_transfers_(inputs.problem.tile_count()) {
    const std::size_t tile_count = inputs.problem.tile_count();
    VORN_CHECK(inputs.receive.incoming_bases.size() == tile_count &&
                   inputs.receive.incoming_counts.size() == tile_count && schedule_.tile_marks.size() == tile_count,
               fmt::format("per-tile tables of a placement must have the schedule's {} entries", tile_count));
    VORN_CHECK(schedule_.order.empty() && schedule_.placements.size() == inputs.problem.transfer_count(),
               "a placement run starts from an empty schedule of its transfers");
}

// Consumes the placer; the horizon is the builder's event cycle count after the last append.
MaterializedSchedule PhasePlacer::finish() && {
    schedule_.horizon = schedule_.builder.event_cycles();
    schedule_.search = search_;
    return std::move(schedule_);
}

// Candidates are the source's send mark, the partner's send mark and each destination's receive
// mark; `detail::choose` decides between each pair. The predecessor is the last send position if
// the chosen tile sends in this transfer, and otherwise its last receive.
PhasePlacer::CriticalStart PhasePlacer::critical_start(const PendingTransfer& transfer,
                                                       std::span<const std::uint16_t> destination_tiles,
                                                       std::uint32_t not_before) const {
    // The involved tile chosen first (detail::choose), unless the caller's
    // ready cycle is later than its mark: then the source.
    const std::vector<TileMarks>& marks = schedule_.tile_marks;
    const std::uint16_t source = transfer.source;
    const std::optional<std::uint16_t> paired = transfer.paired_source;
    detail::MarkedTile chosen{source, marks[source].send_mark};
    StartConstraint chosen_constraint = StartConstraint::SourceSendMark;
    const auto consider = [&chosen, &chosen_constraint](detail::MarkedTile candidate, StartConstraint constraint) {
        if (detail::choose(candidate, chosen).first_wins) {
            chosen = candidate;
            chosen_constraint = constraint;
        }
    };
    if (paired) {
        consider({*paired, marks[*paired].send_mark}, StartConstraint::PartnerSendMark);
    }
    for (const std::uint16_t tile : destination_tiles) {
        consider({tile, marks[tile].receive_mark}, StartConstraint::DestinationReceiveMark);
    }
    // A ready cycle equal to the chosen mark does not win. A winning mark of 0 is reported as the
    // phase start.
    const bool ready_cycle_wins = not_before > chosen.mark;
    const std::uint16_t tile = ready_cycle_wins ? source : chosen.tile;
    const bool sends = tile == source || (paired && tile == *paired);
    const StartConstraint constraint = ready_cycle_wins   ? StartConstraint::Dependency
                                       : chosen.mark == 0 ? StartConstraint::PhaseStart
                                                          : chosen_constraint;
    return {tile, sends ? last_transfers_[tile].last_send : last_transfers_[tile].last_receive, constraint,
            ready_cycle_wins ? not_before : chosen.mark};
}

// Sends are recorded on the source and receives on each destination. These are the histories
// `memory_safe_transfer_offset` checks crosswise for later transfers.
void PhasePlacer::record_memory_windows(const PendingTransfer& transfer,
                                        std::span<const std::uint16_t> destination_tiles,
                                        std::span<const std::span<const ExchangeMemoryElement>> destination_elements,
                                        const PhaseTransferTiming& timing) {
    std::vector<TileMemorySchedule>& memory = schedule_.memory;
    memory[transfer.source].sends.record(transfer.source_elements, timing.send_start, timing.send_end);
    for (std::size_t i = 0; i < destination_tiles.size(); ++i) {
        memory[destination_tiles[i]].receives.record(destination_elements[i], timing.receive_starts[i],
                                                     timing.receive_ends[i]);
    }
}

// The send activity completes at `send_completion`. The partner is only busy, for the whole send
// window up to `send_end`. Each receive carries its own destination window and address.
void PhasePlacer::record_activities(std::uint32_t position, const PendingTransfer& transfer,
                                    std::span<const std::uint16_t> destination_tiles,
                                    const PhaseTransferTiming& timing) {
    std::vector<std::vector<ExchangeActivity>>& activities = schedule_.activities;
    const std::size_t k = destination_tiles.size();
    // The route builders accept only distinct destination tiles of the
    // topology, so the count fits 16 bits.
    const auto destination_count = static_cast<std::uint16_t>(k);
    const std::uint32_t source_address = transfer.source_addresses.front();
    const std::uint32_t words = transfer.words;
    const bool is_paired = transfer.width == ExchangeItemWidth::Paired64;
    activities[transfer.source].push_back(ExchangeActivity{position, timing.send_start, timing.send_completion,
                                                           timing.send_end, source_address, words, destination_count,
                                                           ExchangeActivityKind::Send, is_paired});
    if (transfer.paired_source) {
        activities[*transfer.paired_source].push_back(
            ExchangeActivity{position, timing.send_start, timing.send_end, timing.send_end, source_address, words,
                             destination_count, ExchangeActivityKind::PartnerBusy, is_paired});
    }
    for (std::size_t i = 0; i < k; ++i) {
        activities[destination_tiles[i]].push_back(ExchangeActivity{
            position, timing.receive_starts[i], timing.receive_completions[i], timing.receive_ends[i],
            transfer.destinations[i].address, words, destination_count, ExchangeActivityKind::Receive, is_paired});
    }
}

// The source's next send may start at `send_completion`, but the partner is held until `send_end`.
// Each destination is held until its own receive completion.
void PhasePlacer::advance_marks(std::uint32_t position, const PendingTransfer& transfer,
                                std::span<const std::uint16_t> destination_tiles, const PhaseTransferTiming& timing) {
    std::vector<TileMarks>& marks = schedule_.tile_marks;
    marks[transfer.source].send_mark = timing.send_completion;
    if (transfer.paired_source) {
        marks[*transfer.paired_source].send_mark = timing.send_end;
        last_transfers_[*transfer.paired_source].last_send = position;
    }
    for (std::size_t i = 0; i < destination_tiles.size(); ++i) {
        marks[destination_tiles[i]].receive_mark = timing.receive_completions[i];
    }
    last_transfers_[transfer.source].last_send = position;
    for (const std::uint16_t tile : destination_tiles) {
        last_transfers_[tile].last_receive = position;
    }
}

// Hints only, with no effect on results; positions past the end are ignored. The record stage
// touches both ends of the transfer record and the placement slot it will write. The other stage
// touches the transfer's vector contents.
void PhasePlacer::prefetch(std::uint32_t position, PrefetchStage stage) const noexcept {
    const std::span<const PendingTransfer> transfers = inputs_.problem.transfers();
    if (position >= transfers.size()) {
        return;
    }
    const PendingTransfer& transfer = transfers[position];
    if (stage == PrefetchStage::Record) {
        __builtin_prefetch(&transfer);
        __builtin_prefetch(reinterpret_cast<const char*>(&transfer) + sizeof(PendingTransfer) - 1);
        __builtin_prefetch(&schedule_.placements[position], 1);
        return;
    }
    __builtin_prefetch(transfer.destinations.data());
    __builtin_prefetch(transfer.source_addresses.data());
    __builtin_prefetch(transfer.source_elements.data());
}

// Places the transfer at `position` no earlier than `not_before` and returns its completion cycle.
// An error can return after the kept programs have already been dropped, but before the builder
// and the per-tile tables change.
tl::expected<std::uint32_t, ExchangeLoweringError> PhasePlacer::append(std::uint32_t position,
                                                                       std::uint32_t not_before) {
    const std::span<const PendingTransfer> transfers = inputs_.problem.transfers();
    const std::size_t tile_count = schedule_.tile_marks.size();
    VORN_CHECK(
        position < transfers.size(),
        fmt::format("transfer position {} is outside the {} transfers of the schedule", position, transfers.size()));
    // The builder is about to change.
    schedule_.programs.reset();
    const PendingTransfer& transfer = transfers[position];
    require_tile(transfer.source, tile_count, "source");
    if (transfer.paired_source) {
        require_tile(*transfer.paired_source, tile_count, "paired source");
    }
    std::vector<std::uint16_t>& destination_tiles = scratch_.destination_tiles;
    destination_tiles.clear();
    for (const PendingDestination& destination : transfer.destinations) {
        require_tile(destination.tile, tile_count, "destination");
        destination_tiles.push_back(destination.tile);
    }

    // Reads marks only, so computing it before payload validation changes nothing on an error
    // return.
    const CriticalStart critical = critical_start(transfer, destination_tiles, not_before);
    if (const std::optional<ExchangeLoweringError> error = payload_error(transfer)) {
        return tl::unexpected(*error);
    }
    const std::uint32_t items = transfer.item_count();
    auto route = route_transfer(inputs_.topology, inputs_.receive, transfer, destination_tiles, items);
    if (!route) {
        return tl::unexpected(route.error());
    }
    if (auto patched = patch_addresses(*route, transfer); !patched) {
        return tl::unexpected(patched.error());
    }
    // The plan refers to the route's exchange, which stays in place until
    // the end.
    auto plan = MulticastPlan::prepare(route->exchange);
    if (!plan) {
        return tl::unexpected(wrap(plan.error()));
    }
    // The spans point into scratch storage owned by the placer and are valid only until the next
    // `append`.
    destination_element_spans(transfer, scratch_.element_pool, scratch_.element_ends, scratch_.element_spans);
    const std::span<const std::span<const ExchangeMemoryElement>> elements = scratch_.element_spans;
    // The histories the placement records into at the end are not the ones
    // the offset search reads (a send records where receives are checked,
    // and the other way round): asking for them now lets them arrive during
    // the search.
    schedule_.memory[transfer.source].sends.prefetch(transfer.source_elements);
    for (std::size_t i = 0; i < destination_tiles.size(); ++i) {
        schedule_.memory[destination_tiles[i]].receives.prefetch(elements[i]);
    }
    PhaseTransferTiming& timing = scratch_.timing;
    auto offset = memory_safe_transfer_offset(schedule_.builder, schedule_.memory, transfer, route->partner_tiles,
                                              destination_tiles, elements, *plan, items, not_before, search_, timing);
    if (!offset) {
        return tl::unexpected(offset.error());
    }

    // The search's last round timed the transfer at this offset, and the
    // builder has not changed since: the commit takes that timing.
    if (auto appended = schedule_.builder.append_timed_transfer(route->partner_tiles); !appended) {
        return tl::unexpected(wrap(appended.error()));
    }
    const std::size_t k = destination_tiles.size();
    VORN_CHECK(
        timing.receive_starts.size() == k && timing.receive_completions.size() == k && timing.receive_ends.size() == k,
        "builder timing does not have one window per destination");
    // The returned value is the latest of the send completion and all receive completions.
    const std::uint32_t completion = transfer_completion(timing);
    record_memory_windows(transfer, destination_tiles, elements, timing);
    record_activities(position, transfer, destination_tiles, timing);
    advance_marks(position, transfer, destination_tiles, timing);
    // `order` records placement sequence, while `placements` is indexed by transfer position, so
    // the two can differ.
    schedule_.order.push_back(position);
    schedule_.placements[position] = TransferPlacement{
        .critical_predecessor = critical.predecessor,
        .start = timing.send_start,
        .completion = completion,
        .critical_tile = critical.tile,
        .constraint = critical.constraint,
        .constraint_cycle = critical.cycle,
        .not_before = not_before,
        .first_offset = offset->first_offset,
        .offset = offset->offset,
    };
    return completion;
}

}  // namespace vorn::codegen
