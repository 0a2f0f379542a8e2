/*
 * A set of GoogleTest checks, each comparing a view's output against the phase it was made from.
 * expect_chain_holds uses activity_of and sends to match chain steps with activities, and rebuilds
 * the scheduling problem to look up predecessors. expect_trace_shows reads the trace through
 * ParsedJson into TraceSlice records. It groups them by track and compares them with the phase's
 * activities, its flow pairs and its counter samples. expect_picture_shows compares what parse_svg
 * collects in SvgFacts with the number of active tiles and plot_max_rows. These are void helpers,
 * so a failed ASSERT leaves only the check, not the calling test.
 */
#pragma once
// Checks shared by the tests of the schedule views: that an explanation's
// chain says only what holds, that a trace shows every activity of the
// phase exactly once on its own tile's track without overlaps and with
// arrows from sends to receives, and that a picture is well-formed SVG with
// one bar group per row. Each check reports through GoogleTest, naming
// `what`.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <expat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "json_document.hpp"
#include "vorn/codegen/exchange/pending.hpp"
#include "vorn/codegen/exchange/physical_phase.hpp"
#include "vorn/codegen/exchange/problem.hpp"
#include "vorn/driver/critical_chain.hpp"
#include "vorn/driver/svg_plot.hpp"

namespace vorn::driver::testing {

using codegen::ExchangeActivity;
using codegen::ExchangeActivityKind;

// The activity of `transfer` of `kind` on `tile`, or null.
inline const ExchangeActivity* activity_of(const codegen::PhysicalExchangePhase& phase, std::uint16_t tile,
                                           std::uint32_t transfer, ExchangeActivityKind kind) {
    // This is a linear scan of one tile's activities, and at() throws for a tile outside the
    // phase. If a tile held two activities of the same transfer and kind, the first one is
    // returned.
    for (const ExchangeActivity& activity : phase.activities.at(tile)) {
        if (activity.transfer == transfer && activity.kind == kind) {
            return &activity;
        }
    }
    return nullptr;
}

// Every kind other than Receive counts as the sending side of a tile.
inline bool sends(ExchangeActivityKind kind) { return kind != ExchangeActivityKind::Receive; }

// The chain: its last step ends at the horizon, its first starts from the
// phase start, every step starts at or after the completion it names, which
// is a completion of the step before, its waits add up, and transfer cycles
// and waits add up to the horizon.
inline void expect_chain_holds(std::uint16_t tile_count, const codegen::ExchangeScheduleProblem& problem,
                               const codegen::PhysicalExchangePhase& phase, const PhaseExplanation& explanation,
                               const std::string& what) {
    // A phase without transfers must have an empty chain, and the remaining checks are skipped.
    if (problem.transfers.empty()) {
        EXPECT_TRUE(explanation.chain.empty()) << what;
        return;
    }
    const auto& chain = explanation.chain;
    ASSERT_FALSE(chain.empty()) << what;
    EXPECT_EQ(chain.back().end, phase.horizon_cycles) << what;
    EXPECT_EQ(chain.front().cause, StartCause::PhaseStart) << what;
    EXPECT_EQ(chain.front().after, std::nullopt) << what;
    // The pending transfers and the scheduling problem are rebuilt from the problem so that a
    // Dependency step can be checked against the transfer's real predecessors.
    const auto pending = codegen::pending_from_problem(problem, tile_count);
    ASSERT_TRUE(pending) << what;
    const auto dependencies = codegen::SchedulingProblem::create(*pending, tile_count);
    // total adds each step's transfer cycles and waits, and it must equal the horizon exactly.
    // Example: step 1 waits 5 latency cycles from cycle 0 and starts at 5; step 2's after_cycle is
    // 35, so step 1 has 30 transfer cycles; step 2 has no wait and 40 transfer cycles. The total
    // is 5+30+0+40 = 75, the horizon.
    std::int64_t total = 0;
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const ChainStep& step = chain[k];
        const std::string at = fmt::format("{} step {} (transfer {})", what, k + 1, step.transfer);
        const ExchangeActivity* own = activity_of(phase, step.tile, step.transfer, step.activity);
        ASSERT_NE(own, nullptr) << at;
        EXPECT_EQ(own->start, step.start) << at;
        EXPECT_EQ(step.completion, phase.placements.at(step.transfer)->completion) << at;
        EXPECT_GE(step.start, step.after_cycle) << at;
        // The gap from after_cycle to start splits exactly into latency, alignment and hazard
        // shift. With after_cycle 100, latency 4, alignment 2 and no shift, the start is 106.
        EXPECT_EQ(std::uint64_t{step.latency_cycles} + step.alignment_cycles + step.hazard_shift_cycles,
                  step.start - step.after_cycle)
            << at;
        total += step.transfer_cycles + step.latency_cycles + step.alignment_cycles + step.hazard_shift_cycles;
        if (k == 0) {
            continue;
        }
        const ChainStep& before = chain[k - 1];
        // after must name the previous step's transfer. That step's transfer_cycles must then run
        // from its own start to this step's after_cycle, computed signed so the difference cannot
        // wrap.
        ASSERT_EQ(step.after, before.transfer) << at;
        EXPECT_EQ(before.transfer_cycles, std::int64_t{step.after_cycle} - std::int64_t{before.start}) << at;
        switch (step.cause) {
        case StartCause::SendMark:
        case StartCause::ReceiveMark: {
            // The completion on this very tile, on the same side.
            bool named = false;
            // A mark cause needs an activity of the previous transfer on this same tile, on the
            // same side as this step, whose completion is exactly after_cycle. The side also fixes
            // the mark: the sending side means SendMark, and receive means ReceiveMark.
            for (const ExchangeActivity& activity : phase.activities.at(step.tile)) {
                named =
                    named || (activity.transfer == before.transfer && sends(activity.kind) == sends(step.activity) &&
                              activity.completion == step.after_cycle);
            }
            EXPECT_TRUE(named) << at;
            EXPECT_EQ(sends(step.activity), step.cause == StartCause::SendMark) << at;
            break;
        }
        case StartCause::Dependency: {
            // A dependency waits for the previous transfer's whole placement to complete, and that
            // transfer must be among this transfer's predecessors.
            EXPECT_EQ(phase.placements.at(before.transfer)->completion, step.after_cycle) << at;
            const auto predecessors = dependencies.predecessors(step.transfer);
            EXPECT_NE(std::find(predecessors.begin(), predecessors.end(), before.transfer), predecessors.end()) << at;
            break;
        }
        case StartCause::PhaseStart:
            // Only the first step of a chain may start from the phase start.
            ADD_FAILURE() << at << ": a later step cannot start from the phase start";
        }
    }
    EXPECT_EQ(total, std::int64_t{phase.horizon_cycles}) << what;
}

