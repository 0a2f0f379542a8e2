/*
 * Turns a schedule of sender rows and timed receive control events into a flat program of words.
 * The program is made of DELAY words, PIC/XPIC controls with delay fields, SEND words and two-word
 * SENDPICP pairs, and ends with the return word. A ProgramWriter carries the shared state through
 * every step: the cycle cursor, the words written so far, how many rows and events are consumed,
 * and a checkpoint after each receive group and each row. build_scheduled_program alternates
 * between receive events before each row's payload and the row's payload with the events inside
 * it, then encodes the trailing events up to the horizon. When given a base encoding, it first
 * restores the words and state of the latest checkpoint that resume_checkpoint proves still valid,
 * and encodes only from there.
 */
#include "vorn/exchange/encoding.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "vorn/runtime/check.hpp"

namespace vorn::exchange {
namespace {

// Wraps a schedule error with the named invariant; every failed check in this file reports its
// error through this.
tl::unexpected<ExchangeError> fail(InvariantName name) { return tl::unexpected(ExchangeError::schedule(name)); }

// Adds one when there is a remainder instead of computing (value + divisor - 1) / divisor, so
// values near 2^32 cannot overflow; for example 7 over 3 gives 2 + 1 = 3, and 0 gives 0.
constexpr std::uint32_t ceil_div(std::uint32_t value, std::uint32_t divisor) noexcept {
    return value / divisor + (value % divisor != 0 ? 1U : 0U);
}

// Writes `word_count` DELAY words covering exactly `cycles` cycles, largest
// first: each word takes as much as it can while leaving at least one cycle
// for every word still to come.
void push_delay_words(ProgramWriter& writer, std::uint32_t cycles, std::uint32_t word_count) {
    // A broken precondition of a caller inside the package: a programming error.
    VORN_CHECK(static_cast<std::uint64_t>(word_count) <= cycles &&
                   static_cast<std::uint64_t>(word_count) * max_delay_cycles >= cycles,
               "assertion failed: delay words can cover the cycles");
    // With a cap of 4 cycles per word, 10 cycles in 3 words trace as min(4, 8) = 4, then min(4, 5)
    // = 4, then min(4, 2) = 2. The precondition keeps every take at least 1 and makes the last
    // word take exactly what is left.
    for (std::uint32_t left = word_count; left > 0; --left) {
        const std::uint32_t take = std::min(max_delay_cycles, cycles - (left - 1));
        writer.words.push(delay_word_for_cycles(take));
        cycles -= take;
    }
}

// Checks for overflow before adding, so the cursor cannot wrap past 2^32 - 1.
void advance_cursor(ProgramWriter& writer, std::uint32_t cycles) {
    VORN_CHECK(cycles <= std::numeric_limits<std::uint32_t>::max() - writer.cursor,
               "assertion failed: encoder cursor stays below 2^32");
    writer.cursor += cycles;
}

// End (exclusive) of the group of events of equal time that starts at `first`.
template <typename Events>
std::size_t group_end(const Events& events, std::size_t first, std::size_t end) {
    // Assumes first < end and that equal times sit next to each other; the result is always at
    // least first + 1.
    std::size_t next = first + 1;
    while (next < end && events[next].time == events[first].time) {
        ++next;
    }
    return next;
}

// Checks that every equal-time group in [first, end) has one event, or two events that
// forms_sendpicp_pair accepts; three or more always fail.
template <typename Events>
tl::expected<void, ExchangeError> check_event_groups(const Events& events, std::size_t first, std::size_t end) {
    for (std::size_t group = first; group < end;) {
        const std::size_t next = group_end(events, group, end);
        if (next - group > 2 ||
            (next - group == 2 && !forms_sendpicp_pair(events[group].kind, events[group + 1].kind))) {
            return fail(invariant::incompatible_simultaneous_receive_controls);
        }
        group = next;
    }
    return {};
}

// Encodes events outside any sender payload up to cycle `until`. A lone event becomes a timed
// control; a pair becomes DELAY words up to time - 1, then a SENDPICP whose length runs to the
// cycle before the next group. A checkpoint is pushed after each group, and DELAY words pad the
// end to `until`.
template <typename Events>
tl::expected<void, ExchangeError> encode_receive_events(ProgramWriter& writer, const Events& events, std::size_t first,
                                                        std::size_t end, std::uint32_t until) {
    for (std::size_t group = first; group < end;) {
        const std::size_t next = group_end(events, group, end);
        const std::uint32_t time = events[group].time;
        // The last cycle this group may use before the next one takes over.
        const std::int64_t limit = next < end ? static_cast<std::int64_t>(events[next].time) - 1 : until;
        bool pair = false;
        if (next - group == 1) {
            const ReceiveEvent& event = events[group];
            // A lone control needs at least one cycle after the cursor, because its delay field
            // holds time - cursor - 1.
            if (time < writer.cursor) {
                return fail(invariant::receive_event_order);
            }
            if (time == writer.cursor) {
                return fail(invariant::receive_control_issue_interval);
            }
            if (!is_control(classify_word(event.word))) {
                return fail(invariant::receive_timed_event);
            }
            if (auto placed = append_timed_control(writer, event.word, time); !placed) {
                return placed;
            }
        } else if (next - group == 2) {
            pair = true;
            // The SENDPICP starts one cycle before its controls take effect.
            if (time == 0) {
                return fail(invariant::receive_control_at_phase_entry);
            }
            if (time - 1 < writer.cursor) {
                return fail(invariant::plan_delay_order);
            }
            // Cycles to fill with DELAY words so that the SENDPICP is issued at time - 1.
            const std::uint32_t wait = time - 1 - writer.cursor;
            std::uint32_t delay_words = ceil_div(wait, max_delay_cycles);
            // Two-word SENDPICP instructions must start at an even word index, so the word count
            // after the delays must be even.
            if ((writer.words.len() + delay_words) % 2 != 0) {
                ++delay_words;  // one word more puts the SENDPICP at an even index
            }
            // Each DELAY word needs at least one cycle. For example, wait 0 with an odd word count
            // asks for 1 word and fails; wait 3 needing one word at an odd count becomes two words
            // of 2 and 1 cycles.
            if (wait < delay_words) {
                return fail(invariant::sendpicp_instruction_alignment);
            }
            push_delay_words(writer, wait, delay_words);
            advance_cursor(writer, wait);
            // The SENDPICP needs at least one cycle before the next group's time - 1. For example,
            // cursor 9 and limit 14 give count 5, leaving the cursor at 14 for a group at 15.
            if (limit < writer.cursor) {
                return fail(invariant::receive_control_order);
            }
            if (limit == writer.cursor) {
                return fail(invariant::empty_sendpicp_interval);
            }
            const auto count =
                static_cast<std::uint32_t>(std::min<std::int64_t>(limit - writer.cursor, max_send_count));
            // Outside a sender message there is no source, so the operand and send control are
            // zero.
            auto words = sendpicp_for_events(events[group], events[group + 1], count, 0, 0);
            if (!words) {
                return tl::unexpected(words.error());
            }
            writer.words.extend_two_words(words->first, words->second);
            advance_cursor(writer, count);
        } else {
            return fail(invariant::incompatible_simultaneous_receive_controls);
        }
        writer.receive_events += next - group;
        // The limit is clamped at zero and kept so that resume_checkpoint can tell whether a
        // pair's SENDPICP would get the same length under a changed schedule.
        writer.push_checkpoint(pair, static_cast<std::uint32_t>(std::max<std::int64_t>(limit, 0)));
        group = next;
    }
    // Fails if the cursor already passed `until`; an equal cursor adds no words.
    return pad_to(writer, until);
}

// Pads to the payload start, then rebuilds the payload from the row's SEND words. Payload items
// come first, up to the cycle before each control. Then one SEND PIC (lone control) or SENDPICP
// (pair) carries the control for up to the next group. The rest of the payload follows, and the
// payload must end exactly at payload_end.
template <typename Events>
tl::expected<void, ExchangeError> encode_sender_message(ProgramWriter& writer, const ScheduledSenderRow& row,
                                                        const Events& events, std::size_t first, std::size_t end) {
    if (auto padded = pad_to(writer, row.payload_start); !padded) {
        return padded;
    }
    auto parsed = SenderMessage::from_row(row.words);
    if (!parsed) {
        return tl::unexpected(parsed.error());
    }
    SenderMessage& message = *parsed;
    for (std::size_t group = first; group < end;) {
        const std::size_t next = group_end(events, group, end);
        if (next - group > 2) {
            return fail(invariant::incompatible_simultaneous_receive_controls);
        }
        const bool pair = next - group == 2;
        const std::int64_t time = events[group].time;
        const std::int64_t cursor = writer.cursor;
        if (time == 0) {
            return fail(invariant::send_control_at_phase_entry);
        }
        if (time - 1 < cursor) {
            return fail(invariant::send_control_order);
        }
        // At least one item must remain to carry the control. With cursor 100 and 10 items left,
        // an event at 110 sends 9 items first; an event at 111 fails.
        if (time - cursor - 1 >= message.remaining) {
            return fail(invariant::send_control_beyond_payload);
        }
        // The payload before the cycle on which the control is issued.
        if (auto sent = emit_sender_words(writer, message, static_cast<std::uint32_t>(time - cursor - 1), pair);
            !sent) {
            return sent;
        }
        // The part carrying the control runs until the next group (or the
        // payload end); before a pair it leaves one item when that lets the
        // pair's SENDPICP start at an even word index.
        std::int64_t bound = row.payload_end;
        bool next_is_pair = false;
        if (next < end) {
            bound = static_cast<std::int64_t>(events[next].time) - 1;
            next_is_pair = group_end(events, next, end) - next == 2;
        }
        std::int64_t span = bound - static_cast<std::int64_t>(writer.cursor);
        if (span < 0) {
            return fail(invariant::send_control_order);
        }
        // pair ? 2 : 1 counts the words this group writes. For example, 4 words plus a lone
        // control gives 5, which is odd, so one item is held back; the next emit then writes it as
        // one word, and the next pair's SENDPICP starts at index 6.
        if (next_is_pair && span >= 2 && (writer.words.len() + (pair ? 2 : 1)) % 2 != 0) {
            span -= 1;
        }
        const std::int64_t usable = std::min<std::int64_t>(span, message.remaining);
        if (usable == 0) {
            return fail(invariant::empty_receive_control_continuation);
        }
        // Items beyond max_send_count are not lost: they fall into the payload emitted before the
        // next group, or into the final emit.
        const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(usable, max_send_count));
        if (!pair) {
            const Word control = events[group].word;
            if (!is_control(classify_word(control))) {
                return fail(invariant::receive_timed_event);
            }
            writer.words.push(send_pic_with_control(count, control));
        } else {
            // Points the SENDPICP past the items already sent; for example, an explicit operand of
            // 40 with 12 items sent gives 52.
            auto operand = sendpicp_source_operand(message.operand, message.sent);
            if (!operand) {
                return tl::unexpected(operand.error());
            }
            auto words = sendpicp_for_events(events[group], events[group + 1], count, *operand, message.send_control);
            if (!words) {
                return tl::unexpected(words.error());
            }
            writer.words.extend_two_words(words->first, words->second);
        }
        advance_cursor(writer, count);
        message.remaining -= count;
        message.sent += count;
        writer.receive_events += next - group;
        group = next;
    }
    // The rest of the payload follows the last control without any alignment need.
    if (auto rest = emit_sender_words(writer, message, message.remaining, false); !rest) {
        return rest;
    }
    // The items counted in the row must fill exactly [payload_start, payload_end); for example, 30
    // items from 100 end at 130 and fail if payload_end is 128.
    if (writer.cursor != row.payload_end) {
        return fail(invariant::sender_payload_horizon);
    }
    return {};
}

// The last checkpoint of `previous` from which encoding the current schedule
// gives the same words as a fresh encoding, or nothing.
std::optional<std::size_t> resume_checkpoint(const EncodingBase& base, const Chunked<ScheduledSenderRow>& rows,
                                             const Chunked<ReceiveEvent>& events, std::uint32_t horizon) {
    // The clean counts are the leading rows and events unchanged since the base was encoded;
    // clamping keeps them within the current schedule.
    const Chunked<Checkpoint>& checkpoints = base.previous->checkpoints;
    const std::size_t clean_rows = std::min(base.clean_sender_rows, rows.len());
    const std::size_t clean_events = std::min(base.clean_receive_events, events.len());
    // Checkpoint counts never decrease, so the ones inside the clean prefix
    // are a prefix of the checkpoints.
    const std::size_t inside = checkpoints.partition_point(
        [&](const Checkpoint& cp) { return cp.sender_rows <= clean_rows && cp.receive_events <= clean_events; });
    // Searches backwards from the latest candidate and returns the first checkpoint whose next
    // step would be the same in a fresh encoding.
    for (std::size_t index = inside; index-- > 0;) {
        const Checkpoint& cp = checkpoints[index];
        // What the encoder would do next from this state.
        const std::uint32_t next_start = cp.sender_rows < rows.len() ? rows[cp.sender_rows].payload_start : horizon;
        // A null result is treated as no further event.
        const ReceiveEvent* next_event = events.get(cp.receive_events);
        // The next message would have started before this checkpoint's time.
        if (next_start < cp.time) {
            continue;
        }
        if (next_event != nullptr && next_event->time <= cp.time) {
            continue;  // the next event would have joined an encoded group
        }
        if (cp.receive_events > 0 && events[cp.receive_events - 1].time >= next_start) {
            continue;  // the last encoded event would now belong to the next message
        }
        // Only pair checkpoints depend on what follows them; checkpoints for lone controls and
        // rows do not.
        if (cp.pair) {
            // The SENDPICP's length was bounded by what followed it.
            std::uint32_t limit = next_start;
            if (next_event != nullptr && static_cast<std::int64_t>(next_event->time) - 1 < limit) {
                limit = next_event->time - 1;
            }
            if (cp.limit != limit) {
                continue;
            }
        }
        return index;
    }
    return std::nullopt;
}

}  // namespace

