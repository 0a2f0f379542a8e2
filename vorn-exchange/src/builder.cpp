#include "vorn/exchange/builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "vorn/exchange/diagnostic.hpp"
#include "vorn/runtime/check.hpp"
#include "vorn/runtime/saturating.hpp"

namespace vorn::exchange {

namespace {

constexpr std::size_t rows_per_chunk = Chunked<ScheduledSenderRow>::chunk_size;

// The idle cycles between a sender row's payload end and the next row's
// payload start; `row` has a next row.
std::uint32_t sender_row_gap(const Chunked<ScheduledSenderRow>& rows, std::size_t row) {
    const std::uint32_t end = rows[row].payload_end;
    const std::uint32_t next = rows[row + 1].payload_start;
    return next > end ? next - end : 0;
}

// Where the rows of `chunk` that have a next row end, among `len` rows: the
// rows whose gaps the chunk's widest gap covers.
std::size_t gap_rows_end(std::size_t chunk, std::size_t len) { return std::min((chunk + 1) * rows_per_chunk, len - 1); }

}  // namespace

namespace detail {

// The only writer of tile schedules. Every change goes through note_change,
// which keeps the encoding bookkeeping: a computed encoding of the state
// before the change becomes the base of the next encoding, the clean prefix
// shrinks to the first changed position, and the state gets a cell of its
// own (copies still in the old state keep the old cell).
struct TileScheduleEditor {
    TileProgramSchedule& schedule;

    void note_change(std::size_t first_row, std::size_t first_event) {
        auto& cell = schedule.encoding_;
        if (cell->value) {
            schedule.previous_ = cell;  // so the cell is shared, and kept, below
            schedule.clean_sender_rows_ = schedule.sender_rows_.len();
            schedule.clean_receive_events_ = schedule.receive_events_.len();
        }
        schedule.clean_sender_rows_ = std::min(schedule.clean_sender_rows_, first_row);
        schedule.clean_receive_events_ = std::min(schedule.clean_receive_events_, first_event);
        if (cell.use_count() == 1) {
            cell->value.reset();
        } else {
            cell = std::make_shared<TileProgramSchedule::EncodingCell>();
        }
    }

    void insert_sender_row(std::size_t position, const ScheduledSenderRow& row) {
        note_change(position, schedule.receive_events_.len());
        schedule.sender_rows_.insert(position, row);
        update_sender_row_gaps(position);
    }

