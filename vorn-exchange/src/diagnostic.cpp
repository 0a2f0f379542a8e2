/*
 * Decodes exchange program words into timed operations, renders them as text, and checks a tile's
 * encoded program against its phase schedule. decode_program walks the words from cycle 0 and
 * computes each instruction's cycle span and optional byte address. It passes each instruction to
 * a visitor, so diagnose_plan_program, decoded_plan_horizon and check share one walk and one set
 * of failure rules. check collects the incoming controls and send intervals the program produces.
 * It then requires the same total cycles, the same time-ordered incoming controls as the receive
 * events, and sends that fit the sender rows exactly. validate runs check with fresh scratch and
 * then decodes the program a second time for the caller. The debug_string, render and operator<<
 * output all comes from the same format_control and format_operation helpers.
 */
#include "vorn/exchange/diagnostic.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vorn/runtime/logging.hpp"

namespace vorn::exchange {
namespace {

// Wraps a named invariant as a schedule error in the unexpected state, so each check can return it
// directly.
tl::unexpected<ExchangeError> fail(InvariantName name) { return tl::unexpected(ExchangeError::schedule(name)); }

std::string_view stream_name(IncomingControlStream stream) noexcept {
    // Any stream value other than Xpic prints as "Pic".
    return stream == IncomingControlStream::Xpic ? "Xpic" : "Pic";
}

std::string_view encoding_name(SendEncoding encoding) noexcept {
    switch (encoding) {
    case SendEncoding::Explicit:
        return "Explicit";
    case SendEncoding::Offset:
        return "Offset";
    case SendEncoding::Pic:
        return "Pic";
    case SendEncoding::PicPair:
        return "PicPair";
    }
    // Reached only for a value outside the listed enumerators, for example one cast from an
    // integer.
    return "SendEncoding(?)";
}

// Writes through any output iterator, so a std::string back_inserter and a fmt::memory_buffer can
// share it; the doubled braces print literal braces.
template <typename Out>
void format_control(Out out, const IncomingControl& control) {
    fmt::format_to(out, "IncomingControl {{ stream: {}, value: {} }}", stream_name(control.stream), control.value);
}

template <typename Out>
void format_operation(Out out, const PlanOperation& operation) {
    // Dispatches on the variant's active alternative at compile time. The final else covers the
    // remaining alternative and prints its raw word.
    std::visit(
        [&](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, PlanOperation::Delay>) {
                fmt::format_to(out, "Delay");
            } else if constexpr (std::is_same_v<Op, PlanOperation::IncomingControl>) {
                fmt::format_to(out, "IncomingControl(");
                format_control(out, op.control);
                fmt::format_to(out, ")");
            } else if constexpr (std::is_same_v<Op, PlanOperation::Send>) {
                // Prints the encoding, word count and raw operand, then the send control as
                // Some/None, then the carried controls separated by commas.
                fmt::format_to(out, "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ",
                               encoding_name(op.encoding), op.words, op.raw_operand);
                if (op.send_control) {
                    fmt::format_to(out, "Some({})", *op.send_control);
                } else {
                    fmt::format_to(out, "None");
                }
                fmt::format_to(out, ", controls: [");
                for (std::size_t i = 0; i < op.controls.size(); ++i) {
                    if (i > 0) {
                        fmt::format_to(out, ", ");
                    }
                    format_control(out, op.controls[i]);
                }
                fmt::format_to(out, "] }}");
            } else if constexpr (std::is_same_v<Op, PlanOperation::Sync>) {
                fmt::format_to(out, "Sync({})", op.operand);
            } else if constexpr (std::is_same_v<Op, PlanOperation::Return>) {
                fmt::format_to(out, "Return");
            } else {
                fmt::format_to(out, "Unknown({})", op.word);
            }
        },
        operation.value);
}

IncomingControl xpic_control(std::uint32_t value) { return IncomingControl{IncomingControlStream::Xpic, value}; }
IncomingControl pic_control(std::uint32_t value) { return IncomingControl{IncomingControlStream::Pic, value}; }

// The incoming controls a send word (with, for a SENDPICP, the word after
// it) carries, in order; none for any other word. Returns how many.
std::size_t carried_controls(WordKind kind, Word word, Word second, IncomingControl (&controls)[2]) {
    // For a SENDPICP the Xpic value comes from the second word alone and the Pic value from both
    // words; Xpic is stored first, and callers keep that order.
    if (kind == WordKind::SendPicPair) {
        controls[0] = xpic_control(sendpicp_xpic_value(second));
        controls[1] = pic_control(sendpicp_pic_value(word, second));
        return 2;
    }
    if (kind == WordKind::SendPic) {
        // A single flag in the word decides which stream gets the one control value.
        controls[0] = send_pic_carries_pic(word) ? pic_control(send_pic_control_value(word))
                                                 : xpic_control(send_pic_control_value(word));
        return 1;
    }
    return 0;
}

// The send control field of a send word; none for a Pic-encoded SEND, which
// has no such field.
std::optional<std::uint8_t> send_control_of(WordKind kind, Word word) {
    if (kind == WordKind::SendPic) {
        return std::nullopt;
    }
    // Every other kind returns the field narrowed to 8 bits; callers only use it for send kinds.
    return static_cast<std::uint8_t>(send_control_field(word));
}

// The operation a word (and, for a SENDPICP, the word after it) encodes.
PlanOperation decode_operation(WordKind kind, Word word, Word second) {
    IncomingControl carried[2];
    // Computed for every kind before the switch; for non-send kinds the count is 0, so the send
    // lambda never sees stale entries.
    const std::size_t carried_count = carried_controls(kind, word, second, carried);
    // Every send encoding shares the send control and carried controls; only the count and operand
    // extractors differ per encoding, and Offset uses its own pair.
    const auto send = [&](SendEncoding encoding, std::uint32_t items, std::uint32_t raw_operand) {
        return PlanOperation{PlanOperation::Send{encoding, items, raw_operand, send_control_of(kind, word),
                                                 std::vector<IncomingControl>(carried, carried + carried_count)}};
    };
    switch (kind) {
    case WordKind::Return:
        return PlanOperation{PlanOperation::Return{}};
    case WordKind::Delay:
        return PlanOperation{PlanOperation::Delay{}};
    case WordKind::XpicControl:
        return PlanOperation{PlanOperation::IncomingControl{xpic_control(xpic_value(word))}};
    case WordKind::PicControl:
        return PlanOperation{PlanOperation::IncomingControl{pic_control(pic_value(word))}};
    case WordKind::SendPicPair:
        return send(SendEncoding::PicPair, send_count(word), send_source_operand(word));
    case WordKind::SendPic:
        return send(SendEncoding::Pic, send_count(word), send_pic_raw_operand(word));
    case WordKind::SendExplicit:
        return send(SendEncoding::Explicit, send_count(word), send_source_operand(word));
    case WordKind::SendOffset:
        return send(SendEncoding::Offset, offset_send_count(word), offset_send_operand(word));
    case WordKind::Sync:
        return PlanOperation{PlanOperation::Sync{static_cast<std::uint8_t>(sync_operand(word))}};
    case WordKind::Unknown:
        // Falls through to the end so that Unknown, like any kind not handled above, keeps its raw
        // word.
        break;
    }
    return PlanOperation{PlanOperation::Unknown{word}};
}

// One instruction met by decode_program: its kind, first word, second word
// (0 unless it has two), index of the first word and cycles.
struct InstructionSite {
    WordKind kind = WordKind::Unknown;
    Word word = 0;
    Word second = 0;
    std::uint32_t word_index = 0;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;
    // Set only when decode_program was given a base address.
    std::optional<std::uint32_t> address;
};

// Walks a whole program from cycle 0, handing every instruction to `visit`
// in program order; returns the end cycle of the last one. Fails like
// diagnose_plan_program, before visiting the instruction that fails.
template <typename Visit>
tl::expected<std::uint32_t, ExchangeError> decode_program(std::span<const Word> words,
                                                          std::optional<std::uint32_t> base_address, Visit&& visit) {
    // Sums are done in 64 bits and compared with this limit, so a 32-bit wrap is reported instead
    // of silently producing a small cycle or address.
    constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t cursor = 0;
    // index advances by the instruction's word count, so the second word of a pair is never
    // classified on its own.
    for (std::size_t index = 0; index < words.size();) {
        const Word word = words[index];
        const WordKind kind = classify_word(word);
        const std::size_t consumed = instruction_word_count(kind);
        // A two-word instruction in the last slot fails. For example, a SENDPICP as word 4 of a
        // 5-word program gives 4 + 2 = 6 > 5.
        if (index + consumed > words.size()) {
            return fail(invariant::truncated_sendpicp_payload);
        }
        // Each instruction starts where the previous one ended, so the spans tile the program from
        // cycle 0 with no gaps.
        const std::uint64_t end = static_cast<std::uint64_t>(cursor) + word_cycles(kind, word);
        if (end > max_u32) {
            return fail(invariant::diagnostic_event_horizon_overflow);
        }
        std::optional<std::uint32_t> address;
        if (base_address) {
            // Words are 4 bytes apart: base 0x1000 at word index 3 gives 0x100C.
            const std::uint64_t byte_address = *base_address + 4 * static_cast<std::uint64_t>(index);
            if (byte_address > max_u32) {
                return fail(invariant::diagnostic_row_address_overflow);
            }
            address = static_cast<std::uint32_t>(byte_address);
        }
        // The second word is passed only for two-word instructions and is 0 otherwise. The visit
        // happens after all checks, so a failing instruction is never visited.
        visit(InstructionSite{kind, word, consumed == 2 ? words[index + 1] : 0, static_cast<std::uint32_t>(index),
                              cursor, static_cast<std::uint32_t>(end), address});
        cursor = static_cast<std::uint32_t>(end);
        index += consumed;
    }
    // The total cycle count is the program's horizon; it is 0 for an empty program.
    return cursor;
}

// Gives "None" when the index is past the end, as happens when one list is a strict prefix of the
// other.
std::string entry_at(std::span<const TimedIncomingControl> list, std::size_t index) {
    if (index >= list.size()) {
        return "None";
    }
    return fmt::format("Some({})", debug_string(list[index]));
}

// Entries start..end of the list, cut to its length; None when the list
// ends before the window starts.
std::string window_of(std::span<const TimedIncomingControl> list, std::size_t start, std::size_t end) {
    // A start exactly at the end still gives "Some([])"; only a start beyond the end gives None.
    if (list.size() < start) {
        return "None";
    }
    std::string text = "Some([";
    for (std::size_t i = start; i < std::min(end, list.size()); ++i) {
        if (i > start) {
            text += ", ";
        }
        text += debug_string(list[i]);
    }
    text += "])";
    return text;
}

// Compares only the common prefix, so when one list is a prefix of the other the result is the
// shorter length. For example, equal first 3 entries with lengths 3 and 5 give 3.
std::size_t first_difference(std::span<const TimedIncomingControl> actual,
                             std::span<const TimedIncomingControl> expected) {
    const std::size_t shorter = std::min(actual.size(), expected.size());
    return static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(shorter), expected.begin()).first -
        actual.begin());
}

