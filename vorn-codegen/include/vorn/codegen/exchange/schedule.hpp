#pragma once
// The schedule of one exchange phase under construction, and the placement
// run that builds it.
//
// A placement run (PhasePlacer) reads fixed inputs (PhaseInputs: the machine
// section, the scheduling problem, the receive configuration) and grows one
// MaterializedSchedule by placing one transfer at a time, in an order its
// caller chooses (the greedy queue, a candidate order, a recipe's order).
// Placing a transfer, PhasePlacer::append, goes through these steps:
//
//   critical_start       which involved tile, and which earlier transfer on
//                        it, decided the start (the critical predecessor)
//   payload_error        payload, loopback and paired-parity guards
//   route_transfer       paired multicast, point-to-point or ordinary
//                        multicast, and its instruction rows
//   patch_addresses      source and receive addresses into the rows
//   memory_safe_transfer_offset
//                        the earliest offset the phase program builder
//                        accepts with no memory element of an involved tile
//                        read and written in overlapping windows
//   append_timed_transfer, record_memory_windows, record_activities,
//   advance_marks        commit: the builder's tiles, histories, per-tile
//                        activities, tile marks and the last-transfers table
//
// A placer (its schedule and its last-transfers table) that saw an error is
// left partly changed and must be discarded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "vorn/codegen/exchange/activity.hpp"
#include "vorn/codegen/exchange/hazards.hpp"
#include "vorn/codegen/exchange/lowering_error.hpp"
#include "vorn/codegen/exchange/memory_element.hpp"
#include "vorn/codegen/exchange/pending.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/exchange/builder.hpp"
#include "vorn/exchange/error.hpp"
#include "vorn/exchange/row_timing.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/exchange/words.hpp"

namespace vorn::codegen {

// What every placement of one phase reads; fixed for the run and borrowed:
// all three must outlive every placer and materialisation given them.
struct PhaseInputs {
    const vorn::exchange::Topology& topology;  // the machine section
    const SchedulingProblem& problem;          // transfers, dependencies, tile count
    const ReceiveConfiguration& receive;       // incoming counts and bases, per tile
};

// Which of the phase program builder's offset searches a placement run uses.
enum class OffsetSearch : std::uint8_t {
    // By the placement rules alone (earliest_transfer_offset_deferred): the
    // cheaper search; a program it builds may still fail to encode when the
    // phase is finished ("SENDPICP instruction alignment").
    Deferred,
    // Also encoding every tile it changes (earliest_transfer_offset), so
    // that every offset it returns encodes.
    Validating,
};

// The marks the last transfer using a tile left on it: its send completion
// (send end for the partner of a paired send) and its receive completion.
struct TileMarks {
    std::uint32_t send_mark = 0;
    std::uint32_t receive_mark = 0;

    friend constexpr bool operator==(const TileMarks&, const TileMarks&) noexcept = default;
};

// Per tile, the last transfer placed with the tile as its source or paired
// source, and the last one placed with the tile among its destinations. A
// placement run keeps one table beside its schedule.
struct TileLastTransfers {
    std::optional<std::uint32_t> last_send;
    std::optional<std::uint32_t> last_receive;

