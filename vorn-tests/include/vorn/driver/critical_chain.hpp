#pragma once
// Why a scheduled phase is as long as it is.
//
// Two facts explain a horizon. The endpoint lower bound comes from one tile:
// the one with the most items to send or to receive, which no schedule can
// beat. The horizon itself comes from the critical chain: the transfer whose
// program ends last, the earlier transfer that held its start, the one that
// held that one's start, and so on back to the phase start.
//
// Placement keeps what held each start (TransferPlacement): the candidate
// that won its critical-tile choice (the ready cycle its dependencies gave
// it, a send or receive mark left on one of its tiles by the transfer placed
// there last, or nothing at the phase start), the cycle of that constraint
// and the offsets its search went through. The chain reads these facts and
// keeps only claims that hold. A mark is taken as the cause of a start when
// the transfer's activity on the marked tile starts at or after the mark
// from the builder's first offset on, and the mark lies later than where
// the ready cycle alone would have let that activity start. Otherwise the
// mark did not hold the start (the builder put the send into a free gap of
// the source's program before its last send, or the row's own lead-in
// already carried the activity past the mark), and the start is credited to
// the ready cycle: the dependency that completed last, or the phase start.
// So every step starts at or after the completion it names.
//
// A step's wait, from that completion to its start, splits into three:
// latency, the row's lead-in from its offset to the activity's start where
// the ready cycle allowed the offset to begin (the sender's delay that
// meets the farthest receiver's mux, or the receiver's controls before its
// pointer); alignment, the cycles by which the builder's first offset lies
// past the earliest offset the constraint allowed (to fit the transfer
// between controls and sends already in the tiles' programs, or to align
// its instructions); and the hazard shift, the cycles the memory-safe search
// added after the builder's first offset. A step's transfer cycles run from
// its start to the completion the next step names (to the horizon for the
// last step). They are negative when that completion, on another tile,
// came before this step's start: a transfer's rows are fixed relative to
// each other, so a send may complete before its receive starts elsewhere.
// Over the chain, transfer cycles and waits add up to the horizon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vorn/codegen/exchange/activity.hpp"
#include "vorn/codegen/exchange/physical_phase.hpp"
#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/driver/failure.hpp"

namespace vorn::driver {

// What held a chain step's start.
enum class StartCause : std::uint8_t {
    PhaseStart,   // nothing before it: the offset search started at cycle 0
    Dependency,   // the latest completion of the transfers it depends on
    SendMark,     // the last send (or paired partner's send) on its tile
    ReceiveMark,  // the last receive on its tile
};

// "phaseStart", "dependency", "sendMark", "receiveMark".
std::string_view start_cause_name(StartCause cause) noexcept;

struct ChainStep {
    std::uint32_t transfer = 0;
    std::uint16_t tile = 0;                                                        // where its start was held
    codegen::ExchangeActivityKind activity = codegen::ExchangeActivityKind::Send;  // its role there
    std::uint32_t start = 0;                                                       // of that activity
    std::uint32_t completion = 0;                                                  // the transfer's completion
    std::uint32_t end = 0;  // the latest end of the transfer's activities
    StartCause cause = StartCause::PhaseStart;
    std::optional<std::uint32_t> after;  // the transfer whose completion held the start
    std::uint32_t after_cycle = 0;       // that completion; 0 at the phase start
    std::uint32_t latency_cycles = 0;
    std::uint32_t alignment_cycles = 0;
    std::uint32_t hazard_shift_cycles = 0;
    // From `start` to the next step's after_cycle (the horizon for the last
    // step); negative when that lies before `start`.
    std::int64_t transfer_cycles = 0;

    friend bool operator==(const ChainStep&, const ChainStep&) = default;
};

// The tile whose endpoint work sets the lower bound: the largest of its
// items to send (as source or paired partner) and to receive. The smallest
// such tile; none without transfers.
struct LowerBoundTile {
    std::optional<std::uint16_t> tile;
    std::uint64_t send_items = 0;
    std::uint64_t receive_items = 0;
    std::uint32_t cycles = 0;  // the phase's endpoint lower bound

    friend bool operator==(const LowerBoundTile&, const LowerBoundTile&) = default;
};

// One activity of the phase: a transfer's role on a tile.
struct ActivityKey {
    std::uint16_t tile = 0;
    std::uint32_t transfer = 0;
    codegen::ExchangeActivityKind kind = codegen::ExchangeActivityKind::Send;

    friend auto operator<=>(const ActivityKey&, const ActivityKey&) = default;
};

struct ChainTotals {
    std::uint64_t steps = 0;
    std::int64_t transfer_cycles = 0;
    std::uint64_t wait_cycles = 0;  // latency + alignment + hazard shift
    std::uint64_t latency_cycles = 0;
    std::uint64_t alignment_cycles = 0;
    std::uint64_t hazard_shift_cycles = 0;
};

struct PhaseExplanation {
    codegen::ExchangePhaseId phase = 0;
    std::uint32_t horizon_cycles = 0;
    LowerBoundTile lower_bound;
    // From the phase start to the step that ends at the horizon; empty for a
    // phase without transfers.
    std::vector<ChainStep> chain;
    // The activity of the last step that ends at the horizon.
    std::optional<ActivityKey> final_activity;
    // The activities that lie on the chain: each step's activity on its
    // tile, the predecessor's activity whose completion it names, and the
    // activity that ends at the horizon. Ascending, without duplicates.
    std::vector<ActivityKey> critical;

    ChainTotals totals() const;
    bool is_critical(const ActivityKey& key) const;
};

// The explanation of a phase scheduled from `scheduled` (the problem as the
// scheduler saw it) on `tile_count` tiles. Fails only with the error of
// converting the problem again, which the scheduler already did once.
tl::expected<PhaseExplanation, Failure> explain_phase(std::uint16_t tile_count,
                                                      const codegen::ExchangeScheduleProblem& scheduled,
                                                      const codegen::PhysicalExchangePhase& phase);

// The --explain lines of a phase, without line feeds:
// "phase={p} explain=lowerBound tile={t|none} sendItems={n} receiveItems={n} endpointLowerBoundCycles={n}",
// one "phase={p} explain=chainStep step={k} ..." per step from the phase
// start, and "phase={p} explain=chain steps={n} horizonCycles={n}
// transferCycles={n} waitCycles={n} latencyCycles={n} alignmentCycles={n}
// hazardShiftCycles={n}".
std::vector<std::string> explanation_lines(const PhaseExplanation& explanation);

}  // namespace vorn::driver