// The window keeps up to three entries before the mismatch, clamped at 0.
std::size_t window_start(std::size_t first_mismatch) { return first_mismatch >= 3 ? first_mismatch - 3 : 0; }
// The end is exclusive: the mismatch plus three after it, bounded by the longer list. For example,
// a mismatch at 5 with lengths 6 and 10 gives the window 2..9, and window_of trims the actual list
// to 2..6.
std::size_t window_end(std::size_t first_mismatch, std::size_t actual_len, std::size_t expected_len) {
    return std::min(std::max(actual_len, expected_len), first_mismatch + 4);
}

::vorn::runtime::Field debug_field(std::string_view name, std::string text) {
    // Wraps text as a DebugText log field so the mismatch strings can be attached to the event.
    return ::vorn::runtime::Field{name, ::vorn::runtime::FieldValue(std::in_place_type<::vorn::runtime::DebugText>,
                                                                    ::vorn::runtime::DebugText{std::move(text)})};
}

using Interval = TileProgramScratch::Interval;

// Reuses the scratch vectors' storage across calls and clears them first. The order of failures is
// fixed: decode errors, then horizon, then unknown words, then incoming controls, then sender
// rows, then stray sends.
template <typename Rows, typename Events>
tl::expected<void, ExchangeError> check(std::uint16_t tile, const Rows& sender_rows, const Events& receive_events,
                                        std::uint32_t horizon, std::span<const Word> words,
                                        TileProgramScratch& scratch) {
    // The incoming controls the program issues and the sends it makes.
    std::vector<TimedIncomingControl>& actual = scratch.actual;
    std::vector<Interval>& outgoing = scratch.outgoing;
    actual.clear();
    outgoing.clear();
    // Unknown words are only flagged during the walk, so the whole program is still decoded and
    // decode and horizon errors take precedence over them.
    bool unknown = false;
    auto decoded = decode_program(words, std::nullopt, [&](const InstructionSite& site) {
        switch (site.kind) {
        case WordKind::Unknown:
            unknown = true;
            return;
        case WordKind::XpicControl:
            // A standalone control takes effect at the end cycle of its own instruction.
            actual.push_back(TimedIncomingControl{site.end_cycle, xpic_control(xpic_value(site.word))});
            return;
        case WordKind::PicControl:
            actual.push_back(TimedIncomingControl{site.end_cycle, pic_control(pic_value(site.word))});
            return;
        case WordKind::SendPicPair:
        case WordKind::SendPic:
        case WordKind::SendExplicit:
        case WordKind::SendOffset: {
            // A carried control takes effect on the cycle after the send starts.
            IncomingControl carried[2];
            const std::size_t count = carried_controls(site.kind, site.word, site.second, carried);
            for (std::size_t i = 0; i < count; ++i) {
                actual.push_back(TimedIncomingControl{site.start_cycle + 1, carried[i]});
            }
            // A send whose control field is 0 makes no outgoing interval. A Pic-encoded SEND has
            // no field (nullopt differs from 0), so it always counts.
            if (send_control_of(site.kind, site.word) != std::optional<std::uint8_t>{0}) {
                outgoing.push_back(Interval{site.start_cycle, site.end_cycle});
            }
            return;
        }
        default:
            return;
        }
    });
    if (!decoded) {
        return tl::unexpected(decoded.error());
    }
    // The decoded total must equal the schedule horizon exactly; a shorter or longer program both
    // fail.
    if (*decoded != horizon) {
        return fail(invariant::encoded_tile_horizon_mismatch);
    }
    if (unknown) {
        return fail(invariant::unknown_encoded_exchange_instruction);
    }

    std::vector<TimedIncomingControl>& expected = scratch.expected;
    expected.clear();
    // Each receive event becomes one expected control at the event's time, on the stream chosen by
    // is_xpic_kind.
    for (const ReceiveEvent& event : receive_events) {
        expected.push_back(TimedIncomingControl{event.time, is_xpic_kind(event.kind)
                                                                ? xpic_control(control_value(event))
                                                                : pic_control(control_value(event))});
    }
    // A program issues its controls, and a schedule holds its events, in
    // time order: the lists usually come sorted already.
    for (std::vector<TimedIncomingControl>* list : {&actual, &expected}) {
        // Both lists are put in the element type's own ordering, so the comparison below is exact,
        // entry by entry, including length.
        if (!std::is_sorted(list->begin(), list->end())) {
            std::sort(list->begin(), list->end());
        }
    }
    // Logs the mismatch details and context windows at debug level before failing, so the log
    // shows where the two lists diverge.
    if (const auto mismatch = find_incoming_control_mismatch(actual, expected)) {
        VORN_EVENT(::vorn::runtime::Level::Debug, "vorn_exchange::diagnostic",
                   "encoded incoming controls differ from the phase schedule", VORN_FIELD(tile, tile),
                   VORN_FIELD(first_mismatch, mismatch->first_mismatch), VORN_FIELD(actual_len, mismatch->actual_len),
                   VORN_FIELD(expected_len, mismatch->expected_len), debug_field("actual", mismatch->actual),
                   debug_field("expected", mismatch->expected), debug_field("actual_window", mismatch->actual_window),
                   debug_field("expected_window", mismatch->expected_window));
        return fail(invariant::encoded_incoming_control_mismatch);
    }

    // Outgoing intervals come in program order: sorted and disjoint.
    for (const ScheduledSenderRow& row : sender_rows) {
        // Finds the first send ending after the row starts; the binary search relies on the
        // outgoing intervals being sorted and disjoint.
        auto first = std::partition_point(outgoing.begin(), outgoing.end(),
                                          [&](const Interval& interval) { return interval.end <= row.payload_start; });
        // The row must begin exactly at a send's start. For example, row 10..20 with sends [10,14)
        // and [14,20) passes, but a first send at [11,14) fails here.
        if (first == outgoing.end() || first->start >= row.payload_end || first->start != row.payload_start) {
            return fail(invariant::encoded_sender_interval_mismatch);
        }
        auto last = first;
        for (auto next = std::next(first); next != outgoing.end() && next->start < row.payload_end; ++next) {
            // The sends inside a row must be back to back: [10,14) followed by [15,20) fails at
            // the one-cycle gap.
            if (next->start != last->end) {
                return fail(invariant::encoded_sender_interval_mismatch);
            }
            last = next;
        }
        // The last contiguous send must end exactly at the row's end, so a run that stops short or
        // overruns fails.
        if (last->end != row.payload_end) {
            return fail(invariant::encoded_sender_interval_mismatch);
        }
    }

    // Every send lies inside some row: among the rows starting at or before
    // it, the one reaching furthest must cover its end.
    std::vector<Interval>& rows = scratch.rows;
    rows.clear();
    for (const ScheduledSenderRow& row : sender_rows) {
        rows.push_back(Interval{row.payload_start, row.payload_end});
    }
    std::sort(rows.begin(), rows.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // After sorting by start, each end becomes the running maximum. For example, rows [0,10),
        // [5,8), [12,20) get ends 10, 10, 20, so one lookup finds the furthest reach of any row
        // starting at or before a point.
        rows[i].end = std::max(rows[i].end, rows[i - 1].end);
    }
    for (const Interval& interval : outgoing) {
        auto after = std::partition_point(rows.begin(), rows.end(),
                                          [&](const Interval& row) { return row.start <= interval.start; });
        // after == begin means no row starts at or before the send. Otherwise, for example, send
        // [6,9) finds row [5,..) with reach 10 ≥ 9 and passes.
        if (after == rows.begin() || std::prev(after)->end < interval.end) {
            return fail(invariant::unexpected_encoded_outgoing_interval);
        }
    }
    return {};
}

