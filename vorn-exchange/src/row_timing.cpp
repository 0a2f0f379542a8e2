/*
 * Derives cycle timings from encoded exchange rows and patches single fields of rows that are
 * already built. sender_row_timing and receive_row_timing walk a row from its SYNC entry to its
 * first RETURN. Each adds instruction cycles to a cursor that starts at a caller-given base, and
 * each rejects rows whose shape or event roles break the schedule. MulticastPlan::prepare runs
 * both over a whole multicast from base 0. The set_, patch_ and finalize_ functions rewrite
 * operand bits, and the stream operators print results in a fixed debug form.
 */
#include "vorn/exchange/row_timing.hpp"

#include <cstddef>
#include <limits>
#include <ostream>

#include "vorn/runtime/check.hpp"

namespace vorn::exchange {
namespace {

tl::unexpected<ExchangeError> fail(InvariantName name) { return tl::unexpected(ExchangeError::schedule(name)); }

constexpr std::uint32_t max_cycle = std::numeric_limits<std::uint32_t>::max();

// Index of the first RETURN among words 1..8.
std::optional<std::size_t> first_return(const RowWords& row) noexcept {
    // Starts at 1 because callers have already checked word 0 as the SYNC entry. It steps one word
    // at a time, not by instruction length.
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (classify_word(row[i]) == WordKind::Return) {
            return i;
        }
    }
    return std::nullopt;
}

// Adds `cycles` to the cursor; false when that would pass 2^32 - 1.
bool advance(std::uint32_t& cursor, std::uint32_t cycles) noexcept {
    // Tests against the remaining headroom instead of summing, so the check itself cannot wrap.
    // For example, cursor 4294967290 plus 10 cycles leaves headroom 5, so it fails and the cursor
    // is left unchanged.
    if (cycles > max_cycle - cursor) {
        return false;
    }
    cursor += cycles;
    return true;
}

bool is_payload_send(WordKind kind) noexcept { return kind == WordKind::SendExplicit || kind == WordKind::SendOffset; }

// The sends whose send control set_sender_control rewrites: a SENDPICP that
// only sets controls (send control 0) stays as it is.
bool carries_send_control(WordKind kind, Word word) noexcept {
    return is_payload_send(kind) || (kind == WordKind::SendPicPair && (word & send_control_direction_mask) != 0);
}

// Records one time for a role of the row; false for a second one.
bool record_once(std::optional<std::uint32_t>& slot, std::uint32_t time) noexcept {
    if (slot) {
        return false;
    }
    slot = time;
    return true;
}

void write_optional(std::ostream& out, const char* name, const std::optional<std::uint32_t>& value) {
    out << ", " << name << ": ";
    if (value) {
        out << "Some(" << *value << ")";
    } else {
        out << "None";
    }
}

}  // namespace

// Returns absolute cycles measured from `base`: where the first payload send starts, where the
// last one ends, and where the RETURN is reached.
tl::expected<SenderRowTiming, ExchangeError> sender_row_timing(const RowWords& row, std::uint32_t base) {
    if (row[0] != sync_entry) {
        return fail(invariant::sender_row_entry);
    }
    const auto end = first_return(row);
    if (!end) {
        return fail(invariant::sender_row_return);
    }
    std::uint32_t cursor = base;
    std::optional<std::uint32_t> payload_start;
    std::uint32_t payload_end = 0;
    // Steps by instruction length so that operand words of multi-word instructions are never
    // classified as instructions.
    for (std::size_t i = 1; i < *end;) {
        const WordKind kind = classify_word(row[i]);
        const std::uint32_t before = cursor;
        if (!advance(cursor, word_cycles(kind, row[i]))) {
            return fail(invariant::sender_event_horizon_overflow);
        }
        // Delays between sends fall inside the payload window. For example, with base 0 and words
        // of 10, 64 and 36 cycles where the last two are sends, the window is 10 to 110 and the
        // horizon is 110.
        if (is_payload_send(kind)) {
            if (!payload_start) {
                payload_start = before;
            }
            payload_end = cursor;
        }
        i += instruction_word_count(kind);
    }
    // A row that times correctly but holds no Explicit or Offset send still fails.
    if (!payload_start) {
        return fail(invariant::sender_payload);
    }
    return SenderRowTiming{*payload_start, payload_end, cursor};
}

