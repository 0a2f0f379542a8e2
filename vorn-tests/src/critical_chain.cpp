/*
 * Reconstructs the critical chain of one scheduled exchange phase and checks the scheduler's
 * endpoint lower bound along the way. ActivityIndex groups the phase's per-tile activities by
 * transfer. ChainReader turns one transfer's placement facts into a HeldStart: the step, what held
 * its start (a send or receive mark, a dependency's completion, or the phase start) and the
 * predecessor's activity that handed over. explain_phase starts from the transfer whose activity
 * ends at the horizon and follows each step's predecessor back until a step has none, then
 * reverses the chain. Any fact that contradicts the placement aborts through broken.
 */
#include "vorn/driver/critical_chain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn/codegen/exchange/pending.hpp"
#include "vorn/codegen/exchange/problem.hpp"

namespace vorn::driver {
namespace {

using codegen::ExchangeActivity;
using codegen::ExchangeActivityKind;
using codegen::StartConstraint;
using codegen::TransferPlacement;

// The chain is read from a phase the validation accepted; a fact that
// contradicts how placement records it is a broken program, not an input.
[[noreturn]] void broken(std::string_view what) {
    // Prints the fact and aborts, so it never returns; functions that fall through to it, such as
    // find and handing_over, need no trailing return.
    std::fprintf(stderr, "vorn-tests: internal invariant violated: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// One activity of the phase with its tile.
struct Located {
    // Index into phase.activities, narrowed to 16 bits.
    std::uint16_t tile = 0;
    // Points into phase.activities, so it is valid only while that phase lives and is not changed.
    const ExchangeActivity* activity = nullptr;
};

// Every transfer's activities: transfer t owns located[offsets[t] .. offsets[t + 1]).
class ActivityIndex {
public:
    // A counting sort in three passes: count each transfer's activities into offsets_[t + 1], turn
    // the counts into prefix sums, then scatter. For example, with 3 transfers, two activities of
    // transfer 0 and one of transfer 2, the counts [0, 2, 0, 1] become offsets [0, 2, 2, 3], and
    // transfer 1 gets an empty range. Within one transfer, activities keep tile order and then
    // list order.
    ActivityIndex(const codegen::PhysicalExchangePhase& phase, std::size_t transfers) : offsets_(transfers + 1, 0) {
        for (const auto& list : phase.activities) {
            for (const ExchangeActivity& activity : list) {
                // Checked before counting, so that offsets_[activity.transfer + 1] stays inside
                // the vector.
                if (activity.transfer >= transfers) {
                    broken(
                        fmt::format("activity of transfer {} beyond the {} transfers", activity.transfer, transfers));
                }
                ++offsets_[activity.transfer + 1];
            }
        }
        for (std::size_t t = 0; t < transfers; ++t) {
            offsets_[t + 1] += offsets_[t];
        }
        located_.resize(offsets_.back());
        // One write cursor per transfer, starting at the first slot of its range; after the
        // scatter each cursor has reached offsets_[t + 1].
        std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
        for (std::size_t tile = 0; tile < phase.activities.size(); ++tile) {
            for (const ExchangeActivity& activity : phase.activities[tile]) {
                located_[next[activity.transfer]++] = Located{static_cast<std::uint16_t>(tile), &activity};
            }
        }
    }

    // Not bounds-checked: transfer must be below the count given to the constructor.
    std::span<const Located> of(std::uint32_t transfer) const {
        return std::span<const Located>(located_).subspan(offsets_[transfer],
                                                          offsets_[transfer + 1] - offsets_[transfer]);
    }

    // Returns the first activity of the transfer that matches both tile and kind, in index order;
    // if there is none, the program aborts.
    const Located& find(std::uint32_t transfer, std::uint16_t tile, ExchangeActivityKind kind) const {
        for (const Located& located : of(transfer)) {
            if (located.tile == tile && located.activity->kind == kind) {
                return located;
            }
        }
        broken(fmt::format("transfer {} has no {} on tile {}", transfer, codegen::debug_name(kind), tile));
    }

    // The activity where the transfer reaches its completion: the first with
    // the largest completion.
    const Located& completing(std::uint32_t transfer) const {
        const auto list = of(transfer);
        if (list.empty()) {
            broken(fmt::format("transfer {} has no activity", transfer));
        }
        // With a strict less-than comparison, std::max_element keeps the earliest of equal maxima,
        // which means the lowest tile.
        return *std::max_element(list.begin(), list.end(), [](const Located& a, const Located& b) {
            return a.activity->completion < b.activity->completion;
        });
    }

    // The latest end over all of the transfer's activities on any tile, or 0 when it has none.
    std::uint32_t last_end(std::uint32_t transfer) const {
        std::uint32_t end = 0;
        for (const Located& located : of(transfer)) {
            end = std::max(end, located.activity->end);
        }
        return end;
    }

private:
    std::vector<std::size_t> offsets_;
    std::vector<Located> located_;
};

ActivityKey key_of(std::uint32_t transfer, const Located& located) {
    return ActivityKey{located.tile, transfer, located.activity->kind};
}

// Adds each transfer's item count to its source tile, to its paired source tile if it has one, and
// to every destination tile. The bound is the largest max(send, receive) over the tiles, and the
// first tile reaching it wins because the comparison is strict. For example, tile 0 sends 5 and
// receives 3, and tile 1 sends 2 and receives 7: work is 5 and 7, so the bound is tile 1 with 7
// cycles. When every tile has zero work, bound stays default-built with 0 cycles.
LowerBoundTile lower_bound_tile(std::span<const codegen::PendingTransfer> transfers, std::uint16_t tile_count,
                                std::uint32_t reported) {
    std::vector<std::uint64_t> send(tile_count, 0);
    std::vector<std::uint64_t> receive(tile_count, 0);
    // Checks every tile index before it is used to index send or receive.
    const auto tile_of = [&](std::uint16_t tile) {
        if (tile >= tile_count) {
            broken(fmt::format("tile {} of a scheduled transfer is outside the {} tiles", tile, tile_count));
        }
        return tile;
    };
    for (const codegen::PendingTransfer& transfer : transfers) {
        const std::uint64_t items = transfer.item_count();
        send[tile_of(transfer.source)] += items;
        if (transfer.paired_source) {
            send[tile_of(*transfer.paired_source)] += items;
        }
        for (const codegen::PendingDestination& destination : transfer.destinations) {
            receive[tile_of(destination.tile)] += items;
        }
    }
    LowerBoundTile bound;
    std::uint64_t largest = 0;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        const std::uint64_t work = std::max(send[tile], receive[tile]);
        if (work > largest) {
            largest = work;
            bound = LowerBoundTile{tile, send[tile], receive[tile], 0};
        }
    }
    // The 64-bit sum is clamped to the 32-bit range and must then equal the scheduler's figure
    // exactly.
    bound.cycles =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, std::numeric_limits<std::uint32_t>::max()));
    if (bound.cycles != reported) {
        broken(fmt::format("endpoint work gives a lower bound of {} cycles, the scheduler reported {}", bound.cycles,
                           reported));
    }
    return bound;
}

// What one placement's facts say held the start: the step without its
// transfer cycles, and the predecessor's activity whose completion it names.
struct HeldStart {
    // transfer_cycles is left unset here; explain_phase fills it in, because it depends on the
    // step that follows.
    ChainStep step;
    std::optional<Located> handed_over;  // the predecessor's activity
};

class ChainReader {
public:
    // Builds the activity index eagerly; the dependency problem is left for latest_dependency to
    // build when it is first needed.
    ChainReader(std::uint16_t tile_count, std::span<const codegen::PendingTransfer> transfers,
                const codegen::PhysicalExchangePhase& phase)
        : tile_count_(tile_count), transfers_(transfers), phase_(phase), index_(phase, transfers.size()) {}