// The checks, then the decoded program for a caller who wants it.
template <typename Rows, typename Events>
tl::expected<PlanProgramDiagnostic, ExchangeError> validate(std::uint16_t tile, const Rows& sender_rows,
                                                            const Events& receive_events, std::uint32_t horizon,
                                                            std::span<const Word> words) {
    // Uses fresh scratch on each call; check_tile_program lets a caller supply its own scratch and
    // skip the second decode.
    TileProgramScratch scratch;
    if (auto checked = check(tile, sender_rows, receive_events, horizon, words, scratch); !checked) {
        return tl::unexpected(checked.error());
    }
    // Runs only after every check passed, walking the words a second time to build the full
    // listing.
    return diagnose_plan_program(words);
}

}  // namespace

std::string debug_string(const IncomingControl& control) {
    std::string text;
    format_control(std::back_inserter(text), control);
    return text;
}

std::string debug_string(const PlanOperation& operation) {
    std::string text;
    format_operation(std::back_inserter(text), operation);
    return text;
}

std::string debug_string(const TimedIncomingControl& entry) {
    // Renders as "(cycle, IncomingControl { ... })".
    std::string text = fmt::format("({}, ", entry.cycle);
    format_control(std::back_inserter(text), entry.control);
    text += ')';
    return text;
}