    // After a row was inserted at `position`: the gap after the row before
    // it changed, and every row from there on moved one place, so the
    // chunks from the one before it to the end are measured again; a row
    // appended at the end only adds the gap before it. While the rows fit
    // in two chunks no gaps are kept: a search reads those few rows.
    void update_sender_row_gaps(std::size_t position) {
        const Chunked<ScheduledSenderRow>& rows = schedule.sender_rows_;
        std::vector<std::uint32_t>& gaps = schedule.sender_row_gaps_;
        const std::size_t len = rows.len();
        const std::size_t chunks = (len + rows_per_chunk - 1) / rows_per_chunk;
        if (chunks <= 2) {
            return;
        }
        const bool newly_kept = gaps.empty();  // the rows have just passed two chunks
        gaps.resize(chunks, 0);
        if (!newly_kept && position + 1 == len) {
            std::uint32_t& widest = gaps[(position - 1) / rows_per_chunk];
            widest = std::max(widest, sender_row_gap(rows, position - 1));
            return;
        }
        const std::size_t first = newly_kept || position == 0 ? 0 : position - 1;
        for (std::size_t chunk = first / rows_per_chunk; chunk < chunks; ++chunk) {
            std::uint32_t widest = 0;
            const std::size_t end = gap_rows_end(chunk, len);
            for (std::size_t row = chunk * rows_per_chunk; row < end; ++row) {
                widest = std::max(widest, sender_row_gap(rows, row));
            }
            gaps[chunk] = widest;
        }
    }
    void insert_receive_event(std::size_t position, const ReceiveEvent& event) {
        note_change(schedule.sender_rows_.len(), position);
        schedule.receive_events_.insert(position, event);
    }
    void remove_receive_event(std::size_t position) {
        note_change(schedule.sender_rows_.len(), position);
        schedule.receive_events_.remove(position);
    }
    void raise_horizon(std::uint32_t horizon) {
        if (horizon > schedule.horizon_) {
            note_change(schedule.sender_rows_.len(), schedule.receive_events_.len());
            schedule.horizon_ = horizon;
        }
    }
    // Not part of what the encoder reads, so the encoding stays valid.
    void raise_busy_until(std::uint32_t cycle) { schedule.busy_until_ = std::max(schedule.busy_until_, cycle); }
    void set_receive_stream(const ReceiveStream& stream) { schedule.receive_stream_ = stream; }
};

}  // namespace detail

namespace {

using detail::BuilderScratch;
using detail::TileScheduleEditor;
using detail::TimedRequest;
using StagedTiles = std::vector<std::pair<std::uint16_t, TileProgramSchedule>>;

constexpr std::uint64_t max_cycle = std::numeric_limits<std::uint32_t>::max();

tl::unexpected<ExchangeError> fail(InvariantName name) { return tl::unexpected(ExchangeError::schedule(name)); }

constexpr std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : 0; }

using runtime::saturating_add;

// ---------------------------------------------------------------------------
// Lookups in sorted tile schedules.

// Index of the first event at `time` or later.
std::size_t first_event_from(const Chunked<ReceiveEvent>& events, std::uint64_t time) {
    return events.partition_point([&](const ReceiveEvent& event) { return event.time < time; });
}

// Index after the last event at `time` or earlier: where an event at `time`
// goes behind the ones already there.
std::size_t event_insertion_point(const Chunked<ReceiveEvent>& events, std::uint32_t time) {
    return events.partition_point([&](const ReceiveEvent& event) { return event.time <= time; });
}

// True when a receive event lies at `start` or `start` + 1, the two cycles
// on which a payload's initial send cannot carry a control.
bool event_near_payload_start(const Chunked<ReceiveEvent>& events, std::uint64_t start) {
    const ReceiveEvent* event = events.get(first_event_from(events, start));
    return event != nullptr && event->time <= start + 1;
}

// Index of the event of `kind` at `time`, if there is one.
std::optional<std::size_t> find_event(const Chunked<ReceiveEvent>& events, std::uint32_t time, ReceiveEventKind kind) {
    for (std::size_t index = first_event_from(events, time); index < events.len() && events[index].time == time;
         ++index) {
        if (events[index].kind == kind) {
            return index;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Receive windows and how they meet a tile's events.

// scheduled_receive_window written into `window`, reusing its event storage
// (the searches build one window per receiver and candidate offset). On
// failure `window` is left in no particular state.
tl::expected<void, ExchangeError> build_receive_window(ScheduledReceiverWindow& window, const ReceiveRowTiming& timing,
                                                       std::uint32_t offset, std::uint32_t items,
                                                       const std::optional<ReceiveStream>& stream);

// The stream's teardown that a window starting its source exactly when the
// stream's source is free takes over (the mux switches from the old source
// to the new one without being released): the ordinary teardown between two
// ordinary receives, the paired one between two paired receives of one
// continuing format.
std::optional<ReceiveEventKind> superseded_teardown(const ReceiveStream& stream,
                                                    const ScheduledReceiverWindow& window) noexcept {
    if (window.source_start != stream.source_free) {
        return std::nullopt;
    }
    if (!stream.paired && !window.paired) {
        return ReceiveEventKind::XpicTeardown;
    }
    if (stream.paired && window.paired && window.continues_format) {
        return ReceiveEventKind::PairedXpicTeardown;
    }
    return std::nullopt;
}

// Whether the window event of kind `kind` at `time` may share its cycle with
// the tile's existing event `existing`.
//
// Two events the staging removes do not count: the stream's teardown taken
// over by the new source, and the stream's format end when the window
// continues the format (the window's own format start there is dropped, so
// the format simply stays open). Without a continuation the format end stays
// in the program, and nothing else may be issued on its cycle: a second
// paired receive with another format value, or an ordinary receive after a
// paired one, has to wait a cycle.
bool may_share_cycle(const std::optional<ReceiveStream>& stream, const ScheduledReceiverWindow& window,
                     std::uint32_t time, ReceiveEventKind kind, const ReceiveEvent& existing) {
    if (stream) {
        if (window.continues_format && stream->format_end == time && existing.kind == ReceiveEventKind::PicFormat) {
            return true;
        }
        if (const auto teardown = superseded_teardown(*stream, window);
            teardown && time == stream->source_free && existing.kind == *teardown) {
            return true;
        }
    }
    return forms_sendpicp_pair(kind, existing.kind);
}

// True when a window event cannot be issued beside the tile's program: it
// meets an existing event it cannot share a cycle with, or falls on the
// first payload cycle of a sender row or the cycle after it.
//
// The window's events are sorted by time, so the tile's events and rows are
// searched once, for the first of them, and then followed forward.
bool window_conflicts(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window) {
    const Chunked<ReceiveEvent>& events = tile.receive_events();
    const Chunked<ScheduledSenderRow>& rows = tile.sender_rows();
    std::size_t index = 0;  // the first tile event at the window event's cycle or later
    std::size_t row = 0;    // the first row whose payload starts at that cycle less one or later
    bool searched = false;
    for (const ReceiveEvent& event : window.events) {
        const std::uint32_t time = event.time;
        const std::uint32_t earliest = time == 0 ? 0 : time - 1;
        const auto event_before = [&](const ReceiveEvent& existing) { return existing.time < time; };
        const auto row_before = [&](const ScheduledSenderRow& r) { return r.payload_start < earliest; };
        index = searched ? events.partition_point_from(index, event_before) : events.partition_point(event_before);
        row = searched ? rows.partition_point_from(row, row_before) : rows.partition_point(row_before);
        searched = true;
        for (std::size_t at = index; at < events.len() && events[at].time == time; ++at) {
            if (!may_share_cycle(tile.receive_stream(), window, time, event.kind, events[at])) {
                return true;
            }
        }
        const ScheduledSenderRow* next = rows.get(row);
        if (next != nullptr && next->payload_start <= time) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The transfer being placed.

struct Request {
    std::uint16_t sender;
    std::span<const std::uint16_t> partners;
    std::span<const std::uint16_t> receivers;
    const MulticastPlan& plan;
    std::uint32_t items;
};

tl::expected<void, ExchangeError> check_request(std::span<const TileProgramSchedule> tiles, std::uint16_t sender,
                                                std::span<const std::uint16_t> receivers, const MulticastPlan& plan) {
    if (sender >= tiles.size()) {
        return tl::unexpected(ExchangeError::tile(sender));
    }
    if (receivers.size() != plan.receive_timings().size()) {
        return fail(invariant::receiver_row_count);
    }
    return {};
}

// ---------------------------------------------------------------------------
// The earliest offset by the placement rules.

// Where the sender's rules stopped looking: the rows before `row` end, and
// the events before `event` lie, before the payload start last tried. The
// start only moves later within one search, so the next lookup can go on
// from there.
struct SenderCursor {
    std::size_t row = 0;
    std::size_t event = 0;
};

// The first row from `from` on (from < len) whose gap to the next row is at
// least `length` cycles, or the last row: behind it a payload of that
// length pushed back from row `from` comes to rest. Chunks whose widest gap
// is narrower are passed over by their recorded gap alone.
std::size_t row_before_room(const TileProgramSchedule& tile, std::size_t from, std::uint32_t length) {
    const Chunked<ScheduledSenderRow>& rows = tile.sender_rows();
    const std::span<const std::uint32_t> gaps = tile.sender_row_gaps();
    const std::size_t last = rows.len() - 1;
    std::size_t row = from;
    std::size_t chunk = from / rows_per_chunk;
    for (;;) {
        // The rows of this chunk that have a next row; all of them when the
        // tile keeps no gaps.
        const std::size_t end = gaps.empty() ? last : gap_rows_end(chunk, rows.len());
        for (; row < end; ++row) {
            if (sender_row_gap(rows, row) >= length) {
                return row;
            }
        }
        if (row >= last) {
            return last;
        }
        ++chunk;
        while (chunk < gaps.size() && gaps[chunk] < length) {
            ++chunk;
        }
        if (chunk >= gaps.size()) {
            return last;
        }
        row = chunk * rows_per_chunk;
    }
}

// The sender's rules, repeated until none moves the offset: not before the
// tile is free as a partner, no overlap with its payloads, no receive event
// on the new payload's first cycle or the cycle after. `cursor` belongs to
// one search (its offsets never decrease).
tl::expected<std::uint32_t, ExchangeError> apply_sender_rules(const TileProgramSchedule& tile,
                                                              const SenderRowTiming& timing, std::uint32_t offset,
                                                              SenderCursor& cursor) {
    const Chunked<ScheduledSenderRow>& rows = tile.sender_rows();
    const Chunked<ReceiveEvent>& events = tile.receive_events();
    for (;;) {
        offset = std::max(offset, saturating_sub(tile.busy_until(), timing.payload_start));
        if (std::uint64_t{offset} + timing.payload_end > max_cycle) {
            return fail(invariant::send_offset_overflow);
        }
        std::uint32_t start = offset + timing.payload_start;
        const std::uint32_t end = offset + timing.payload_end;
        // Payloads never overlap, so their ends are sorted like their starts:
        // the first row ending after `start`, from where the last one was.
        cursor.row = rows.partition_point_from(cursor.row,
                                               [&](const ScheduledSenderRow& row) { return row.payload_end <= start; });
        const ScheduledSenderRow* next = rows.get(cursor.row);
        if (next != nullptr && next->payload_start < end) {
            // A packed stretch of rows: the payload moves behind each row it
            // overlaps, so it comes to rest behind the first row from here
            // with room for it before the next (or behind the last row).
            if (next->payload_end < timing.payload_start) {
                return fail(invariant::send_offset_order);
            }
            const std::size_t behind =
                row_before_room(tile, cursor.row, saturating_sub(timing.payload_end, timing.payload_start));
            offset = rows[behind].payload_end - timing.payload_start;
            if (std::uint64_t{offset} + timing.payload_end > max_cycle) {
                return fail(invariant::send_offset_overflow);
            }
            start = offset + timing.payload_start;
            cursor.row = behind + 1;
        }
        // No event on the start cycle or the one after (as
        // event_near_payload_start).
        cursor.event =
            events.partition_point_from(cursor.event, [&](const ReceiveEvent& event) { return event.time < start; });
        const ReceiveEvent* event = events.get(cursor.event);
        if (event != nullptr && event->time <= std::uint64_t{start} + 1) {
            if (offset == max_cycle) {
                return fail(invariant::send_offset_overflow);
            }
            ++offset;
            continue;
        }
        return offset;
    }
}

// The receiver's stream rules: the new receive starts its source and pointer
// only when the previous receive of the tile has released them.
tl::expected<std::uint32_t, ExchangeError> apply_stream_rules(const ReceiveStream& stream,
                                                              const ReceiveRowTiming& timing, std::uint32_t offset) {
    if (!timing.source && !timing.format_start) {
        return fail(invariant::receive_source_timing);
    }
    if (!timing.pointer) {
        return fail(invariant::receive_pointer_event);
    }
    const std::uint32_t source = timing.source ? *timing.source : *timing.format_start;
    offset = std::max(offset, saturating_sub(stream.source_free, source));
    if (!stream.paired && timing.format_start) {
        offset = std::max(offset, saturating_sub(stream.pointer_free, *timing.format_start));
    }
    return std::max(offset, saturating_sub(stream.pointer_free, *timing.pointer));
}

// `window` is storage for the receivers' windows.
tl::expected<std::uint32_t, ExchangeError> placement_offset(std::span<const TileProgramSchedule> tiles,
                                                            const Request& request, std::uint32_t offset,
                                                            ScheduledReceiverWindow& window) {
    const SenderRowTiming& sender_timing = request.plan.sender_timing();
    const std::span<const ReceiveRowTiming> receive_timings = request.plan.receive_timings();
    const TileProgramSchedule& sender = tiles[request.sender];
    SenderCursor cursor;
    for (;;) {
        auto sent = apply_sender_rules(sender, sender_timing, offset, cursor);
        if (!sent) {
            return sent;
        }
        offset = *sent;

        const std::uint32_t after_sender = offset;
        for (const std::uint16_t partner : request.partners) {
            if (partner >= tiles.size()) {
                return tl::unexpected(ExchangeError::tile(partner));
            }
            const TileProgramSchedule& tile = tiles[partner];
            const std::uint32_t last_payload_end =
                tile.sender_rows().empty() ? 0 : tile.sender_rows().back().payload_end;
            offset = std::max({offset, tile.busy_until(), last_payload_end});
        }
        if (offset != after_sender) {
            continue;
        }

        bool moved = false;
        for (std::size_t i = 0; i < request.receivers.size() && !moved; ++i) {
            const std::uint16_t receiver = request.receivers[i];
            if (receiver >= tiles.size()) {
                return tl::unexpected(ExchangeError::tile(receiver));
            }
            const TileProgramSchedule& tile = tiles[receiver];
            const ReceiveRowTiming& timing = receive_timings[i];
            if (tile.receive_stream()) {
                auto ruled = apply_stream_rules(*tile.receive_stream(), timing, offset);
                if (!ruled) {
                    return ruled;
                }
                if (*ruled != offset) {
                    offset = *ruled;
                    moved = true;
                    continue;
                }
            }
            if (auto built = build_receive_window(window, timing, offset, request.items, tile.receive_stream());
                !built) {
                return tl::unexpected(built.error());
            }
            if (window_conflicts(tile, window)) {
                if (offset == max_cycle) {
                    return fail(invariant::receive_offset_overflow);
                }
                ++offset;
                moved = true;
            }
        }
        if (!moved) {
            return offset;
        }
    }
}

// ---------------------------------------------------------------------------
// Changing tile schedules: every change is first checked against the tile as
// it is (check_send, check_receive), then written (apply_send,
// apply_receive). Staging writes into copies of the involved schedules; a
// commit that nothing staged writes into the tiles themselves, after every
// check has passed.

// A new sender row: where it goes and the horizon it needs.
struct SendChange {
    std::size_t position = 0;
    ScheduledSenderRow row;
    std::uint32_t horizon = 0;
};

tl::expected<SendChange, ExchangeError> check_send(const TileProgramSchedule& schedule, const Request& request,
                                                   std::uint32_t offset) {
    const SenderRowTiming& timing = request.plan.sender_timing();
    const Chunked<ScheduledSenderRow>& rows = schedule.sender_rows();
    const std::uint64_t start = std::uint64_t{offset} + timing.payload_start;
    const std::uint64_t end = std::uint64_t{offset} + timing.payload_end;
    const std::uint64_t horizon = std::uint64_t{offset} + timing.horizon;
    const std::size_t position =
        rows.partition_point([&](const ScheduledSenderRow& row) { return row.payload_start < start; });
    if ((position > 0 && rows[position - 1].payload_end > start) ||
        (position < rows.len() && rows[position].payload_start < end)) {
        return fail(invariant::overlapping_outgoing_messages);
    }
    if (event_near_payload_start(schedule.receive_events(), start)) {
        return fail(invariant::unencodable_initial_send_control);
    }
    if (horizon > max_cycle) {
        return fail(invariant::sender_event_horizon_overflow);
    }
    return SendChange{position,
                      ScheduledSenderRow{request.plan.exchange().sender_row, static_cast<std::uint32_t>(start),
                                         static_cast<std::uint32_t>(end)},
                      static_cast<std::uint32_t>(horizon)};
}

void apply_send(TileProgramSchedule& schedule, const SendChange& change) {
    TileScheduleEditor editor{schedule};
    editor.insert_sender_row(change.position, change.row);
    editor.raise_horizon(change.horizon);
}

// The stream a receive leaves, its window already built from the tile's
// stream, checked against that stream.
tl::expected<ReceiveStream, ExchangeError> check_built_receive(const TileProgramSchedule& schedule, std::uint32_t items,
                                                               const ScheduledReceiverWindow& window) {
    const std::optional<ReceiveStream>& stream = schedule.receive_stream();
    ReceiveStream next;
    if (window.address) {
        const std::uint64_t item_bytes = window.paired ? 8 : 4;
        const std::uint64_t next_address = *window.address + std::uint64_t{items} * item_bytes;
        if (next_address > std::numeric_limits<std::uint32_t>::max()) {
            return fail(invariant::receive_address_overflow);
        }
        next.next_address = static_cast<std::uint32_t>(next_address);
    }
    if (stream && (window.source_start < stream->source_free || window.receive_start < stream->pointer_free)) {
        return fail(invariant::overlapping_receive_streams);
    }
    next.format_open = window.opens_format;
    next.format_value = window.format_value;
    next.format_end = window.format_end;
    next.source_free = window.source_end;
    next.pointer_free = window.receive_completion;
    next.paired = window.paired;
    return next;
}

// The receiver's window at `offset` (written into `window`) and the stream
// the receive leaves, checked against the tile's stream.
tl::expected<ReceiveStream, ExchangeError> check_receive(const TileProgramSchedule& schedule,
                                                         const ReceiveRowTiming& timing, std::uint32_t offset,
                                                         std::uint32_t items, ScheduledReceiverWindow& window) {
    if (auto built = build_receive_window(window, timing, offset, items, schedule.receive_stream()); !built) {
        return tl::unexpected(built.error());
    }
    return check_built_receive(schedule, items, window);
}

// Writes a checked receive: the controls it supersedes go, its window's
// events go in behind the events already at their cycles, and the tile
// takes its stream.
void apply_receive(TileProgramSchedule& schedule, const ScheduledReceiverWindow& window, const ReceiveStream& next) {
    TileScheduleEditor editor{schedule};
    if (const std::optional<ReceiveStream>& stream = schedule.receive_stream()) {
        if (window.continues_format && stream->format_end) {
            if (const auto index =
                    find_event(schedule.receive_events(), *stream->format_end, ReceiveEventKind::PicFormat)) {
                editor.remove_receive_event(*index);
            }
        }
        if (const auto teardown = superseded_teardown(*stream, window)) {
            if (const auto index = find_event(schedule.receive_events(), stream->source_free, *teardown)) {
                editor.remove_receive_event(*index);
            }
        }
    }
    for (const ReceiveEvent& event : window.events) {
        editor.insert_receive_event(event_insertion_point(schedule.receive_events(), event.time), event);
    }
    editor.raise_horizon(window.receive_end);
    editor.set_receive_stream(next);
}

// Finds receivers named twice: long receiver lists with a table of the
// tiles (kept between calls, cleared after use), short ones by scanning.
class RepeatedTiles {
public:
    RepeatedTiles(std::vector<bool>& table, std::span<const std::uint16_t> receivers, std::size_t tile_count)
        : table_(table), receivers_(receivers), use_table_(receivers.size() > scan_limit) {
        if (use_table_ && table_.size() != tile_count) {
            table_.assign(tile_count, false);
        }
    }
    RepeatedTiles(const RepeatedTiles&) = delete;
    RepeatedTiles& operator=(const RepeatedTiles&) = delete;
    ~RepeatedTiles() {
        if (use_table_) {
            for (std::size_t i = 0; i < marked_; ++i) {
                table_[receivers_[i]] = false;
            }
        }
    }

    // Whether receivers[index] occurs among receivers[0..index); indices
    // are asked in order, each in range of the tile count.
    bool repeats_earlier(std::size_t index) {
        const std::uint16_t tile = receivers_[index];
        if (!use_table_) {
            const auto earlier = receivers_.begin() + static_cast<std::ptrdiff_t>(index);
            return std::find(receivers_.begin(), earlier, tile) != earlier;
        }
        if (table_[tile]) {
            return true;
        }
        table_[tile] = true;
        marked_ = index + 1;
        return false;
    }

private:
    static constexpr std::size_t scan_limit = 16;
    std::vector<bool>& table_;
    std::span<const std::uint16_t> receivers_;
    bool use_table_;
    std::size_t marked_ = 0;
};

// The sender's and every receiver's schedule with the transfer inserted at
// `offset` (sender first, receivers in order, each tile once); with
// `validate` every one of them is encoded and the first error returned.
tl::expected<StagedTiles, ExchangeError> stage_transfer(std::span<const TileProgramSchedule> tiles,
                                                        const Request& request, std::uint32_t offset, bool validate,
                                                        BuilderScratch& scratch) {
    const std::span<const ReceiveRowTiming> receive_timings = request.plan.receive_timings();
    StagedTiles staged;
    staged.reserve(1 + request.receivers.size());
    staged.emplace_back(request.sender, tiles[request.sender]);
    auto send = check_send(staged.front().second, request, offset);
    if (!send) {
        return tl::unexpected(send.error());
    }
    apply_send(staged.front().second, *send);

    RepeatedTiles repeated(scratch.seen, request.receivers, tiles.size());
    ScheduledReceiverWindow& window = scratch.window;
    for (std::size_t i = 0; i < request.receivers.size(); ++i) {
        const std::uint16_t receiver = request.receivers[i];
        if (receiver >= tiles.size()) {
            return tl::unexpected(ExchangeError::tile(receiver));
        }
        if (repeated.repeats_earlier(i)) {
            return tl::unexpected(ExchangeError::duplicate_tile());
        }
        std::size_t slot = 0;
        if (receiver != request.sender) {
            slot = staged.size();
            staged.emplace_back(receiver, tiles[receiver]);
        }
        auto next = check_receive(staged[slot].second, receive_timings[i], offset, request.items, window);
        if (!next) {
            return tl::unexpected(next.error());
        }
        apply_receive(staged[slot].second, window, *next);
    }

    if (validate) {
        for (const auto& entry : staged) {
            if (auto encoded = entry.second.encoded(); !encoded) {
                return tl::unexpected(encoded.error());
            }
        }
    }
    return staged;
}

// The partner tiles' rule of a commit: none is the sender, none is named
// twice, all are tiles of the builder.
tl::expected<void, ExchangeError> check_partners(std::size_t tile_count, std::uint16_t sender,
                                                 std::span<const std::uint16_t> partner_tiles) {
    for (std::size_t j = 0; j < partner_tiles.size(); ++j) {
        const std::uint16_t partner = partner_tiles[j];
        const auto earlier = partner_tiles.begin() + static_cast<std::ptrdiff_t>(j);
        if (partner == sender || std::find(partner_tiles.begin(), earlier, partner) != earlier) {
            return tl::unexpected(ExchangeError::duplicate_tile());
        }
        if (partner >= tile_count) {
            return tl::unexpected(ExchangeError::tile(partner));
        }
    }
    return {};
}

// Commits the transfer into the tiles themselves. Every check that staging
// and the partner rule make runs first, in their order, so that a failing
// commit changes nothing; then the changes are written in staging's order
// (the send, each receive, each partner kept busy until `send_end`).
//
// The receivers' windows at `offset` are already in scratch.windows, built
// from the tiles as they are now (transfer_timing_at leaves them there);
// building them again here would give the same windows.
tl::expected<void, ExchangeError> commit_in_place(std::span<TileProgramSchedule> tiles, const Request& request,
                                                  std::uint32_t offset, std::uint32_t send_end,
                                                  BuilderScratch& scratch) {
    auto send = check_send(tiles[request.sender], request, offset);
    if (!send) {
        return tl::unexpected(send.error());
    }
    const std::size_t receivers = request.receivers.size();
    VORN_CHECK(scratch.windows.size() >= receivers, "a commit needs the window of every receiver");
    scratch.streams.resize(receivers);
    {
        RepeatedTiles repeated(scratch.seen, request.receivers, tiles.size());
        for (std::size_t i = 0; i < receivers; ++i) {
            const std::uint16_t receiver = request.receivers[i];
            if (receiver >= tiles.size()) {
                return tl::unexpected(ExchangeError::tile(receiver));
            }
            if (repeated.repeats_earlier(i)) {
                return tl::unexpected(ExchangeError::duplicate_tile());
            }
            auto next = check_built_receive(tiles[receiver], request.items, scratch.windows[i]);
            if (!next) {
                return tl::unexpected(next.error());
            }
            scratch.streams[i] = *next;
        }
    }
    if (auto partners = check_partners(tiles.size(), request.sender, request.partners); !partners) {
        return partners;
    }

    apply_send(tiles[request.sender], *send);
    for (std::size_t i = 0; i < receivers; ++i) {
        apply_receive(tiles[request.receivers[i]], scratch.windows[i], scratch.streams[i]);
    }
    for (const std::uint16_t partner : request.partners) {
        TileScheduleEditor editor{tiles[partner]};
        editor.raise_busy_until(send_end);
        editor.raise_horizon(send_end);
    }
    return {};
}

bool staged_matches(const StagedTransfer& staged, const Request& request, std::uint32_t offset) {
    const MulticastExchange& exchange = request.plan.exchange();
    return staged.sender == request.sender && staged.offset == offset && staged.items == request.items &&
           std::equal(staged.receivers.begin(), staged.receivers.end(), request.receivers.begin(),
                      request.receivers.end()) &&
           staged.sender_row == exchange.sender_row && staged.receiver_rows == exchange.receiver_rows;
}

// The encoding work one validation may cost: the size of every involved
// tile's schedule.
std::uint64_t validation_work(std::span<const TileProgramSchedule> tiles, const Request& request) {
    const auto size_of = [&](std::uint16_t tile) {
        const TileProgramSchedule& schedule = tiles[tile];
        return saturating_add(saturating_add(schedule.sender_rows().len(), schedule.receive_events().len()), 1);
    };
    std::uint64_t work = size_of(request.sender);
    for (const std::uint16_t receiver : request.receivers) {
        work = saturating_add(work, size_of(receiver));
    }
    return work;
}

// Takes `work` from the counter when it holds that much; otherwise leaves it.
bool charge(std::atomic<std::uint64_t>& budget, std::uint64_t work) {
    std::uint64_t remaining = budget.load(std::memory_order_relaxed);
    do {
        if (remaining < work) {
            return false;
        }
    } while (!budget.compare_exchange_weak(remaining, remaining - work, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Receive windows.

namespace {

tl::expected<void, ExchangeError> build_receive_window(ScheduledReceiverWindow& window, const ReceiveRowTiming& timing,
                                                       std::uint32_t offset, std::uint32_t items,
                                                       const std::optional<ReceiveStream>& stream) {
    std::vector<ReceiveEvent> events = std::move(window.events);
    events.clear();
    window = ScheduledReceiverWindow{};
    window.events = std::move(events);

    bool overflow = false;
    const auto at = [&](std::uint32_t time) {
        const std::uint64_t shifted = std::uint64_t{offset} + time;
        overflow = overflow || shifted > max_cycle;
        return static_cast<std::uint32_t>(shifted);
    };
    const auto at_optional = [&](const std::optional<std::uint32_t>& time) -> std::optional<std::uint32_t> {
        if (!time) {
            return std::nullopt;
        }
        return at(*time);
    };

    window.events.reserve(timing.events.size());
    for (const ReceiveEvent& event : timing.events) {
        window.events.push_back(ReceiveEvent{at(event.time), event.word, event.kind});
    }
    at_optional(timing.teardown);  // moves to the source end, but must fit like every time of the row
    const std::optional<std::uint32_t> source = at_optional(timing.source);
    const std::optional<std::uint32_t> format_start = at_optional(timing.format_start);
    const std::optional<std::uint32_t> format_end = at_optional(timing.format_end);
    const std::optional<std::uint32_t> pointer = at_optional(timing.pointer);
    const std::uint32_t horizon = at(timing.horizon);
    if (overflow) {
        return fail(invariant::receive_offset_overflow);
    }

    const std::optional<std::uint32_t> source_start = source ? source : format_start;
    if (!source_start) {
        return fail(invariant::receive_source_timing);
    }
    if (std::uint64_t{*source_start} + items > max_cycle) {
        return fail(invariant::receive_source_timing_overflow);
    }
    window.source_start = *source_start;
    window.source_end = *source_start + items;

    // The row's format-start control, if it has one.
    if (timing.format_start) {
        for (const ReceiveEvent& event : timing.events) {
            if (event.kind == ReceiveEventKind::PicFormat && event.time == *timing.format_start) {
                window.opens_format = true;
                window.format_value = pic_value(event.word) & pic_pointer_mask;
                break;
            }
        }
    }
    window.continues_format = window.opens_format && stream && stream->format_open &&
                              stream->format_value == window.format_value && stream->format_end == format_start;
    window.continues_address = !timing.paired && stream && !stream->paired && stream->next_address &&
                               timing.pointer_address == stream->next_address;

    if (!pointer) {
        return fail(invariant::receive_pointer_event);
    }
    if (std::uint64_t{*pointer} + items > max_cycle) {
        return fail(invariant::receive_payload_timing_overflow);
    }
    window.receive_start = *pointer;
    window.receive_completion = *pointer + items;
    window.receive_end = std::max({horizon, window.source_end, window.receive_completion});
    window.address = timing.pointer_address;
    window.paired = timing.paired;
    window.format_end = format_end;

    // The ordinary teardown releases the mux when the last item has passed;
    // a pointer already standing at the address and a format that is
    // already open need no control.
    bool format_start_dropped = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < window.events.size(); ++i) {
        ReceiveEvent event = window.events[i];
        if (event.kind == ReceiveEventKind::XpicTeardown) {
            event.time = window.source_end;
        } else if (window.continues_address && event.kind == ReceiveEventKind::PicPointer) {
            continue;
        } else if (window.continues_format && !format_start_dropped && event.kind == ReceiveEventKind::PicFormat &&
                   event.time == *format_start) {
            format_start_dropped = true;
            continue;
        }
        window.events[kept++] = event;
    }
    window.events.resize(kept);
    // Stable by time. A row holds a handful of events, in order but for the
    // teardown moved to the source end: an insertion sort, which (unlike
    // std::stable_sort) needs no buffer.
    for (std::size_t i = 1; i < window.events.size(); ++i) {
        const ReceiveEvent event = window.events[i];
        std::size_t at = i;
        for (; at > 0 && window.events[at - 1].time > event.time; --at) {
            window.events[at] = window.events[at - 1];
        }
        window.events[at] = event;
    }
    for (std::size_t i = 1; i < window.events.size(); ++i) {
        if (window.events[i].time != window.events[i - 1].time) {
            continue;
        }
        const bool third = i + 1 < window.events.size() && window.events[i + 1].time == window.events[i].time;
        if (third || !forms_sendpicp_pair(window.events[i - 1].kind, window.events[i].kind)) {
            return fail(invariant::incompatible_simultaneous_receive_controls);
        }
    }
    return {};
}

}  // namespace

tl::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t items,
    const std::optional<ReceiveStream>& stream) {
    ScheduledReceiverWindow window;
    if (auto built = build_receive_window(window, timing, offset, items, stream); !built) {
        return tl::unexpected(built.error());
    }
    return window;
}

// ---------------------------------------------------------------------------
// Tile schedules.

TileProgramSchedule::TileProgramSchedule() : encoding_(std::make_shared<EncodingCell>()) {}

tl::expected<std::shared_ptr<const EncodedSchedule>, ExchangeError> TileProgramSchedule::encoded() const {
    if (encoding_->value) {
        return encoding_in(encoding_);
    }
    std::optional<EncodingBase> base;
    if (previous_) {
        base = EncodingBase{&*previous_->value, clean_sender_rows_, clean_receive_events_};
    }
    auto built = encoding::build_scheduled_program(sender_rows_, receive_events_, horizon_, base);
    if (!built) {
        return tl::unexpected(built.error());
    }
    encoding_->value.emplace(std::move(*built));
    return encoding_in(encoding_);
}

bool operator==(const TileProgramSchedule& a, const TileProgramSchedule& b) noexcept {
    return a.horizon_ == b.horizon_ && a.busy_until_ == b.busy_until_ && a.receive_stream_ == b.receive_stream_ &&
           a.sender_rows_ == b.sender_rows_ && a.receive_events_ == b.receive_events_;
}

// ---------------------------------------------------------------------------
// The builder.

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : tiles_(tile_count) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
    budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
    return std::move(*this);
}

std::uint32_t PhaseProgramBuilder::event_cycles() const noexcept {
    std::uint32_t cycles = 0;
    for (const TileProgramSchedule& tile : tiles_) {
        cycles = std::max(cycles, tile.horizon());
    }
    return cycles;
}

const TileProgramSchedule& PhaseProgramBuilder::tile(std::uint16_t tile) const noexcept {
    VORN_CHECK(tile < tiles_.size(), "assertion failed: tile < builder.tile_count");
    return tiles_[tile];
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const noexcept {
    if (!budget_) {
        return std::nullopt;
    }
    return budget_->load(std::memory_order_acquire);
}

tl::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> partner_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t items, std::uint32_t not_before) const {
    if (auto checked = check_request(tiles_, sender, receivers, plan); !checked) {
        return tl::unexpected(checked.error());
    }
    return placement_offset(tiles_, Request{sender, partner_tiles, receivers, plan, items}, not_before,
                            scratch_.window);
}

tl::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> partner_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t items, std::uint32_t not_before) {
    if (auto checked = check_request(tiles_, sender, receivers, plan); !checked) {
        return tl::unexpected(checked.error());
    }
    const Request request{sender, partner_tiles, receivers, plan, items};
    std::uint32_t offset = not_before;
    for (;;) {
        auto placed = placement_offset(tiles_, request, offset, scratch_.window);
        if (!placed) {
            return placed;
        }
        offset = *placed;
        if (staged_ && staged_matches(*staged_, request, offset)) {
            return offset;
        }
        if (budget_ && !charge(*budget_, validation_work(tiles_, request))) {
            return tl::unexpected(ExchangeError::validation_budget_exceeded());
        }
        auto staged = stage_transfer(tiles_, request, offset, true, scratch_);
        if (staged) {
            staged_ = StagedTransfer{sender,
                                     std::vector<std::uint16_t>(receivers.begin(), receivers.end()),
                                     plan.exchange().receiver_rows,
                                     plan.exchange().sender_row,
                                     offset,
                                     items,
                                     std::move(*staged)};
            return offset;
        }
        // A SENDPICP that cannot reach an even word index here may one cycle
        // later; every other encoding failure stands.
        if (!staged.error().is_schedule(invariant::sendpicp_instruction_alignment)) {
            return tl::unexpected(staged.error());
        }
        if (offset == max_cycle) {
            return fail(invariant::receive_offset_overflow);
        }
        ++offset;
    }
}

tl::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t offset,
    std::uint32_t items) const {
    PhaseTransferTiming timing;
    if (auto written = transfer_timing_at(sender, receivers, plan, offset, items, timing); !written) {
        return tl::unexpected(written.error());
    }
    return timing;
}

tl::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender,
                                                                          std::span<const std::uint16_t> receivers,
                                                                          const MulticastPlan& plan,
                                                                          std::uint32_t offset, std::uint32_t items,
                                                                          PhaseTransferTiming& timing) const {
    TimedRequest& timed = scratch_.timed;
    timed.plan = nullptr;
    if (auto checked = check_request(tiles_, sender, receivers, plan); !checked) {
        return checked;
    }
    const SenderRowTiming& sender_timing = plan.sender_timing();
    if (std::uint64_t{offset} + sender_timing.horizon > max_cycle) {
        return fail(invariant::sender_event_horizon_overflow);
    }
    timing.send_start = offset + sender_timing.payload_start;
    timing.send_completion = offset + sender_timing.payload_end;
    timing.send_end = offset + sender_timing.horizon;
    timing.horizon = timing.send_end;
    timing.receive_starts.clear();
    timing.receive_completions.clear();
    timing.receive_ends.clear();
    const std::span<const ReceiveRowTiming> receive_timings = plan.receive_timings();
    // Every receiver's window stays in the scratch windows: a commit at this
    // offset takes them from there.
    std::vector<ScheduledReceiverWindow>& windows = scratch_.windows;
    if (windows.size() < receivers.size()) {
        windows.resize(receivers.size());
    }
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (receivers[i] >= tiles_.size()) {
            return tl::unexpected(ExchangeError::tile(receivers[i]));
        }
        ScheduledReceiverWindow& window = windows[i];
        if (auto built =
                build_receive_window(window, receive_timings[i], offset, items, tiles_[receivers[i]].receive_stream());
            !built) {
            return built;
        }
        timing.receive_starts.push_back(window.receive_start);
        timing.receive_completions.push_back(window.receive_completion);
        timing.receive_ends.push_back(window.receive_end);
        timing.horizon = std::max(timing.horizon, window.receive_end);
    }
    timed.plan = &plan;
    timed.sender = sender;
    timed.receivers.assign(receivers.begin(), receivers.end());
    timed.offset = offset;
    timed.items = items;
    return {};
}

tl::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> partner_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t offset, std::uint32_t items) {
    PhaseTransferTiming timing;
    if (auto appended = append_transfer_at(sender, partner_tiles, receivers, plan, offset, items, timing); !appended) {
        return tl::unexpected(appended.error());
    }
    return timing;
}

tl::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> partner_tiles, std::span<const std::uint16_t> receivers,
    const MulticastPlan& plan, std::uint32_t offset, std::uint32_t items, PhaseTransferTiming& timing) {
    if (auto timed = transfer_timing_at(sender, receivers, plan, offset, items, timing); !timed) {
        return timed;
    }
    return commit_timed(partner_tiles);
}