// Prints all six checkpoint fields; the doubled braces are literal braces in the fmt format
// string.
std::ostream& operator<<(std::ostream& out, const Checkpoint& checkpoint) {
    return out << fmt::format(
               "Checkpoint {{ pair: {}, limit: {}, sender_rows: {}, receive_events: {}, words: {}, time: {} }}",
               checkpoint.pair, checkpoint.limit, checkpoint.sender_rows, checkpoint.receive_events, checkpoint.words,
               checkpoint.time);
}

// Snapshots the writer after a group or row has been counted, so restoring it reproduces the state
// in which encoding continues.
void ProgramWriter::push_checkpoint(bool pair, std::uint32_t limit) {
    checkpoints.push(Checkpoint{pair, limit, sender_rows, receive_events, words.len(), cursor});
}

// Advances the cursor first so the overflow check runs before any word is written. It uses the
// fewest DELAY words possible, and zero cycles writes nothing.
void append_delay_cycles(ProgramWriter& writer, std::uint32_t cycles) {
    advance_cursor(writer, cycles);
    push_delay_words(writer, cycles, ceil_div(cycles, max_delay_cycles));
}

// An earlier target fails with plan_delay_order; an equal target writes nothing.
tl::expected<void, ExchangeError> pad_to(ProgramWriter& writer, std::uint32_t target) {
    if (target < writer.cursor) {
        return fail(invariant::plan_delay_order);
    }
    append_delay_cycles(writer, target - writer.cursor);
    return {};
}