std::ostream& operator<<(std::ostream& out, IncomingControlStream stream) { return out << stream_name(stream); }
std::ostream& operator<<(std::ostream& out, SendEncoding encoding) { return out << encoding_name(encoding); }
std::ostream& operator<<(std::ostream& out, const IncomingControl& control) { return out << debug_string(control); }
std::ostream& operator<<(std::ostream& out, const PlanOperation& operation) { return out << debug_string(operation); }
// Renders a one-instruction listing and drops its trailing newline, so the streamed text matches
// one line of render.
std::ostream& operator<<(std::ostream& out, const DecodedPlanInstruction& instruction) {
    PlanProgramDiagnostic one;
    one.instructions.push_back(instruction);
    std::string line = one.render();
    line.pop_back();
    return out << line;
}

std::string PlanProgramDiagnostic::render() const {
    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    for (const DecodedPlanInstruction& instruction : instructions) {
        if (instruction.address) {
            // Prints an address as 0x and at least five zero-padded hex digits, for example 0x100C
            // as 0x0100c. Without an address it prints the word index instead.
            fmt::format_to(it, "0x{:05x}", *instruction.address);
        } else {
            fmt::format_to(it, "word+{}", instruction.word_index);
        }
        fmt::format_to(it, " cycles={}..{} ", instruction.start_cycle, instruction.end_cycle);
        format_operation(it, instruction.operation);
        out.push_back('\n');
    }
    return fmt::to_string(out);
}

