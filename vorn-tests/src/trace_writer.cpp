/*
 * Writes exchange phases as a JSON trace in the trace event format, to be opened in a trace
 * viewer. The constructor opens the top-level object and the event array. Each add_phase call
 * appends one process per phase, with named send and receive threads per tile, one complete slice
 * per activity, flow arrows from sends to the receives of the same transfer, and an in-flight
 * counter. finish closes the JSON and commits the stream. begin_event supplies the comma between
 * events. The id counter is shared by processes and threads, so ids never repeat across phases.
 */
#include "vorn/driver/trace_writer.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn/driver/arguments.hpp"
#include "vorn/runtime/json_text.hpp"

namespace vorn::driver {
namespace {

using codegen::ExchangeActivity;
using codegen::ExchangeActivityKind;

// Written into otherData, so a reader knows that the microsecond timestamps are really cycles.
constexpr std::string_view time_unit_text =
    "one cycle is shown as one microsecond: ts and dur count cycles from the phase start";

// A track of one tile: its send side or its receive side.
enum class Side : std::uint8_t { Send, Receive };

Side side_of(ExchangeActivityKind kind) { return kind == ExchangeActivityKind::Receive ? Side::Receive : Side::Send; }

// One activity's slice and the thread it is drawn on.
struct Slice {
    std::uint16_t tile = 0;
    const ExchangeActivity* activity = nullptr;
    std::uint64_t tid = 0;
};

// The middle of a slice, where a flow arrow binds to it: inside it for any
// viewer, whether it binds a flow to the slice enclosing its time or to one
// starting exactly there.
void append_middle(std::string& out, const ExchangeActivity& activity) {
    // Computes twice the midpoint in integers to avoid floating point. For start 3 and completion
    // 8, twice is 6 + 5 = 11, so the timestamp written is 5.5.
    const std::uint64_t twice = std::uint64_t{activity.start} * 2 + (activity.completion - activity.start);
    fmt::format_to(std::back_inserter(out), "{}{}", twice / 2, twice % 2 == 0 ? "" : ".5");
}

}  // namespace

// Leaves the traceEvents array open. Events follow through begin_event, and only finish closes it.
TraceWriter::TraceWriter(ReportStream stream, const TraceContext& context) : stream_(std::move(stream)) {
    std::string& out = stream_.buffer();
    out += "{\"otherData\":{\"producer\":";
    runtime::append_json_string(out, fmt::format("{} {}", command_name, command_version));
    out += ",\"snapshot\":";
    runtime::append_json_string(out, context.snapshot);
    fmt::format_to(std::back_inserter(out), ",\"tile_count\":{},\"time_unit\":", context.tile_count);
    runtime::append_json_string(out, time_unit_text);
    out += "},\n\"traceEvents\":[";
}

std::string& TraceWriter::begin_event() {
    std::string& out = stream_.buffer();
    // The first event gets no leading comma and every later one gets one, so the array stays valid
    // JSON however many events are added.
    out += first_event_ ? "\n{" : ",\n{";
    first_event_ = false;
    return out;
}

void TraceWriter::add_phase(const ViewedPhase& viewed) {
    const codegen::PhysicalExchangePhase& phase = viewed.phase;
    const codegen::ExchangeScheduleProblem& problem = viewed.problem;
    // Each phase becomes its own process. Its sort index is the phase's viewed number, so a viewer
    // lists phases in that order.
    const std::uint64_t pid = next_id_++;
    {
        std::string& out = begin_event();
        fmt::format_to(std::back_inserter(out), R"("ph":"M","pid":{},"name":"process_name","args":{{"name":)", pid);
        runtime::append_json_string(out, fmt::format("phase {}: {} transfers, horizon {} cycles", phase.phase,
                                                     problem.transfers.size(), phase.horizon_cycles));
        out += "}}";
        // begin_event is called again here, so the sort-index event goes into the same buffer,
        // directly after the name event.
        fmt::format_to(std::back_inserter(begin_event()),
                       R"("ph":"M","pid":{},"name":"process_sort_index","args":{{"sort_index":{}}}}})", pid,
                       viewed.number);
    }

    // Tracks: per active tile its send lanes, then its receive lanes; a
    // slice goes to the first lane of its side that is free at its start.
    std::vector<Slice> slices;
    // For each transfer, the positions in slices of its receive slices. The flow loop below needs
    // them.
    std::vector<std::vector<std::size_t>> receives_of(problem.transfers.size());
    for (std::size_t tile = 0; tile < phase.activities.size(); ++tile) {
        const bool active = tile < phase.active.size() && phase.active[tile];
        if (!active && phase.activities[tile].empty()) {
            continue;
        }
        // Each side is handled on its own, so a tile's send lanes all get ids before its receive
        // lanes. That is the order the sort index shows.
        for (const Side side : {Side::Send, Side::Receive}) {
            std::vector<Slice> side_slices;
            for (const ExchangeActivity& activity : phase.activities[tile]) {
                if (side_of(activity.kind) == side) {
                    side_slices.push_back(Slice{static_cast<std::uint16_t>(tile), &activity, 0});
                }
            }
            // Sorting by start, then completion, makes the lane packing below greedy in time
            // order.
            std::sort(side_slices.begin(), side_slices.end(), [](const Slice& a, const Slice& b) {
                return std::pair(a.activity->start, a.activity->completion) <
                       std::pair(b.activity->start, b.activity->completion);
            });
            std::vector<std::uint32_t> lane_ends;
            std::vector<std::uint64_t> lane_tids;
            // Creates a new thread for the tile and side. Later lanes get a number after the name,
            // for example tile 3 send 2, and the sort index is the thread id itself.
            const auto add_lane = [&]() {
                const std::uint64_t tid = next_id_++;
                const std::size_t number = lane_tids.size() + 1;
                std::string name = fmt::format("tile {} {}", tile, side == Side::Send ? "send" : "receive");
                if (number > 1) {
                    name += fmt::format(" {}", number);
                }
                std::string& out = begin_event();
                fmt::format_to(std::back_inserter(out),
                               R"("ph":"M","pid":{},"tid":{},"name":"thread_name","args":{{"name":)", pid, tid);
                runtime::append_json_string(out, name);
                out += "}}";
                fmt::format_to(std::back_inserter(begin_event()),
                               R"("ph":"M","pid":{},"tid":{},"name":"thread_sort_index","args":{{"sort_index":{}}}}})",
                               pid, tid, tid);
                lane_ends.push_back(0);
                lane_tids.push_back(tid);
            };
            // An active tile always gets one lane per side, even with no activity on that side. An
            // inactive tile gets lanes only for sides that have slices.
            if (active || !side_slices.empty()) {
                add_lane();
            }
            for (Slice& slice : side_slices) {
                std::size_t lane = 0;
                // Takes the first lane that is free by the slice's start. For [0,10), [5,8) and
                // [10,12), the second slice opens lane 2, and the third reuses lane 1, which ends
                // at 10.
                while (lane < lane_ends.size() && lane_ends[lane] > slice.activity->start) {
                    ++lane;
                }
                if (lane == lane_ends.size()) {
                    add_lane();
                }
                lane_ends[lane] = std::max(lane_ends[lane], slice.activity->completion);
                slice.tid = lane_tids[lane];
                // Only receives are indexed by transfer, and only for transfer numbers inside the
                // problem.
                if (side == Side::Receive && slice.activity->transfer < receives_of.size()) {
                    receives_of[slice.activity->transfer].push_back(slices.size());
                }
                slices.push_back(slice);
            }
        }
    }

    // Slices are emitted only after every tile has been packed. That way a send can find receive
    // slices on tiles that come after its own.
    for (const Slice& slice : slices) {
        const ExchangeActivity& activity = *slice.activity;
        const codegen::ExchangeScheduleTransfer& transfer = problem.transfers.at(activity.transfer);
        const bool critical = viewed.explanation.is_critical(ActivityKey{slice.tile, activity.transfer, activity.kind});
        std::string& out = begin_event();
        fmt::format_to(std::back_inserter(out),
                       R"("ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"name":"transfer {}","cat":"{}","args":{{)"
                       R"("transfer":{},"kind":"{}","words":{},"address":"0x{:x}","memory_end":{},"source":{},)"
                       R"("destinations":[)",
                       pid, slice.tid, activity.start, activity.completion - activity.start, activity.transfer,
                       critical ? "critical" : "exchange", activity.transfer, codegen::debug_name(activity.kind),
                       activity.words, activity.address, activity.end, transfer.source);
        for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
            fmt::format_to(std::back_inserter(out), "{}{}", d == 0 ? "" : ",", transfer.destinations[d].tile);
        }
        // The closing braces end both the args object and the event.
        fmt::format_to(std::back_inserter(out), R"(],"paired":{}}}}})", activity.paired ? "true" : "false");

        if (activity.kind == ExchangeActivityKind::Send) {
            // Emits one flow pair per receive slice of the transfer, so a transfer with three
            // destinations draws three arrows. The start binds to the middle of the send slice.
            for (const std::size_t r : receives_of[activity.transfer]) {
                const std::uint64_t flow = next_flow_++;
                std::string& start = begin_event();
                fmt::format_to(std::back_inserter(start), R"("ph":"s","pid":{},"tid":{},"ts":)", pid, slice.tid);
                append_middle(start, activity);
                fmt::format_to(std::back_inserter(start), R"(,"id":{},"name":"transfer {}","cat":"flow"}})", flow,
                               activity.transfer);
                std::string& finish = begin_event();
                // Setting bp to e binds the arrow's end to the slice that encloses the midpoint,
                // which lies inside the receive slice.
                fmt::format_to(std::back_inserter(finish), R"("ph":"f","bp":"e","pid":{},"tid":{},"ts":)", pid,
                               slices[r].tid);
                append_middle(finish, *slices[r].activity);
                fmt::format_to(std::back_inserter(finish), R"(,"id":{},"name":"transfer {}","cat":"flow"}})", flow,
                               activity.transfer);
            }
        }
        stream_.flush_if_full();
    }

    // Transfers in flight: each from its earliest start to its completion.
    std::vector<std::uint32_t> first_start(problem.transfers.size(), std::numeric_limits<std::uint32_t>::max());
    for (const Slice& slice : slices) {
        first_start[slice.activity->transfer] = std::min(first_start[slice.activity->transfer], slice.activity->start);
    }
    // Each counted transfer adds +1 at its earliest slice start and -1 at its placement's
    // completion.
    std::vector<std::pair<std::uint32_t, int>> changes;
    for (std::size_t t = 0; t < first_start.size(); ++t) {
        if (t < phase.placements.size() && phase.placements[t] &&
            first_start[t] != std::numeric_limits<std::uint32_t>::max()) {
            changes.emplace_back(first_start[t], 1);
            changes.emplace_back(phase.placements[t]->completion, -1);
        }
    }
    std::sort(changes.begin(), changes.end());
    std::int64_t in_flight = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        in_flight += changes[i].second;
        // Changes at the same cycle are summed before one sample is written. For [0,10) and
        // [5,10), the counter reads 1 at 0, 2 at 5 and 0 at 10.
        if (i + 1 < changes.size() && changes[i + 1].first == changes[i].first) {
            continue;
        }
        fmt::format_to(std::back_inserter(begin_event()),
                       R"("ph":"C","pid":{},"ts":{},"name":"transfers","args":{{"in flight":{}}}}})", pid,
                       changes[i].first, in_flight);
        stream_.flush_if_full();
    }
}

// Rvalue-qualified, so the writer must be moved into this call and cannot add events after the
// JSON is closed.
tl::expected<void, Failure> TraceWriter::finish() && {
    stream_.buffer() += "\n]}\n";
    return std::move(stream_).commit();
}

}  // namespace vorn::driver
