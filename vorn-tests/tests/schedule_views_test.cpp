// The views of a schedule on generated phases of every snapshot family: the
// critical chain says only what holds, the trace shows every activity once
// on its tile's track without overlaps and with an arrow per receive, and
// the picture is well-formed SVG with one bar group per row (grouped rows
// on a phase with more active tiles than fit).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "view_check.hpp"
#include "vorn/codegen/exchange/optimize.hpp"
#include "vorn/driver/report_file.hpp"
#include "vorn/driver/svg_plot.hpp"
#include "vorn/driver/trace_writer.hpp"
#include "vorn/snapgen/families.hpp"
#include "vorn/snapgen/options.hpp"

namespace vorn::driver {
namespace {

namespace fs = std::filesystem;
using snapgen::Family;

struct FamilyCase {
    Family family;
    std::uint32_t tiles;
    std::optional<std::uint32_t> transfers;
    std::optional<snapgen::CountRange> words;
    std::uint64_t seed = 1;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ScheduleViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-tests-views-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Hands a new stream for the file `name` to `write`, which commits it,
    // and reads the file back.
    template <typename Write>
    std::string written(const std::string& name, Write write) {
        const auto file = ReportFile::prepare((dir_ / name).string(), "");
        EXPECT_TRUE(file) << name;
        auto stream = file->open_stream();
        EXPECT_TRUE(stream) << name;
        write(std::move(*stream));
        return read_file(dir_ / name);
    }