tl::expected<void, ExchangeError> PhaseProgramBuilder::append_timed_transfer(
    std::span<const std::uint16_t> partner_tiles) {
    VORN_CHECK(scratch_.timed.plan != nullptr, "a timed commit needs a timing since the last change");
    return commit_timed(partner_tiles);
}

tl::expected<void, ExchangeError> PhaseProgramBuilder::commit_timed(std::span<const std::uint16_t> partner_tiles) {
    // Whatever happens, the windows are no longer the tiles' after this.
    TimedRequest& timed = scratch_.timed;
    const MulticastPlan& plan = *std::exchange(timed.plan, nullptr);
    const Request request{timed.sender, partner_tiles, timed.receivers, plan, timed.items};
    const std::uint32_t offset = timed.offset;
    // The timing checked that this fits.
    const std::uint32_t send_end = offset + plan.sender_timing().horizon;
    std::optional<StagedTransfer> cached = std::exchange(staged_, std::nullopt);
    if (!cached || !staged_matches(*cached, request, offset)) {
        return commit_in_place(tiles_, request, offset, send_end, scratch_);
    }

    // The validating search staged exactly this transfer: its schedules are
    // already encoded, and go in as they are.
    StagedTiles& staged = cached->staged_tiles;
    if (auto partners = check_partners(tiles_.size(), request.sender, partner_tiles); !partners) {
        return partners;
    }
    for (const std::uint16_t partner : partner_tiles) {
        auto slot =
            std::find_if(staged.begin(), staged.end(), [&](const auto& entry) { return entry.first == partner; });
        if (slot == staged.end()) {
            staged.emplace_back(partner, tiles_[partner]);
            slot = staged.end() - 1;
        }
        TileScheduleEditor editor{slot->second};
        editor.raise_busy_until(send_end);
        editor.raise_horizon(send_end);
    }
    for (auto& [tile, schedule] : staged) {
        tiles_[tile] = std::move(schedule);
    }
    return {};
}