tl::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const RowWords& row, std::uint32_t base) {
    if (row[0] != sync_entry) {
        return fail(invariant::receive_row_entry);
    }
    // A row whose word 1 is RETURN has no events; otherwise the RETURN is
    // searched from word 2 on, which finds the same word.
    const auto end = first_return(row);
    if (!end) {
        return fail(invariant::receive_row_return);
    }

    ReceiveRowTiming timing;
    std::uint32_t cursor = base;
    for (std::size_t i = 1; i < *end;) {
        const Word word = row[i];
        const WordKind kind = classify_word(word);
        // A SENDPICP takes the next word as its second half and advances by its send count, not by
        // word_cycles.
        if (kind == WordKind::SendPicPair) {
            // Both controls of the pair take effect one cycle after the word
            // starts; the XPIC control is listed first.
            const Word second = row[i + 1];
            // Guards the `cursor + 1` event times below against wrapping.
            if (cursor == max_cycle) {
                return fail(invariant::receive_event_horizon_overflow);
            }
            const std::uint32_t xpic = sendpicp_xpic_value(second);
            const std::uint32_t pic = sendpicp_pic_value(word, second);
            timing.events.push_back({cursor + 1, xpic_word(xpic), xpic_event_kind(xpic)});
            timing.events.push_back({cursor + 1, pic_word(pic), pic_event_kind(pic)});
            if (!advance(cursor, send_count(word))) {
                return fail(invariant::receive_event_horizon_overflow);
            }
            i += 2;
            continue;
        }
        // For single control words, the event time is the cursor after the word's cycles, not its
        // start plus one as for SENDPICP.
        if (!advance(cursor, word_cycles(kind, word))) {
            return fail(invariant::receive_event_horizon_overflow);
        }
        if (kind == WordKind::XpicControl) {
            timing.events.push_back({cursor, word, xpic_event_kind(xpic_value(word))});
        } else if (kind == WordKind::PicControl) {
            timing.events.push_back({cursor, word, pic_event_kind(pic_value(word))});
        }
        i += 1;
    }

    // A second pass maps each event to exactly one role, and any role seen twice fails.
    for (const ReceiveEvent& event : timing.events) {
        switch (event.kind) {
        case ReceiveEventKind::XpicSource:
        case ReceiveEventKind::PairedXpicSource:
            if (!record_once(timing.source, event.time)) {
                return fail(invariant::multiple_receive_sources);
            }
            break;
        case ReceiveEventKind::XpicTeardown:
        case ReceiveEventKind::PairedXpicTeardown:
            if (!record_once(timing.teardown, event.time)) {
                return fail(invariant::multiple_receive_teardowns);
            }
            break;
        case ReceiveEventKind::PairedPicPointer:
        case ReceiveEventKind::PicPointer:
            if (!record_once(timing.pointer, event.time)) {
                return fail(invariant::multiple_receive_pointers);
            }
            // The pointer field counts 4-byte units, so a field of 16 gives byte address 64.
            timing.pointer_address = (event.word & pic_pointer_mask) * 4;
            break;
        case ReceiveEventKind::PicFormat: {
            const std::uint32_t format = event.word & pic_pointer_mask;
            // Format 1 or 2 opens the paired format, 0 closes it, and any other value is rejected.
            if (format == 1 || format == 2) {
                if (!record_once(timing.format_start, event.time)) {
                    return fail(invariant::multiple_paired_format_starts);
                }
            } else if (format == 0) {
                if (!record_once(timing.format_end, event.time)) {
                    return fail(invariant::multiple_paired_format_ends);
                }
            } else {
                return fail(invariant::paired_receive_format_value);
            }
            break;
        }
        }
    }

    // A paired row must close its format. Plain PicPointer events are relabeled so that every
    // pointer in the row carries the paired kind.
    if (timing.format_start) {
        if (!timing.format_end) {
            return fail(invariant::incomplete_paired_receive_format);
        }
        timing.paired = true;
        for (ReceiveEvent& event : timing.events) {
            if (event.kind == ReceiveEventKind::PicPointer) {
                event.kind = ReceiveEventKind::PairedPicPointer;
            }
        }
    } else {
        // An ordinary row may not hold paired XPIC events and needs both a source and a teardown.
        // Its pointer is optional.
        for (const ReceiveEvent& event : timing.events) {
            if (event.kind == ReceiveEventKind::PairedXpicSource ||
                event.kind == ReceiveEventKind::PairedXpicTeardown) {
                return fail(invariant::incomplete_paired_receive_format);
            }
        }
        if (!timing.source || !timing.teardown) {
            return fail(invariant::incomplete_ordinary_receive_mux);
        }
    }
    timing.horizon = cursor;
    return timing;
}

tl::expected<MulticastPlan, ExchangeError> MulticastPlan::prepare(const MulticastExchange& exchange) {
    // Every row is timed from base 0, so all times are relative to that row's own SYNC. The first
    // failing row's error is returned unchanged.
    const auto sender = sender_row_timing(exchange.sender_row, 0);
    if (!sender) {
        return tl::unexpected(sender.error());
    }
    std::vector<ReceiveRowTiming> receivers;
    receivers.reserve(exchange.receiver_rows.size());
    for (const RowWords& row : exchange.receiver_rows) {
        auto timing = receive_row_timing(row, 0);
        if (!timing) {
            return tl::unexpected(timing.error());
        }
        // Receiver timings keep the order of exchange.receiver_rows.
        receivers.push_back(*timing);
    }
    return MulticastPlan{std::move(receivers), exchange, *sender};
}