// Rewrites the delay field of a DELAY, PIC or XPIC word, checking it against that kind's maximum.
// Any other kind fails, and which invariant is reported depends on whether the word lies below a
// fixed threshold.
tl::expected<Word, ExchangeError> set_word_delay(Word word, std::uint32_t delay) {
    switch (classify_word(word)) {
    case WordKind::Delay:
        if (delay > max_delay_field) {
            return fail(invariant::delay_advance_overflow);
        }
        return delay_word(delay);
    case WordKind::PicControl:
        if (delay > max_pic_delay) {
            return fail(invariant::pic_delay_advance_overflow);
        }
        return pic_with_delay(word, delay);
    case WordKind::XpicControl:
        if (delay > max_xpic_delay) {
            return fail(invariant::xpic_delay_advance_overflow);
        }
        return xpic_with_delay(word, delay);
    default:
        return fail(word < 0x70000000U ? invariant::first_scheduled_event_is_not_a_delay
                                       : invariant::scheduled_offset_truncates_a_send);
    }
}

// The control is issued at `time`; its delay field counts the cycles between the cursor and that
// issue.
tl::expected<void, ExchangeError> append_timed_control(ProgramWriter& writer, Word control, std::uint32_t time) {
    const WordKind kind = classify_word(control);
    if (!is_control(kind)) {
        return fail(invariant::receive_timed_event);
    }
    if (time < writer.cursor) {
        return fail(invariant::plan_delay_order);
    }
    if (time == writer.cursor) {
        return fail(invariant::zero_event_advance);
    }
    // The delay field absorbs up to its capacity; DELAY words cover the rest.
    const std::uint32_t capacity = (kind == WordKind::PicControl ? max_pic_delay : max_xpic_delay) + 1;
    if (time - writer.cursor > capacity) {
        append_delay_cycles(writer, time - writer.cursor - capacity);
    }
    auto word = set_word_delay(control, time - writer.cursor - 1);
    if (!word) {
        return tl::unexpected(word.error());
    }
    writer.words.push(*word);
    // The cursor lands on the issue cycle, so a following control needs a later time.
    writer.cursor = time;
    return {};
}