    fs::path dir_;
};

TEST_F(ScheduleViewsTest, EveryFamilyShowsItsChainTraceAndPicture) {
    const std::vector<FamilyCase> cases = {
        {Family::AllToAll, 64, std::nullopt, std::nullopt},
        {Family::Broadcast, 256, std::nullopt, std::nullopt},
        {Family::Halo, 64, std::nullopt, std::nullopt},
        {Family::Pairs, 32, std::nullopt, std::nullopt},
        // Short payloads, dependencies, paired transfers and hazards: waits
        // of every kind on the chain.
        {Family::Mixed, 64, 300, snapgen::CountRange{2, 8}, 3},
        // More active tiles than rows fit on a picture.
        {Family::Mixed, 1472, 400, std::nullopt},
    };
    std::map<StartCause, std::size_t> causes;
    std::size_t aligned = 0;
    std::size_t shifted = 0;
    for (const FamilyCase& c : cases) {
        snapgen::GeneratorOptions options;
        options.family = c.family;
        options.tile_count = c.tiles;
        options.transfers = c.transfers;
        options.words = c.words;
        options.phases = 1;
        options.seed = c.seed;
        const auto plan = snapgen::resolve_options(options);
        ASSERT_TRUE(plan) << plan.error();
        const codegen::ExchangeScheduleProblem problem = snapgen::generate_phase(*plan, 0);
        const std::string what = fmt::format("{} on {} tiles", snapgen::family_name(c.family), c.tiles);
        const auto tiles = static_cast<std::uint16_t>(c.tiles);
        const auto phase = codegen::schedule_exchange_problem(tiles, problem);
        ASSERT_TRUE(phase) << what << ": " << phase.error().to_string();

        const auto explanation = explain_phase(tiles, problem, *phase);
        ASSERT_TRUE(explanation) << what;
        testing::expect_chain_holds(tiles, problem, *phase, *explanation, what);
        for (const ChainStep& step : explanation->chain) {
            ++causes[step.cause];
            aligned += step.alignment_cycles > 0 ? 1 : 0;
            shifted += step.hazard_shift_cycles > 0 ? 1 : 0;
        }

        const ViewedPhase viewed{0, tiles, problem, *phase, *explanation};
        const std::string trace = written("trace.json", [&](ReportStream stream) {
            TraceWriter writer(std::move(stream), TraceContext{"generated.json", tiles});
            writer.add_phase(viewed);
            EXPECT_TRUE(std::move(writer).finish());
        });
        testing::expect_trace_shows(trace, problem, *phase, *explanation, what);
        // The scheduler keeps the activities of one side of a tile apart:
        // no track is ever split.
        EXPECT_EQ(trace.find(" send 2\""), std::string::npos) << what;
        EXPECT_EQ(trace.find(" receive 2\""), std::string::npos) << what;

        const std::string picture = written(plot_file_name(phase->phase), [&](ReportStream stream) {
            write_phase_plot(stream, viewed);
            EXPECT_TRUE(std::move(stream).commit());
        });
        testing::expect_picture_shows(picture, *phase, what);
    }
    // The cases reach every cause a step can have.
    for (const StartCause cause :
         {StartCause::PhaseStart, StartCause::Dependency, StartCause::SendMark, StartCause::ReceiveMark}) {
        EXPECT_GT(causes[cause], 0U) << start_cause_name(cause);
    }
    EXPECT_GT(aligned, 0U);
    EXPECT_GT(shifted, 0U);
}

// The trace writer was handed its stream; finishing puts the file in place.
TEST_F(ScheduleViewsTest, TraceStaysAValidDocumentWithoutPhasesAndAcrossSeveralOnes) {
    const std::string empty = written("empty.json", [&](ReportStream stream) {
        TraceWriter writer(std::move(stream), TraceContext{"a \"quoted\" path", 16});
        EXPECT_TRUE(std::move(writer).finish());
    });
    const testing::ParsedJson parsed(empty);
    ASSERT_TRUE(parsed.valid());
    EXPECT_EQ(simdjson::dom::array(parsed.root()["traceEvents"]).size(), 0U);
    EXPECT_EQ(testing::text(parsed.root()["otherData"]["snapshot"]), "a \"quoted\" path");

    // Two phases: their processes and threads never share an id.
    const codegen::ExchangeScheduleProblem problem{
        3,
        {codegen::ExchangeScheduleTransfer{
            0, {0x10000}, {{1, 0x80000}, {2, 0x80000}}, 8, codegen::ExchangeItemWidth::Word32}}};
    const auto phase = codegen::schedule_exchange_problem(4, problem);
    ASSERT_TRUE(phase);
    const auto explanation = explain_phase(4, problem, *phase);
    ASSERT_TRUE(explanation);
    const std::string two = written("two.json", [&](ReportStream stream) {
        TraceWriter writer(std::move(stream), TraceContext{"x.json", 4});
        writer.add_phase(ViewedPhase{0, 4, problem, *phase, *explanation});
        writer.add_phase(ViewedPhase{1, 4, problem, *phase, *explanation});
        EXPECT_TRUE(std::move(writer).finish());
    });
    const testing::ParsedJson both(two);
    ASSERT_TRUE(both.valid());
    std::map<std::uint64_t, std::set<std::uint64_t>> pids_of_tid;
    std::set<std::uint64_t> pids;
    for (const auto element : simdjson::dom::array(both.root()["traceEvents"])) {
        const auto event = simdjson::dom::object(element);
        pids.insert(std::uint64_t(event["pid"]));
        if (event["tid"].error() == simdjson::SUCCESS) {
            pids_of_tid[std::uint64_t(event["tid"])].insert(std::uint64_t(event["pid"]));
        }
    }
    EXPECT_EQ(pids.size(), 2U);
    for (const auto& [tid, owners] : pids_of_tid) {
        EXPECT_EQ(owners.size(), 1U) << tid;
        EXPECT_FALSE(pids.contains(tid)) << tid;
    }
}

// Should two activities of one side of a tile ever overlap, the later one
// goes to a further track of that tile instead of being moved aside by the
// viewer.
TEST_F(ScheduleViewsTest, OverlappingActivitiesGoToAFurtherTrackOfTheirTile) {
    using codegen::ExchangeActivity;
    using codegen::ExchangeActivityKind;
    codegen::ExchangeScheduleProblem problem{5, {}};
    codegen::PhysicalExchangePhase phase;
    phase.phase = 5;
    phase.active = {true, true};
    phase.activities.resize(2);
    const std::uint32_t sends[][2] = {{10, 20}, {15, 25}, {20, 30}};
    for (std::uint32_t t = 0; t < 3; ++t) {
        problem.transfers.push_back(
            codegen::ExchangeScheduleTransfer{0, {0x10000}, {{1, 0x80000}}, 4, codegen::ExchangeItemWidth::Word32});
        phase.activities[0].push_back(ExchangeActivity{t, sends[t][0], sends[t][1], sends[t][1], 0x10000, 4, 1,
                                                       ExchangeActivityKind::Send, false});
        phase.activities[1].push_back(ExchangeActivity{t, 40 + 10 * t, 44 + 10 * t, 48 + 10 * t, 0x80000, 4, 1,
                                                       ExchangeActivityKind::Receive, false});
        phase.placements.push_back(codegen::TransferPlacement{std::nullopt, sends[t][0], 44 + 10 * t, 0});
    }
    const PhaseExplanation nothing_critical;
    const std::string trace = written("overlap.json", [&](ReportStream stream) {
        TraceWriter writer(std::move(stream), TraceContext{"hand.json", 2});
        writer.add_phase(ViewedPhase{0, 2, problem, phase, nothing_critical});
        EXPECT_TRUE(std::move(writer).finish());
    });
    testing::expect_trace_shows(trace, problem, phase, nothing_critical, "overlapping sends");
    // The first and the third send share the first track; the second has
    // its own.
    std::map<std::string, std::vector<std::uint64_t>> transfers_on;
    std::map<std::uint64_t, std::string> names;
    const testing::ParsedJson parsed(trace);
    for (const auto element : simdjson::dom::array(parsed.root()["traceEvents"])) {
        const auto event = simdjson::dom::object(element);
        if (testing::text(event["ph"]) == "M" && testing::text(event["name"]) == "thread_name") {
            names[std::uint64_t(event["tid"])] = testing::text(event["args"]["name"]);
        } else if (testing::text(event["ph"]) == "X") {
            transfers_on[names[std::uint64_t(event["tid"])]].push_back(std::uint64_t(event["args"]["transfer"]));
        }
    }
    EXPECT_EQ(transfers_on, (std::map<std::string, std::vector<std::uint64_t>>{
                                {"tile 0 send", {0, 2}}, {"tile 0 send 2", {1}}, {"tile 1 receive", {0, 1, 2}}}));
}

}  // namespace
}  // namespace vorn::driver