// One complete ("X") event: its track id, its start and duration in trace time, and the transfer
// and kind taken from its args.
struct TraceSlice {
    std::uint64_t tid = 0;
    double ts = 0;
    double dur = 0;
    std::uint32_t transfer = 0;
    std::string kind;
};

// The trace of one phase (the only process of `trace`): every activity once,
// as a slice with the activity's values on a track of its tile and side, no
// two slices of a track overlapping, one arrow per receive from its send,
// the chain's slices in category "critical" and the rest in "exchange".
inline void expect_trace_shows(const std::string& trace, const codegen::ExchangeScheduleProblem& problem,
                               const codegen::PhysicalExchangePhase& phase, const PhaseExplanation& explanation,
                               const std::string& what) {
    const ParsedJson parsed(trace);
    ASSERT_TRUE(parsed.valid()) << what;
    const auto root = simdjson::dom::object(parsed.root());
    // One cycle is shown as one microsecond, so ts and dur are compared directly with cycle counts
    // below.
    EXPECT_NE(text(root["otherData"]["time_unit"]).find("one cycle is shown as one microsecond"), std::string::npos);
    std::map<std::uint64_t, std::string> threads;
    std::vector<TraceSlice> slices;
    // seen counts the slices per tile, transfer and kind, so that each activity can be required to
    // appear exactly once.
    std::map<std::tuple<std::uint16_t, std::uint32_t, std::string>, std::size_t> seen;
    // Flow events are grouped by id and keep their phase letter in event order, so each arrow's
    // "s" and "f" halves can be checked as a pair.
    std::map<std::uint64_t, std::vector<std::pair<std::string, simdjson::dom::object>>> flows;
    std::vector<std::pair<double, std::int64_t>> counter;
    std::set<std::tuple<std::uint16_t, std::uint32_t, std::string>> critical;
    std::string process;
    for (const auto element : simdjson::dom::array(root["traceEvents"])) {
        const auto event = simdjson::dom::object(element);
        const std::string ph = text(event["ph"]);
        if (ph == "M") {
            if (text(event["name"]) == "thread_name") {
                threads[std::uint64_t(event["tid"])] = text(event["args"]["name"]);
            } else if (text(event["name"]) == "process_name") {
                process = text(event["args"]["name"]);
            }
        } else if (ph == "X") {
            const auto args = event["args"];
            TraceSlice slice{std::uint64_t(event["tid"]), double(event["ts"]), double(event["dur"]),
                             static_cast<std::uint32_t>(std::uint64_t(args["transfer"])), text(args["kind"])};
            // A tid with no name yet gets an empty entry here, and the next assertion catches it,
            // so thread names must come before their slices.
            const std::string& track = threads[slice.tid];
            ASSERT_FALSE(track.empty()) << what << ": slice before its track's name";
            // Track names such as "tile 0 send" have five characters before the tile number. stoul
            // reads the digits after them and stops at the following space.
            const auto tile = static_cast<std::uint16_t>(std::stoul(track.substr(5)));
            const bool receive_track = track.find(" receive") != std::string::npos;
            EXPECT_EQ(receive_track, slice.kind == "Receive") << what << " " << track;
            const auto key = std::tuple{tile, slice.transfer, slice.kind};
            ++seen[key];
            bool found = false;
            // Each matching activity's fields must equal what the slice shows: start, the duration
            // up to completion, the memory end, the words, the hexadecimal address, the paired
            // flag, and the source and destination count from the problem.
            for (const ExchangeActivity& activity : phase.activities.at(tile)) {
                if (activity.transfer != slice.transfer || codegen::debug_name(activity.kind) != slice.kind) {
                    continue;
                }
                found = true;
                EXPECT_EQ(slice.ts, activity.start) << what;
                EXPECT_EQ(slice.dur, activity.completion - activity.start) << what;
                EXPECT_EQ(std::uint64_t(args["memory_end"]), activity.end) << what;
                EXPECT_EQ(std::uint64_t(args["words"]), activity.words) << what;
                EXPECT_EQ(text(args["address"]), fmt::format("0x{:x}", activity.address)) << what;
                EXPECT_EQ(bool(args["paired"]), activity.paired) << what;
                EXPECT_EQ(std::uint64_t(args["source"]), problem.transfers.at(activity.transfer).source) << what;
                EXPECT_EQ(simdjson::dom::array(args["destinations"]).size(),
                          problem.transfers.at(activity.transfer).destinations.size())
                    << what;
            }
            EXPECT_TRUE(found) << what << ": no such activity " << track << " " << slice.transfer;
            // Slices outside the chain must use category "exchange"; critical keys are collected
            // for the comparison against the explanation.
            if (text(event["cat"]) == "critical") {
                critical.insert(key);
            } else {
                EXPECT_EQ(text(event["cat"]), "exchange") << what;
            }
            slices.push_back(slice);
        } else if (ph == "s" || ph == "f") {
            flows[std::uint64_t(event["id"])].emplace_back(ph, event);
        } else if (ph == "C") {
            counter.emplace_back(double(event["ts"]), std::int64_t(event["args"]["in flight"]));
        } else {
            ADD_FAILURE() << what << ": unexpected event " << ph;
        }
    }
    // The single process name carries the phase id, the transfer count and the horizon.
    EXPECT_EQ(process, fmt::format("phase {}: {} transfers, horizon {} cycles", phase.phase, problem.transfers.size(),
                                   phase.horizon_cycles));

    // This walk requires each activity to appear exactly once and to be critical exactly when the
    // explanation puts it on the chain. Together with the slice count check after it, this leaves
    // no room for extra slices.
    std::size_t activities = 0;
    std::size_t receives = 0;
    for (std::size_t tile = 0; tile < phase.activities.size(); ++tile) {
        for (const ExchangeActivity& activity : phase.activities[tile]) {
            ++activities;
            receives += activity.kind == ExchangeActivityKind::Receive ? 1 : 0;
            const auto key = std::tuple{static_cast<std::uint16_t>(tile), activity.transfer,
                                        std::string(codegen::debug_name(activity.kind))};
            EXPECT_EQ(seen[key], 1U) << what << ": tile " << tile << " transfer " << activity.transfer;
            const bool on_chain = explanation.is_critical(
                ActivityKey{static_cast<std::uint16_t>(tile), activity.transfer, activity.kind});
            EXPECT_EQ(critical.contains(key), on_chain)
                << what << ": tile " << tile << " transfer " << activity.transfer;
        }
    }
    EXPECT_EQ(slices.size(), activities) << what;

    // No two slices of one track overlap.
    std::map<std::uint64_t, std::vector<TraceSlice>> tracks;
    for (const TraceSlice& slice : slices) {
        tracks[slice.tid].push_back(slice);
    }
    for (auto& [tid, track] : tracks) {
        // After sorting by start, each slice must begin at or after the end of the one before.
        // Touching slices such as 10 to 20 and 20 to 30 pass.
        std::sort(track.begin(), track.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
        for (std::size_t i = 1; i < track.size(); ++i) {
            EXPECT_GE(track[i].ts, track[i - 1].ts + track[i - 1].dur)
                << what << ": " << threads[tid] << " transfers " << track[i - 1].transfer << " and "
                << track[i].transfer;
        }
    }

    // Every arrow starts inside a send and ends inside a receive of the same
    // transfer, on the tracks it names.
    const auto inside = [&](std::uint64_t tid, double ts, std::uint32_t transfer, bool send) {
        // The match is a half-open range, and a zero-length slice counts as one unit wide so an
        // arrow at its start still lands inside. With send set, only a Send slice matches; without
        // it, only a Receive slice.
        for (const TraceSlice& slice : tracks[tid]) {
            if (slice.transfer == transfer && (slice.kind == "Send") == send && (slice.kind == "Receive") == !send &&
                slice.ts <= ts && ts < slice.ts + std::max(slice.dur, 1.0)) {
                return true;
            }
        }
        return false;
    };
    // There is one flow per receive activity, and each flow id must hold an "s" event followed by
    // an "f" event with the same name.
    EXPECT_EQ(flows.size(), receives) << what;
    for (const auto& [id, ends] : flows) {
        ASSERT_EQ(ends.size(), 2U) << what << " flow " << id;
        ASSERT_EQ(ends[0].first, "s") << what;
        ASSERT_EQ(ends[1].first, "f") << what;
        const std::string name = text(ends[0].second["name"]);
        EXPECT_EQ(name, text(ends[1].second["name"])) << what;
        EXPECT_EQ(text(ends[1].second["bp"]), "e") << what;
        // The transfer number is read from the flow's name starting at offset 9, then matched
        // against the slices on both ends.
        const auto transfer = static_cast<std::uint32_t>(std::stoul(name.substr(9)));
        EXPECT_TRUE(inside(std::uint64_t(ends[0].second["tid"]), double(ends[0].second["ts"]), transfer, true))
            << what << " flow " << id;
        EXPECT_TRUE(inside(std::uint64_t(ends[1].second["tid"]), double(ends[1].second["ts"]), transfer, false))
            << what << " flow " << id;
    }

    // Transfers in flight: never negative, none at the end.
    for (std::size_t i = 0; i < counter.size(); ++i) {
        // Samples must never be negative, must have strictly increasing timestamps, and the last
        // one must come back to zero.
        EXPECT_GE(counter[i].second, 0) << what;
        if (i > 0) {
            EXPECT_GT(counter[i].first, counter[i - 1].first) << what;
        }
    }
    if (!counter.empty()) {
        EXPECT_EQ(counter.back().second, 0) << what;
    }
}

// What an XML parse of a picture found.
struct SvgFacts {
    bool well_formed = false;
    std::string error;
    std::string root;  // the root element's name, with its namespace
    // Counts of elements by class: g elements of class row, and rect elements of class send or
    // receive.
    std::size_t rows = 0;
    std::size_t send_bars = 0;
    std::size_t receive_bars = 0;
};

inline SvgFacts parse_svg(const std::string& document) {
    SvgFacts facts;
    // Namespace-aware parsing with a space separator gives names as the namespace, a space, then
    // the local name. This is why the handler tests for " g" and " rect" suffixes and why the root
    // is compared with the namespaced string.
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    XML_SetUserData(parser, &facts);
    // A lambda without captures converts to the C handler pointer, and the facts reach it through
    // the user data.
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& found = *static_cast<SvgFacts*>(data);
        // The first start element the parser reports is the root.
        if (found.root.empty()) {
            found.root = name;
        }
        const std::string element(name);
        // Attributes arrive as a null-terminated array of name and value pairs, so the loop steps
        // by two.
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            if (std::string(attributes[i]) != "class") {
                continue;
            }
            const std::string value(attributes[i + 1]);
            found.rows += element.ends_with(" g") && value == "row" ? 1 : 0;
            found.send_bars += element.ends_with(" rect") && value == "send" ? 1 : 0;
            found.receive_bars += element.ends_with(" rect") && value == "receive" ? 1 : 0;
        }
    });
    // The whole document is parsed in a single call marked as final, with its size narrowed to
    // int.
    facts.well_formed = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    if (!facts.well_formed) {
        facts.error =
            fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(parser)), XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return facts;
}