// Finds the XPIC and the PIC half in either order. Two controls of the same kind leave one half
// null and fail.
tl::expected<SendPicPairWords, ExchangeError> sendpicp_for_events(const ReceiveEvent& first, const ReceiveEvent& second,
                                                                  std::uint32_t count, std::uint32_t operand,
                                                                  std::uint32_t send_control) {
    const WordKind first_kind = classify_word(first.word);
    const WordKind second_kind = classify_word(second.word);
    const ReceiveEvent* xpic = first_kind == WordKind::XpicControl    ? &first
                               : second_kind == WordKind::XpicControl ? &second
                                                                      : nullptr;
    const ReceiveEvent* pic = first_kind == WordKind::PicControl    ? &first
                              : second_kind == WordKind::PicControl ? &second
                                                                    : nullptr;
    // The names follow the encoder's historical pairing: the search for the
    // XPIC half reports "SENDPICP PIC control" and vice versa.
    if (xpic == nullptr) {
        return fail(invariant::sendpicp_pic_control);
    }
    if (pic == nullptr) {
        return fail(invariant::sendpicp_xpic_control);
    }
    if (first.time != second.time) {
        return fail(invariant::sendpicp_event_time);
    }
    return sendpicp_words(count, operand, send_control, xpic_value(xpic->word), pic_value(pic->word));
}