    friend constexpr bool operator==(const TileLastTransfers&, const TileLastTransfers&) noexcept = default;
};

// Pieces of the placement, exposed for their tests.
namespace detail {

// A tile that a transfer involves, with the mark that says when the tile is
// free for it: the send mark of the source and of the paired source, the
// receive mark of a destination.
struct MarkedTile {
    std::uint16_t tile = 0;
    std::uint32_t mark = 0;
};

// Why one involved tile rather than another is taken as the one that decided
// a transfer's start, by decreasing priority.
enum class CriticalReason : std::uint8_t {
    LaterMark,  // the tile whose mark is later
    LowerTile,  // on equal marks, the lower tile number
};

struct CriticalChoice {
    bool first_wins;        // `a` is the critical tile rather than `b`
    CriticalReason reason;  // the rule that decided
};

// Which of two involved tiles decides the transfer's start, and why. (When
// the caller's ready cycle is later than the winner's mark, the source tile
// decides instead; see PhasePlacer::critical_start.)
[[gnu::always_inline]] constexpr CriticalChoice choose(const MarkedTile& a, const MarkedTile& b) noexcept {
    if (a.mark != b.mark) {
        return {a.mark > b.mark, CriticalReason::LaterMark};
    }
    return {a.tile < b.tile, CriticalReason::LowerTile};
}

}  // namespace detail

// The encoding-work budget of the builder of a phase: with s_t the
// transfers sourced on tile t and r_t the destination entries naming t (paired
// sources not counted), n = sum over tiles of (s_t + r_t)(s_t + 3 r_t + 1),
// saturating at 2^64 - 1; the budget is 4n (2^64 - 1 from n >= 2^62), but at
// least 2^29. Every tile named must be below tile_count (aborts otherwise).
std::uint64_t schedule_validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

inline constexpr std::uint64_t minimum_validation_budget = std::uint64_t{1} << 29U;

struct MaterializedSchedule {
    // The per-tile exchange programs being built, with the validation budget
    // of schedule_validation_budget.
    vorn::exchange::PhaseProgramBuilder builder;
    std::vector<TileMarks> tile_marks;                         // per tile
    std::vector<TileMemorySchedule> memory;                    // per tile: every recorded memory window
    std::vector<std::vector<ExchangeActivity>> activities;     // per tile, in placement order
    std::vector<std::uint32_t> order;                          // positions, in placement order
    std::vector<std::optional<TransferPlacement>> placements;  // per transfer; absent until placed
    // The phase length; 0 until PhasePlacer::finish sets it from
    // builder.event_cycles() after the last placement.
    std::uint32_t horizon = 0;
    // The builder's finished programs, kept by the materialisation that
    // finished it after the last placement, so that later steps need not
    // encode and check every tile again. PhasePlacer::append clears it.
    std::optional<vorn::exchange::PhasePrograms> programs;
    // The offset search that placed it (set by PhasePlacer::finish).
    OffsetSearch search = OffsetSearch::Deferred;

    // The finished programs: the kept ones (moved out), else builder.finish().
    tl::expected<vorn::exchange::PhasePrograms, vorn::exchange::ExchangeError> take_finished_programs();
    // Finishes the builder and keeps the programs; the error when it cannot
    // finish (nothing is kept then).
    tl::expected<void, vorn::exchange::ExchangeError> keep_finished_programs();

    // An empty schedule for the transfers (which it does not keep): marks 0,
    // no windows, activities or placements. Every tile the transfers name
    // must be below tile_count (aborts otherwise).
    static MaterializedSchedule create(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);
};

// One placement run: places the transfers of PhaseInputs one at a time into
// its own MaterializedSchedule, keeping beside it the last-transfers table
// the critical predecessors are read from.
class PhasePlacer {
public:
    // An empty schedule for the problem's transfers (MaterializedSchedule::
    // create) and an empty last-transfers table. The receive configuration
    // must have one entry per tile (aborts otherwise).
    PhasePlacer(const PhaseInputs& inputs, OffsetSearch search);
    // Places into `start` instead, which must hold no placement yet and have
    // the problem's sizes, but may hold recorded memory windows (the tests
    // set up hazards so).
    PhasePlacer(const PhaseInputs& inputs, OffsetSearch search, MaterializedSchedule start);

    // Places transfer `position` no earlier than `not_before` and returns its
    // completion: the largest of its send completion and its receive
    // completions.
    //
    // Errors: UnalignedPayload (no source elements or address, zero words,
    // odd Paired64 word count), Invariant "multicast loopback requires
    // separate source and destination memory elements", Exchange for any
    // failure of the topology, the rows, the address patches or the builder,
    // Overflow when the offset search passes 2^32 - 1. The caller must not
    // place a transfer twice and must place it after its predecessors;
    // neither is checked. A position or tile outside the schedule's sizes
    // aborts.
    tl::expected<std::uint32_t, ExchangeLoweringError> append(std::uint32_t position, std::uint32_t not_before);