tl::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const Word> words,
                                                                         std::optional<std::uint32_t> base_address) {
    PlanProgramDiagnostic program;
    // Reserves one slot per word, which is enough when each instruction takes at least one word.
    program.instructions.reserve(words.size());
    auto horizon = decode_program(words, base_address, [&](const InstructionSite& site) {
        program.instructions.push_back(DecodedPlanInstruction{decode_operation(site.kind, site.word, site.second),
                                                              site.address, site.word_index, site.start_cycle,
                                                              site.end_cycle});
    });
    if (!horizon) {
        return tl::unexpected(horizon.error());
    }
    program.horizon = *horizon;
    // Counts words, not instructions; the two differ whenever a two-word instruction is present.
    program.word_count = static_cast<std::uint32_t>(words.size());
    return program;
}

tl::expected<std::uint32_t, ExchangeError> decoded_plan_horizon(std::span<const Word> words) {
    // The visitor does nothing, so this returns only the horizon but fails exactly as a full
    // decode would.
    return decode_program(words, std::nullopt, [](const InstructionSite&) {});
}

std::optional<IncomingControlMismatch> find_incoming_control_mismatch(std::span<const TimedIncomingControl> actual,
                                                                      std::span<const TimedIncomingControl> expected) {
    // The comparison includes length, so equal lists, including two empty ones, report no
    // mismatch.
    if (std::equal(actual.begin(), actual.end(), expected.begin(), expected.end())) {
        return std::nullopt;
    }
    IncomingControlMismatch mismatch;
    mismatch.first_mismatch = first_difference(actual, expected);
    mismatch.actual_len = actual.size();
    mismatch.expected_len = expected.size();
    mismatch.actual = entry_at(actual, mismatch.first_mismatch);
    mismatch.expected = entry_at(expected, mismatch.first_mismatch);
    const std::size_t start = window_start(mismatch.first_mismatch);
    const std::size_t end = window_end(mismatch.first_mismatch, actual.size(), expected.size());
    mismatch.actual_window = window_of(actual, start, end);
    mismatch.expected_window = window_of(expected, start, end);
    return mismatch;
}

tl::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::uint16_t tile,
                                                                         const Chunked<ScheduledSenderRow>& sender_rows,
                                                                         const Chunked<ReceiveEvent>& receive_events,
                                                                         std::uint32_t horizon,
                                                                         std::span<const Word> words) {
    // Both overloads forward to one template, so chunked and contiguous schedules are checked
    // identically.
    return validate(tile, sender_rows, receive_events, horizon, words);
}

tl::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint16_t tile, std::span<const ScheduledSenderRow> sender_rows, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon, std::span<const Word> words) {
    return validate(tile, sender_rows, receive_events, horizon, words);
}

tl::expected<void, ExchangeError> check_tile_program(std::uint16_t tile, const Chunked<ScheduledSenderRow>& sender_rows,
                                                     const Chunked<ReceiveEvent>& receive_events, std::uint32_t horizon,
                                                     std::span<const Word> words, TileProgramScratch& scratch) {
    // Only runs the checks, with caller-owned scratch, and builds no decoded listing.
    return check(tile, sender_rows, receive_events, horizon, words, scratch);
}

}  // namespace vorn::exchange