// Adds the items already sent to the explicit operand, failing on 32-bit overflow or on going
// beyond max_source_operand.
tl::expected<std::uint32_t, ExchangeError> sendpicp_source_operand(std::uint32_t explicit_operand,
                                                                   std::uint32_t items_sent) {
    if (items_sent > std::numeric_limits<std::uint32_t>::max() - explicit_operand) {
        return fail(invariant::sendpicp_source_overflow);
    }
    const std::uint32_t operand = explicit_operand + items_sent;
    if (operand > max_source_operand) {
        return fail(invariant::sendpicp_operand);
    }
    return operand;
}

// Encodes a whole event span up to `until`, with no sender message around it.
tl::expected<void, ExchangeError> append_receive_events_record(ProgramWriter& writer,
                                                               std::span<const ReceiveEvent> events,
                                                               std::uint32_t until) {
    return encode_receive_events(writer, events, 0, events.size(), until);
}

// Steps over whole instructions and adds up the items of every Explicit and Offset SEND. It
// requires exactly one Explicit SEND, whose send control and source operand apply to all the
// re-split parts. The row's SEND words are not reused; emit_sender_words splits the payload anew.
tl::expected<SenderMessage, ExchangeError> SenderMessage::from_row(const RowWords& row) {
    std::optional<Word> explicit_send;
    std::uint32_t payload = 0;
    for (std::size_t index = 0; index < row.size();) {
        const WordKind kind = classify_word(row[index]);
        if (kind == WordKind::SendExplicit || kind == WordKind::SendOffset) {
            if (kind == WordKind::SendExplicit) {
                if (explicit_send) {
                    return fail(invariant::multiple_initial_sends);
                }
                explicit_send = row[index];
            }
            const std::uint32_t items = send_items(kind, row[index]);
            if (items > std::numeric_limits<std::uint32_t>::max() - payload) {
                return fail(invariant::sender_payload_overflow);
            }
            payload += items;
        }
        index += instruction_word_count(kind);
    }
    if (!explicit_send) {
        return fail(invariant::sender_payload);
    }
    SenderMessage message;
    message.explicit_send = *explicit_send;
    message.send_control = send_control_field(*explicit_send);
    message.operand = send_source_operand(*explicit_send);
    message.remaining = payload;
    return message;
}

// Accepts counts from 1 to max_send_count only.
tl::expected<Word, ExchangeError> initial_send_word(Word explicit_send, std::uint32_t count) {
    if (count < 1 || count > max_send_count) {
        return fail(invariant::initial_send_size);
    }
    return explicit_send_with_count(explicit_send, count);
}