// A well-formed SVG document with one bar group per row: per active tile,
// or per group of active tiles when they are more than fit.
inline void expect_picture_shows(const std::string& document, const codegen::PhysicalExchangePhase& phase,
                                 const std::string& what) {
    const SvgFacts facts = parse_svg(document);
    ASSERT_TRUE(facts.well_formed) << what << ": " << facts.error;
    EXPECT_EQ(facts.root, "http://www.w3.org/2000/svg svg") << what;
    const auto active = static_cast<std::size_t>(std::count(phase.active.begin(), phase.active.end(), true));
    // Tiles per row is the ceiling of active over plot_max_rows, but at least 1; rows is the
    // ceiling of active over tiles per row. With a limit of 100 rows, 1472 active tiles give 15
    // per row and 99 rows.
    const std::size_t per_row = std::max<std::size_t>(1, (active + plot_max_rows - 1) / plot_max_rows);
    EXPECT_EQ(facts.rows, (active + per_row - 1) / per_row) << what;
    // The grouping note must appear exactly when rows hold more than one tile.
    EXPECT_EQ(document.find("each row groups") != std::string::npos, per_row > 1) << what;
    // With no active tile, the bar counts are not checked.
    if (active > 0) {
        EXPECT_GT(facts.send_bars, 0U) << what;
        EXPECT_GT(facts.receive_bars, 0U) << what;
    }
}

}  // namespace vorn::driver::testing