    // A hint that transfer `position` is placed soon, in two stages a
    // placement apart: its record and placement slot, then its lists, whose
    // addresses are read from the record the first stage asked for. Changes
    // nothing.
    enum class PrefetchStage { Record, Lists };
    void prefetch(std::uint32_t position, PrefetchStage stage) const noexcept;

    const MaterializedSchedule& schedule() const noexcept { return schedule_; }
    std::span<const TileLastTransfers> last_transfers() const noexcept { return last_transfers_; }

    // The schedule with its horizon set from the builder's event cycles: the
    // result of a run whose every transfer is placed.
    MaterializedSchedule finish() &&;

private:
    // The tile whose mark (or the caller's ready cycle) decided the start of
    // a transfer, the transfer that left that mark, which candidate won and
    // its cycle (the ready cycle for Dependency, 0 for PhaseStart).
    struct CriticalStart {
        std::uint16_t tile = 0;
        std::optional<std::uint32_t> predecessor;
        StartConstraint constraint = StartConstraint::PhaseStart;
        std::uint32_t cycle = 0;
    };

    CriticalStart critical_start(const PendingTransfer& transfer, std::span<const std::uint16_t> destination_tiles,
                                 std::uint32_t not_before) const;
    void record_memory_windows(const PendingTransfer& transfer, std::span<const std::uint16_t> destination_tiles,
                               std::span<const std::span<const ExchangeMemoryElement>> destination_elements,
                               const vorn::exchange::PhaseTransferTiming& timing);
    void record_activities(std::uint32_t position, const PendingTransfer& transfer,
                           std::span<const std::uint16_t> destination_tiles,
                           const vorn::exchange::PhaseTransferTiming& timing);
    void advance_marks(std::uint32_t position, const PendingTransfer& transfer,
                       std::span<const std::uint16_t> destination_tiles,
                       const vorn::exchange::PhaseTransferTiming& timing);

    // Storage every placement of the run reuses; nothing in it carries over
    // from one placement to the next.
    struct Scratch {
        std::vector<std::uint16_t> destination_tiles;
        std::vector<ExchangeMemoryElement> element_pool;  // the elements of every destination span
        std::vector<std::size_t> element_ends;            // where each destination's elements end in the pool
        std::vector<std::span<const ExchangeMemoryElement>> element_spans;  // per destination, into the pool
        vorn::exchange::PhaseTransferTiming timing;
    };

    PhaseInputs inputs_;
    OffsetSearch search_;
    MaterializedSchedule schedule_;
    std::vector<TileLastTransfers> last_transfers_;
    Scratch scratch_;
};

// Where the memory-safe offset search of a transfer ended, and the
// builder's answer to its first round (before any memory-hazard shift).
struct MemorySafeOffset {
    std::uint32_t first_offset = 0;
    std::uint32_t offset = 0;

    friend constexpr bool operator==(const MemorySafeOffset&, const MemorySafeOffset&) noexcept = default;
};

// The earliest offset, not before `not_before`, at which the builder accepts
// the prepared transfer and neither a destination's write window meets a
// read window on its tile nor the source's read window meets a write window
// on the source tile. destination_elements[i] are the elements of
// destination i's span. Each round asks the builder for its earliest offset
// from the candidate (by `search`), reads the timing there, and moves the
// candidate past the latest conflicting window; it ends at the first round
// that meets no conflicting window (the builder, asked again from its own
// answer, would give that answer again). Overflow when the candidate passes
// 2^32 - 1. `timing` is storage for each round's timing; after a success it
// holds the timing at the offset found, and that timing is the builder's
// last, so append_timed_transfer commits the transfer there.
tl::expected<MemorySafeOffset, ExchangeLoweringError> memory_safe_transfer_offset(
    vorn::exchange::PhaseProgramBuilder& builder, std::span<const TileMemorySchedule> memory,
    const PendingTransfer& transfer, std::span<const std::uint16_t> partner_tiles,
    std::span<const std::uint16_t> destination_tiles,
    std::span<const std::span<const ExchangeMemoryElement>> destination_elements,
    const vorn::exchange::MulticastPlan& plan, std::uint32_t items, std::uint32_t not_before, OffsetSearch search,
    vorn::exchange::PhaseTransferTiming& timing);

}  // namespace vorn::codegen