// Writes `items` payload cycles as SEND words and advances the cursor by one cycle per item. With
// `alignment`, the total word count after this call is even, so a following SENDPICP starts at an
// even index.
tl::expected<void, ExchangeError> emit_sender_words(ProgramWriter& writer, SenderMessage& message, std::uint32_t items,
                                                    bool alignment) {
    if (items > message.remaining) {
        return fail(invariant::sender_payload_overflow);
    }
    // Writing nothing is allowed only once the Explicit SEND is out; with alignment, the count
    // must already be even.
    if (items == 0) {
        if (!message.explicit_emitted) {
            return fail(invariant::unencodable_initial_send_control);
        }
        if (alignment && writer.words.len() % 2 != 0) {
            return fail(invariant::sendpicp_instruction_alignment);
        }
        return {};
    }
    if (items > std::numeric_limits<std::uint32_t>::max() - writer.cursor) {
        return fail(invariant::sender_payload_horizon);
    }
    // The parts: the Explicit SEND (when not yet written), then Offset SENDs
    // of max_offset_send_count items, the last one taking the remainder.
    const std::uint32_t explicit_items = message.explicit_emitted ? 0 : std::min(items, max_send_count);
    const std::uint32_t offset_items = items - explicit_items;
    const std::uint32_t offset_parts = ceil_div(offset_items, max_offset_send_count);
    const std::uint32_t last_offset =
        offset_items - (offset_parts > 0 ? (offset_parts - 1) * max_offset_send_count : 0);
    const std::size_t parts = (explicit_items > 0 ? 1 : 0) + offset_parts;

    // With alignment and an odd word count, the last part longer than one
    // item becomes one item followed by the rest.
    constexpr std::uint32_t no_split = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint32_t split_explicit = no_split - 1;
    std::uint32_t split = no_split;  // offset part index, split_explicit or no_split
    // Splitting one part into one item plus the rest adds exactly one word and leaves the item
    // total unchanged. The last offset part is split first, then the one before it, then the
    // Explicit SEND; if no part has more than one item, this fails.
    if (alignment && (writer.words.len() + parts) % 2 != 0) {
        if (offset_parts > 0 && last_offset > 1) {
            split = offset_parts - 1;
        } else if (offset_parts >= 2) {
            split = offset_parts - 2;
        } else if (explicit_items > 1) {
            split = split_explicit;
        } else {
            return fail(invariant::sendpicp_instruction_alignment);
        }
    }

    if (explicit_items > 0) {
        if (split == split_explicit) {
            auto first = initial_send_word(message.explicit_send, 1);
            if (!first) {
                return tl::unexpected(first.error());
            }
            writer.words.push(*first);
            // The rest of the explicit items goes as an Offset SEND with the same send control.
            writer.words.push(offset_send_word(explicit_items - 1, message.send_control));
        } else {
            auto first = initial_send_word(message.explicit_send, explicit_items);
            if (!first) {
                return tl::unexpected(first.error());
            }
            writer.words.push(*first);
        }
    }
    for (std::uint32_t part = 0; part < offset_parts; ++part) {
        const std::uint32_t size = part + 1 == offset_parts ? last_offset : max_offset_send_count;
        if (part == split) {
            writer.words.push(offset_send_word(1, message.send_control));
            writer.words.push(offset_send_word(size - 1, message.send_control));
        } else {
            writer.words.push(offset_send_word(size, message.send_control));
        }
    }
    // No separate check is needed here, since the overflow of cursor + items was already ruled out
    // above.
    writer.cursor += items;
    message.remaining -= items;
    message.sent += items;
    message.explicit_emitted = true;
    return {};
}

tl::expected<void, ExchangeError> append_sender_message(ProgramWriter& writer, const ScheduledSenderRow& row,
                                                        std::span<const ReceiveEvent> events) {
    return encode_sender_message(writer, row, events, 0, events.size());
}

