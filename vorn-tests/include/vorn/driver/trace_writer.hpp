#pragma once
// The trace of the scheduled phases (--trace FILE): one JSON object in the
// Trace Event Format ({"traceEvents": [...]}), which Perfetto's UI and
// chrome://tracing open.
//
// One cycle is shown as one microsecond: the format counts `ts` and `dur` in
// microseconds, and a viewer then reads cycles from the phase start where
// it shows microseconds. Every phase is a process of its own, named with its
// id, transfers and horizon, all starting at 0. Every active tile has a
// send track ("tile {t} send": its sends and the paired sends that borrow
// its transmitter) and a receive track ("tile {t} receive"), in tile order.
// Each activity is one complete ("X") slice from its start to its
// completion, named "transfer {i}", with the transfer's facts as args; the
// slices on the critical chain have the category "critical", all others
// "exchange". Flow arrows join each send to the receives of its transfer,
// and a counter track shows how many transfers are in flight.
//
// A viewer moves overlapping slices of one track aside, so no two slices
// of a track overlap: the scheduler keeps a tile's sends, partner loans and
// receives apart in time (sends by the payload rule, loans by the partner's
// busy cycle, receives by the receive stream), and should two ever meet, the
// later one goes to a further track of the same tile ("tile {t} send 2").
//
// The document is streamed: each phase's events are written as they are
// made, one event per line, and the file is renamed into place by finish.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "vorn/driver/failure.hpp"
#include "vorn/driver/report_file.hpp"
#include "vorn/driver/viewed_phase.hpp"

namespace vorn::driver {

// What the trace says about the run as a whole.
struct TraceContext {
    std::string snapshot;  // the snapshot path as given
    std::uint16_t tile_count = 0;
};

class TraceWriter {
public:
    // Writes the opening of the document to `stream`.
    TraceWriter(ReportStream stream, const TraceContext& context);

    // Appends the events of one phase.
    void add_phase(const ViewedPhase& viewed);

    // Closes the document and puts the file in place; the stream's failure
    // ("write {path}") when it could not be written.
    tl::expected<void, Failure> finish() &&;

private:
    // Starts an event: the separator before it and its opening brace.
    std::string& begin_event();

    ReportStream stream_;
    bool first_event_ = true;
    // Process and thread ids come from one counter, so none repeats
    // anywhere in the trace (a counter event without a thread id takes its
    // process id as one).
    std::uint64_t next_id_ = 1;
    std::uint64_t next_flow_ = 1;
};

}  // namespace vorn::driver