    const ActivityIndex& index() const { return index_; }

    // Aborts when the transfer is past the placement list or has no placement.
    const TransferPlacement& placement(std::uint32_t transfer) const {
        if (transfer >= phase_.placements.size() || !phase_.placements[transfer]) {
            broken(fmt::format("scheduled transfer {} has no placement", transfer));
        }
        return *phase_.placements[transfer];
    }

    // In the mark case, lead is the gap from the offset to the activity on the critical tile, and
    // first_start is where the first offset tried would have put that activity. The mark held the
    // start only if first_start lies at or past the mark cycle while the ready cycle plus lead
    // lies at or before it. For example, with not_before 10, first_offset 15, lead 2 and mark 16:
    // first_start is 17 ≥ 16 and 12 ≤ 16, so the mark decided it, with 1 alignment cycle.
    // Otherwise the ready cycle decided it.
    HeldStart held_start(std::uint32_t transfer) {
        const TransferPlacement& placed = placement(transfer);
        // Enforces not_before ≤ first_offset ≤ offset; the unsigned differences below, for
        // alignment and hazard shift, rely on it.
        if (placed.offset < placed.first_offset || placed.first_offset < placed.not_before) {
            broken(fmt::format("transfer {} offsets {} then {} from ready cycle {}", transfer, placed.first_offset,
                               placed.offset, placed.not_before));
        }
        const auto mark = mark_role(placed.constraint);
        if (mark) {
            const Located& on_tile = index_.find(transfer, placed.critical_tile, mark->second);
            const std::uint64_t lead = lead_in(transfer, placed, on_tile);
            const std::uint64_t first_start = placed.first_offset + lead;
            const std::uint64_t mark_cycle = placed.constraint_cycle;
            if (first_start >= mark_cycle && placed.not_before + lead <= mark_cycle) {
                if (!placed.critical_predecessor) {
                    broken(fmt::format("transfer {} waited for a mark without a predecessor", transfer));
                }
                const std::uint32_t before = *placed.critical_predecessor;
                // In the mark case the step is held after the predecessor at the mark cycle, and
                // the whole gap from the mark to the first start counts as alignment, none as
                // latency.
                HeldStart held{step_on(transfer, placed, on_tile, mark->first), std::nullopt};
                held.step.after = before;
                held.step.after_cycle = placed.constraint_cycle;
                held.step.latency_cycles = 0;
                held.step.alignment_cycles = static_cast<std::uint32_t>(first_start - mark_cycle);
                // The predecessor's activity on the same tile and side that completes exactly at
                // the mark.
                held.handed_over = handing_over(before, on_tile.tile, mark->second, placed.constraint_cycle);
                return held;
            }
        }
        // The ready cycle held it: the offset search started there.
        const Located& send = index_.find(transfer, transfers_[transfer].source, ExchangeActivityKind::Send);
        // In the ready-cycle case, the lead is measured on the send activity of the transfer's
        // source tile.
        const std::uint32_t lead = lead_in(transfer, placed, send);
        HeldStart held{step_on(transfer, placed, send, StartCause::PhaseStart), std::nullopt};
        held.step.latency_cycles = lead;
        // Cannot wrap because of the check on the offsets above.
        held.step.alignment_cycles = placed.first_offset - placed.not_before;
        // A ready cycle of 0 leaves the cause as PhaseStart with no predecessor, which ends the
        // walk. Any later ready cycle belongs to a dependency that completed at it. Its completing
        // activity may be on a different tile from this step.
        if (placed.not_before > 0) {
            const std::uint32_t before = latest_dependency(transfer, placed.not_before);
            held.step.cause = StartCause::Dependency;
            held.step.after = before;
            held.step.after_cycle = placed.not_before;
            held.handed_over = index_.completing(before);
        }
        return held;
    }

private:
    // The cause and the role on the critical tile of a mark constraint.
    static std::optional<std::pair<StartCause, ExchangeActivityKind>> mark_role(StartConstraint constraint) {
        switch (constraint) {
        case StartConstraint::SourceSendMark:
            return std::pair{StartCause::SendMark, ExchangeActivityKind::Send};
        case StartConstraint::PartnerSendMark:
            return std::pair{StartCause::SendMark, ExchangeActivityKind::PartnerBusy};
        case StartConstraint::DestinationReceiveMark:
            return std::pair{StartCause::ReceiveMark, ExchangeActivityKind::Receive};
        case StartConstraint::PhaseStart:
        case StartConstraint::Dependency:
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Cycles from the transfer's offset to its activity's start.
    static std::uint32_t lead_in(std::uint32_t transfer, const TransferPlacement& placed, const Located& located) {
        // Aborts before the unsigned subtraction could wrap.
        if (located.activity->start < placed.offset) {
            broken(fmt::format("transfer {} starts at {} before its offset {}", transfer, located.activity->start,
                               placed.offset));
        }
        return located.activity->start - placed.offset;
    }

    // Fills the fields that both cases share. completion comes from the placement, not from the
    // activity, and end is the latest end over the transfer's activities on any tile. The after
    // fields keep their defaults, so a phase-start step has no predecessor.
    ChainStep step_on(std::uint32_t transfer, const TransferPlacement& placed, const Located& located,
                      StartCause cause) const {
        ChainStep step;
        step.transfer = transfer;
        step.tile = located.tile;
        step.activity = located.activity->kind;
        step.start = located.activity->start;
        step.completion = placed.completion;
        step.end = index_.last_end(transfer);
        step.cause = cause;
        step.hazard_shift_cycles = placed.offset - placed.first_offset;
        return step;
    }

    // The predecessor's activity on the marked tile: the send side (a send
    // or a partner's borrowed transmitter) for a send mark, the receive for
    // a receive mark, completing exactly at the mark.
    Located handing_over(std::uint32_t before, std::uint16_t tile, ExchangeActivityKind role,
                         std::uint32_t mark) const {
        // Send and PartnerBusy both count as the sending side, so any kind other than Receive
        // matches a send mark.
        const bool sending = role != ExchangeActivityKind::Receive;
        for (const Located& located : index_.of(before)) {
            const bool located_sends = located.activity->kind != ExchangeActivityKind::Receive;
            if (located.tile == tile && located_sends == sending && located.activity->completion == mark) {
                return located;
            }
        }
        broken(fmt::format("transfer {} left no mark at cycle {} on tile {}", before, mark, tile));
    }

    // The dependency of `transfer` that completed at its ready cycle (the
    // smallest position when several did).
    std::uint32_t latest_dependency(std::uint32_t transfer, std::uint32_t ready_cycle) {
        // Built at most once per reader, on the first dependency lookup; held_start is non-const
        // for this reason.
        if (!dependencies_) {
            dependencies_.emplace(codegen::SchedulingProblem::create(transfers_, tile_count_));
        }
        // Takes the first predecessor, in the order predecessors() yields them, whose placement
        // completes at the ready cycle.
        for (const std::uint32_t before : dependencies_->predecessors(transfer)) {
            if (placement(before).completion == ready_cycle) {
                return before;
            }
        }
        broken(fmt::format("no dependency of transfer {} completes at its ready cycle {}", transfer, ready_cycle));
    }

    // Kept so that the dependency problem can be built lazily.
    std::uint16_t tile_count_;
    std::span<const codegen::PendingTransfer> transfers_;
    const codegen::PhysicalExchangePhase& phase_;
    ActivityIndex index_;
    std::optional<codegen::SchedulingProblem> dependencies_;  // built when a dependency is met
};

// The transfer whose program ends at the horizon: the one with the latest
// completion among those with an activity ending there, the smallest
// position on a tie; with that activity.
std::optional<std::pair<std::uint32_t, ActivityKey>> last_transfer(const codegen::PhysicalExchangePhase& phase,
                                                                   const ChainReader& reader) {
    // One pass does two things: it tracks the latest end of all activities, and among the
    // activities ending exactly at the horizon it picks the winner. Because the latest end must
    // equal the horizon, the result is empty only when the phase has no activity at all.
    std::optional<std::pair<std::uint32_t, ActivityKey>> last;
    std::uint32_t last_completion = 0;
    std::uint32_t latest_end = 0;
    for (std::size_t tile = 0; tile < phase.activities.size(); ++tile) {
        for (const ExchangeActivity& activity : phase.activities[tile]) {
            latest_end = std::max(latest_end, activity.end);
            if (activity.end != phase.horizon_cycles) {
                continue;
            }
            const std::uint32_t completion = reader.placement(activity.transfer).completion;
            // A later completion wins. On equal completion the smaller transfer wins. The same
            // transfer seen on a later tile does not replace the one already kept.
            if (!last || completion > last_completion ||
                (completion == last_completion && activity.transfer < last->first)) {
                last = std::pair{activity.transfer,
                                 ActivityKey{static_cast<std::uint16_t>(tile), activity.transfer, activity.kind}};
                last_completion = completion;
            }
        }
    }
    if (latest_end != phase.horizon_cycles) {
        broken(fmt::format("phase {} horizon {} is not the latest activity end {}", phase.phase, phase.horizon_cycles,
                           latest_end));
    }
    return last;
}

// "none" when the step has no predecessor.
std::string after_text(const std::optional<std::uint32_t>& after) {
    return after ? std::to_string(*after) : std::string("none");
}

}  // namespace

// "?" for a value outside the listed cases.
std::string_view start_cause_name(StartCause cause) noexcept {
    switch (cause) {
    case StartCause::PhaseStart:
        return "phaseStart";
    case StartCause::Dependency:
        return "dependency";
    case StartCause::SendMark:
        return "sendMark";
    case StartCause::ReceiveMark:
        return "receiveMark";
    }
    return "?";
}

// wait_cycles is the sum of the latency, alignment and hazard-shift totals; transfer_cycles is
// summed signed.
ChainTotals PhaseExplanation::totals() const {
    ChainTotals totals;
    totals.steps = chain.size();
    for (const ChainStep& step : chain) {
        totals.transfer_cycles += step.transfer_cycles;
        totals.latency_cycles += step.latency_cycles;
        totals.alignment_cycles += step.alignment_cycles;
        totals.hazard_shift_cycles += step.hazard_shift_cycles;
    }
    totals.wait_cycles = totals.latency_cycles + totals.alignment_cycles + totals.hazard_shift_cycles;
    return totals;
}

// Valid only because explain_phase leaves critical sorted and free of duplicates.
bool PhaseExplanation::is_critical(const ActivityKey& key) const {
    return std::binary_search(critical.begin(), critical.end(), key);
}

// A failure to rebuild the pending transfers is returned as a Failure; broken facts abort instead.
// The lower bound is checked even when there is no chain. A phase without activities returns an
// empty chain and an empty critical set.
tl::expected<PhaseExplanation, Failure> explain_phase(std::uint16_t tile_count,
                                                      const codegen::ExchangeScheduleProblem& scheduled,
                                                      const codegen::PhysicalExchangePhase& phase) {
    auto transfers = codegen::pending_from_problem(scheduled, tile_count);
    if (!transfers) {
        return tl::make_unexpected(Failure(transfers.error().to_string()));
    }
    PhaseExplanation explanation;
    explanation.phase = phase.phase;
    explanation.horizon_cycles = phase.horizon_cycles;
    explanation.lower_bound = lower_bound_tile(*transfers, tile_count, phase.endpoint_lower_bound_cycles);

    ChainReader reader(tile_count, *transfers, phase);
    const auto last = last_transfer(phase, reader);
    if (!last) {
        return explanation;
    }
    explanation.final_activity = last->second;
    explanation.critical.push_back(last->second);
    // The transfer whose start is explained next; it becomes empty when a step has no predecessor.
    std::optional<std::uint32_t> at = last->first;

    // Walked from the horizon back; every predecessor was placed before the
    // transfer it held, so the walk ends within as many steps as there are
    // transfers.
    std::uint32_t next_after = phase.horizon_cycles;
    while (at) {
        // Each pass adds one step, so more steps than transfers means the predecessors loop.
        if (explanation.chain.size() >= transfers->size()) {
            broken(fmt::format("the critical chain of phase {} does not end", phase.phase));
        }
        HeldStart held = reader.held_start(*at);
        // The cycles from this step's start to the cycle at which the later step was held, or to
        // the horizon for the last step. For example, with horizon 100 and start 80 this gives 20;
        // if that step was held at 75 and its predecessor starts at 60, the predecessor gets 15.
        // The 64-bit signed arithmetic makes a start past that cycle negative rather than
        // wrapping.
        held.step.transfer_cycles = std::int64_t{next_after} - std::int64_t{held.step.start};
        // Both the step's own activity and the predecessor's handed-over activity are marked
        // critical; duplicates are removed after the walk.
        explanation.critical.push_back(ActivityKey{held.step.tile, held.step.transfer, held.step.activity});
        if (held.handed_over) {
            explanation.critical.push_back(key_of(*held.step.after, *held.handed_over));
        }
        // Read from this step before it is moved into the chain.
        next_after = held.step.after_cycle;
        at = held.step.after;
        explanation.chain.push_back(held.step);
    }
    // The chain was built from the horizon back; reversing it makes step 1 the earliest.
    std::reverse(explanation.chain.begin(), explanation.chain.end());
    // Sorting and deduplicating here is what lets is_critical use binary search.
    std::sort(explanation.critical.begin(), explanation.critical.end());
    explanation.critical.erase(std::unique(explanation.critical.begin(), explanation.critical.end()),
                               explanation.critical.end());
    return explanation;
}

// One lowerBound line, one chainStep line for each step numbered from 1 in chain order, and one
// chain line of totals, all as key=value text.
std::vector<std::string> explanation_lines(const PhaseExplanation& explanation) {
    std::vector<std::string> lines;
    const LowerBoundTile& bound = explanation.lower_bound;
    lines.push_back(
        fmt::format("phase={} explain=lowerBound tile={} sendItems={} receiveItems={} endpointLowerBoundCycles={}",
                    explanation.phase, bound.tile ? std::to_string(*bound.tile) : std::string("none"), bound.send_items,
                    bound.receive_items, bound.cycles));
    for (std::size_t k = 0; k < explanation.chain.size(); ++k) {
        const ChainStep& step = explanation.chain[k];
        lines.push_back(fmt::format(
            "phase={} explain=chainStep step={} transfer={} tile={} activity={} start={} completion={} end={} "
            "decidedBy={} after={} afterCycle={} latencyCycles={} alignmentCycles={} hazardShiftCycles={} "
            "transferCycles={}",
            explanation.phase, k + 1, step.transfer, step.tile, codegen::debug_name(step.activity), step.start,
            step.completion, step.end, start_cause_name(step.cause), after_text(step.after), step.after_cycle,
            step.latency_cycles, step.alignment_cycles, step.hazard_shift_cycles, step.transfer_cycles));
    }
    const ChainTotals totals = explanation.totals();
    lines.push_back(
        fmt::format("phase={} explain=chain steps={} horizonCycles={} transferCycles={} waitCycles={} latencyCycles={} "
                    "alignmentCycles={} hazardShiftCycles={}",
                    explanation.phase, totals.steps, explanation.horizon_cycles, totals.transfer_cycles,
                    totals.wait_cycles, totals.latency_cycles, totals.alignment_cycles, totals.hazard_shift_cycles));
    return lines;
}

}  // namespace vorn::driver