namespace encoding {

// Requires events in time order. A base with a previous encoding makes the run incremental;
// otherwise everything is encoded from cycle zero.
tl::expected<EncodedSchedule, ExchangeError> build_scheduled_program(const Chunked<ScheduledSenderRow>& sender_rows,
                                                                     const Chunked<ReceiveEvent>& receive_events,
                                                                     std::uint32_t horizon,
                                                                     std::optional<EncodingBase> base) {
    const std::size_t row_count = sender_rows.len();
    const std::size_t event_count = receive_events.len();
    const bool incremental = base && base->previous != nullptr;

    // Simultaneous controls must form SENDPICP pairs. The groups inside the
    // clean prefix passed this check when the base was encoded; the first
    // changed event is checked with the whole group it belongs to.
    std::size_t checked_from = 0;
    if (incremental) {
        checked_from = std::min(base->clean_receive_events, event_count);
        // Steps back to the start of the equal-time group. For example, with 5 clean events where
        // events 3, 4 and 5 share a time, checking starts at 3.
        while (checked_from > 0 && checked_from < event_count &&
               receive_events[checked_from - 1].time == receive_events[checked_from].time) {
            --checked_from;
        }
    }
    if (auto groups = check_event_groups(receive_events, checked_from, event_count); !groups) {
        return tl::unexpected(groups.error());
    }

    ProgramWriter writer;
    if (incremental) {
        // Keeps the previous words up to the checkpoint and the checkpoints up to and including
        // it, so the restored writer matches the one that pushed it. With no valid checkpoint, the
        // writer starts empty.
        if (const auto index = resume_checkpoint(*base, sender_rows, receive_events, horizon)) {
            const Checkpoint cp = base->previous->checkpoints[*index];
            writer.words = base->previous->words;
            writer.words.truncate(cp.words);
            writer.checkpoints = base->previous->checkpoints;
            writer.checkpoints.truncate(*index + 1);
            writer.cursor = cp.time;
            writer.sender_rows = cp.sender_rows;
            writer.receive_events = cp.receive_events;
        }
    }

    for (std::size_t row_index = writer.sender_rows; row_index < row_count; ++row_index) {
        const ScheduledSenderRow& row = sender_rows[row_index];
        std::size_t before_payload = writer.receive_events;
        // Events up to and including payload_start are encoded before the message, so a control at
        // payload_start ends its receive part exactly there.
        while (before_payload < event_count && receive_events[before_payload].time <= row.payload_start) {
            ++before_payload;
        }
        if (auto record =
                encode_receive_events(writer, receive_events, writer.receive_events, before_payload, row.payload_start);
            !record) {
            return tl::unexpected(record.error());
        }
        std::size_t in_payload = before_payload;
        // Events up to payload_end are carried by the message's SEND PIC or SENDPICP words.
        while (in_payload < event_count && receive_events[in_payload].time <= row.payload_end) {
            ++in_payload;
        }
        if (auto message = encode_sender_message(writer, row, receive_events, before_payload, in_payload); !message) {
            return tl::unexpected(message.error());
        }
        writer.sender_rows = row_index + 1;
        // Row checkpoints are never pairs; their limit records the payload end.
        writer.push_checkpoint(false, row.payload_end);
    }
    if (auto record = encode_receive_events(writer, receive_events, writer.receive_events, event_count, horizon);
        !record) {
        return tl::unexpected(record.error());
    }
    // The return word follows the trailing events and the final padding to the horizon.
    writer.words.push(return_word);
    return EncodedSchedule{std::move(writer.checkpoints), std::move(writer.words)};
}

}  // namespace encoding

// Copies the program and clears fields tied to memory locations, keeping every other bit. Stepping
// by instruction word count keeps the walk on instruction boundaries, so the second SENDPICP word
// is reached only through index + 1.
std::vector<Word> normalized_exchange_address_words(std::span<const Word> words) {
    std::vector<Word> out(words.begin(), words.end());
    for (std::size_t index = 0; index < out.size();) {
        const Word word = out[index];
        const WordKind kind = classify_word(word);
        if (kind == WordKind::SendExplicit) {
            out[index] = word & 0x7FE00007U;  // count and send control only
        } else if (kind == WordKind::SendPicPair) {
            // The source operand is dropped only when the SENDPICP carries a send control.
            if (send_control_field(word) != 0) {
                out[index] = word & 0xFFE00007U;  // drop the source operand
            }
            if (sendpicp_sets_pointer(word) && index + 1 < out.size()) {
                out[index + 1] = sendpicp_with_pointer(out[index + 1], 0);  // drop the receive pointer
            }
        } else if ((kind == WordKind::SendPic && send_pic_carries_pointer(word)) ||
                   (kind == WordKind::PicControl && is_pic_pointer(word))) {
            out[index] = word & ~pic_pointer_mask;  // a receive pointer, carried by a send or alone
        }
        index += instruction_word_count(kind);
    }
    return out;
}

}  // namespace vorn::exchange