tl::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
    PhasePrograms programs;
    TileProgramScratch scratch;
    programs.programs.resize(tiles_.size());
    programs.tile_horizons.reserve(tiles_.size());
    for (std::size_t index = 0; index < tiles_.size(); ++index) {
        const TileProgramSchedule& tile = tiles_[index];
        programs.tile_horizons.push_back(tile.horizon());
        programs.horizon = std::max(programs.horizon, tile.horizon());
        if (tile.horizon() == 0) {
            continue;
        }
        auto encoded = tile.encoded();
        if (!encoded) {
            return tl::unexpected(encoded.error());
        }
        std::vector<Word> words = (*encoded)->words.to_vector();
        auto checked = check_tile_program(static_cast<std::uint16_t>(index), tile.sender_rows(), tile.receive_events(),
                                          tile.horizon(), words, scratch);
        if (!checked) {
            return tl::unexpected(checked.error());
        }
        programs.programs[index] = std::move(words);
    }
    return programs;
}

// ---------------------------------------------------------------------------
// Readable forms.

namespace {
std::string optional_text(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream) {
    return out << fmt::format(
               "ReceiveStream {{ format_open: {}, format_value: {}, format_end: {}, next_address: {}, "
               "source_free: {}, pointer_free: {}, paired: {} }}",
               stream.format_open, stream.format_value, optional_text(stream.format_end),
               optional_text(stream.next_address), stream.source_free, stream.pointer_free, stream.paired);
}

std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window) {
    out << "ScheduledReceiverWindow { events: [";
    for (std::size_t i = 0; i < window.events.size(); ++i) {
        out << (i == 0 ? "" : ", ") << window.events[i];
    }
    return out << fmt::format(
               "], address: {}, source_start: {}, source_end: {}, receive_start: {}, receive_completion: {}, "
               "receive_end: {}, continues_format: {} }}",
               optional_text(window.address), window.source_start, window.source_end, window.receive_start,
               window.receive_completion, window.receive_end, window.continues_format);
}

std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing) {
    return out << fmt::format(
               "PhaseTransferTiming {{ receive_starts: [{}], receive_completions: [{}], receive_ends: [{}], "
               "send_start: {}, send_completion: {}, send_end: {}, horizon: {} }}",
               fmt::join(timing.receive_starts, ", "), fmt::join(timing.receive_completions, ", "),
               fmt::join(timing.receive_ends, ", "), timing.send_start, timing.send_completion, timing.send_end,
               timing.horizon);
}

}  // namespace vorn::exchange