tl::expected<void, ExchangeError> set_sender_control(RowWords& row, std::uint8_t control) {
    // Control 0 is refused, as are values above max_send_control.
    if (control < 1 || control > max_send_control) {
        return fail(invariant::send_control);
    }
    bool written = false;
    // Walks the whole row, not just up to the RETURN, stepping by instruction length.
    for (std::size_t i = 0; i < row.size();) {
        const WordKind kind = classify_word(row[i]);
        if (carries_send_control(kind, row[i])) {
            // Clears the bits of max_send_control and ORs in the new value. Every carrier in the
            // row gets the same control.
            row[i] = (row[i] & ~Word{max_send_control}) | control;
            written = true;
        }
        i += instruction_word_count(kind);
    }
    // A row with no carrier fails as a missing payload.
    if (!written) {
        return fail(invariant::sender_payload);
    }
    return {};
}

tl::expected<void, ExchangeError> patch_sender_address(RowWords& row, std::uint32_t address) {
    for (std::size_t i = 0; i < row.size();) {
        const WordKind kind = classify_word(row[i]);
        if (kind == WordKind::SendExplicit) {
            // With the paired64 flag set in the send control, the operand counts 8-byte items;
            // otherwise it counts 4-byte ones.
            const std::uint32_t unit = (send_control_field(row[i]) & send_control_paired64) != 0 ? 8 : 4;
            if (address % unit != 0 || address / unit > max_source_operand) {
                return tl::unexpected(ExchangeError::address(address));
            }
            // The mask keeps bits 0–2 and 21–31, and the scaled address goes into bits 3–20. For
            // example, address 256 with unit 4 gives operand 64, which is written as 0x200.
            row[i] = (row[i] & 0xFFE00007U) | ((address / unit) << 3);
            // Only the first Explicit SEND is patched; later ones keep their operands.
            return {};
        }
        i += instruction_word_count(kind);
    }
    // A row with no Explicit SEND reports the same address error as an out-of-range address.
    return tl::unexpected(ExchangeError::address(address));
}

tl::expected<void, ExchangeError> patch_receive_address(RowWords& row, std::uint32_t address) {
    if (address % 4 != 0 || address > max_receive_byte_address) {
        return tl::unexpected(ExchangeError::address(address));
    }
    const std::uint32_t pointer = pic_pointer_value(address);
    for (std::size_t index = 0; index < row.size();) {
        const Word word = row[index];
        // Words below sendpicp_first are one-word instructions; the others are two-word SENDPICPs.
        if (word < sendpicp_first) {  // a one-word instruction
            if (is_pic_pointer(word)) {
                row[index] = with_pic_pointer(word, pointer);
                return {};
            }
            index += 1;
            continue;
        }
        // The pointer sits in the SENDPICP's second word, so a pair that starts on the last word
        // is truncated.
        if (sendpicp_sets_pointer(word)) {
            if (index + 1 >= row.size()) {
                return fail(invariant::truncated_sendpicp_payload);
            }
            row[index + 1] = sendpicp_with_pointer(row[index + 1], pointer);
            return {};
        }
        // A SENDPICP that does not set the pointer is skipped as a whole, including its second
        // word.
        index += 2;
    }
    return tl::unexpected(ExchangeError::address(address));
}

tl::expected<RowWords, ExchangeError> finalize_point_receiver(const PointReceiverRow& receiver, std::uint16_t value) {
    // An out-of-range index and an oversized value both report the same invariant.
    if (receiver.patch_index >= receiver.words.size() || value > xpic_source_mask) {
        return fail(invariant::point_receiver_patch_index);
    }
    // Zero-initialised, so positions beyond receiver.words stay zero.
    RowWords row{};
    for (std::size_t i = 0; i < receiver.words.size(); ++i) {
        row[i] = receiver.words[i];
    }
    Word& patched = row[receiver.patch_index];
    // Only the xpic_source_mask bits of the patched word change; the rest of the word is kept.
    patched = (patched & ~Word{xpic_source_mask}) | value;
    return row;
}

RowEvents::RowEvents(std::initializer_list<ReceiveEvent> events) {
    for (const ReceiveEvent& event : events) {
        push_back(event);
    }
}

void RowEvents::push_back(const ReceiveEvent& event) {
    // A full buffer is treated as a programming error, not a recoverable failure.
    VORN_CHECK(size_ < capacity, "a receive row holds at most one event per word");
    slots_[size_++] = event;
}

std::ostream& operator<<(std::ostream& out, const RowEvents& events) {
    out << "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        out << (i == 0 ? "" : ", ") << events[i];
    }
    return out << "]";
}

std::ostream& operator<<(std::ostream& out, const SenderRowTiming& timing) {
    return out << "SenderRowTiming { payload_start: " << timing.payload_start << ", payload_end: " << timing.payload_end
               << ", horizon: " << timing.horizon << " }";
}

// Optional fields print as Some(n) or None, always in this fixed order.
std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing) {
    out << "ReceiveRowTiming { events: " << timing.events;
    write_optional(out, "source", timing.source);
    write_optional(out, "teardown", timing.teardown);
    write_optional(out, "format_start", timing.format_start);
    write_optional(out, "format_end", timing.format_end);
    write_optional(out, "pointer", timing.pointer);
    write_optional(out, "pointer_address", timing.pointer_address);
    return out << ", horizon: " << timing.horizon << ", paired: " << (timing.paired ? "true" : "false") << " }";
}

}  // namespace vorn::exchange
