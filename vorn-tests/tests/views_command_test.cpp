// The views options of the command, run as a subprocess on the bundled
// pairs example: --trace, --plot and --explain leave standard output as it
// is (--explain only adds its lines after each report line), the JSON report
// carries the same explanation, every file is checked before anything runs,
// and a run that fails midway still writes the views of the phases it
// completed.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_process.hpp"
#include "json_document.hpp"
#include "view_check.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::driver::testing::fields;
using vorn::driver::testing::lines_starting;
using vorn::driver::testing::Outcome;
using vorn::driver::testing::ParsedJson;
using vorn::driver::testing::read_file;
using vorn::driver::testing::start;
using vorn::driver::testing::text;
using vorn::driver::testing::two_phases;
using vorn::driver::testing::write_file;

// The path is built from the VORN_SOURCE_DIR definition. The tests below expect this example to
// produce pictures for phases 0 and 1.
const std::string pairs = std::string(VORN_SOURCE_DIR) + "/examples/pairs.json";

// The output without the measured times, which differ from run to run.
std::string without_times(const std::string& out) {
    // Each line is split on whitespace and rejoined with single spaces. A word containing Ms= is
    // cut to the key before its equals sign, so "xMs=3.2" becomes "xMs". Differences in spacing
    // are therefore ignored as well.
    std::string result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            result += word.find("Ms=") != std::string::npos ? word.substr(0, word.find('=')) : word;
            result += ' ';
        }
        result += '\n';
    }
    return result;
}

// Each test gets a fresh temporary folder, which is handed to start on every run. The names checks
// below show that the captured stdout and stderr files are written into that folder.
class ViewsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-tests-views-command-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    Outcome run(std::vector<std::string> words) const {
        return start(vorn::driver::testing::Launch{.words = std::move(words)}, dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The names in a folder of the test.
    std::set<std::string> names_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path dir_;
};

TEST_F(ViewsCommandTest, HelpListsTheViewOptions) {
    const auto outcome = run({"--help"});
    EXPECT_EQ(outcome.status, 0);
    for (const std::string text :
         {"--trace FILE", "Also write the scheduled phases as a trace (Trace Event Format, for Perfetto) to FILE",
          "--plot DIR", "Also draw every scheduled phase as a picture DIR/phase-{id}.svg", "--explain",
          "After each phase's report line, explain its horizon"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
    }
}

TEST_F(ViewsCommandTest, StandardOutputStaysTheSameAndExplainOnlyAddsItsLines) {
    const std::vector<std::string> base{pairs, "--select-widths", "--iterations", "2"};
    // Each run takes the same base words plus the extra options, so the outputs differ only in
    // what those options add.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> words = base;
        words.insert(words.end(), more.begin(), more.end());
        return run(words);
    };
    const auto plain = with({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto drawn = with({"--trace", path("trace.json"), "--plot", path("pictures")});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    // The views leave stdout unchanged apart from timings, and they write nothing to stderr.
    EXPECT_EQ(without_times(drawn.out), without_times(plain.out));
    EXPECT_EQ(drawn.err, "");
    // Only the views are left beside the snapshot's output: no temporary.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"pictures", "stderr", "stdout", "trace.json"}));
    EXPECT_EQ(names_in(dir_ / "pictures"), (std::set<std::string>{"phase-0.svg", "phase-1.svg"}));

    const auto explained = with({"--explain"});
    ASSERT_EQ(explained.status, 0) << explained.err;
    std::string kept;
    std::vector<std::string> kinds;  // per line: report, or the explain kind
    std::istringstream lines(explained.out);
    for (std::string line; std::getline(lines, line);) {
        const auto figures = fields(line);
        // A line with an explain field is classified by that field's value. Any other line is
        // kept, and counts as a report line if it has a transfers field, so the kept text can be
        // compared with the plain run.
        if (figures.contains("explain")) {
            kinds.push_back(figures.at("explain"));
        } else {
            kept += line + "\n";
            if (figures.contains("transfers")) {
                kinds.emplace_back("report");
            }
        }
    }
    EXPECT_EQ(without_times(kept), without_times(plain.out));
    // After each report line: the lower-bound tile, the steps, the summary.
    std::vector<std::string> order;
    for (const std::string& kind : kinds) {
        // Consecutive chainStep entries collapse into one because the step count varies per phase.
        // Two phases must then give the same four-entry pattern twice.
        if (order.empty() || kind != "chainStep" || order.back() != "chainStep") {
            order.push_back(kind);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"report", "lowerBound", "chainStep", "chain", "report", "lowerBound",
                                               "chainStep", "chain"}));
}

TEST_F(ViewsCommandTest, JsonReportCarriesTheExplanationOfTheLines) {
    const std::string report = path("run.json");
    const auto outcome = run({pairs, "--select-widths", "--explain", "--json", report});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const ParsedJson parsed(read_file(report));
    ASSERT_TRUE(parsed.valid());
    const auto explanations = simdjson::dom::array(parsed.root()["explanations"]);
    ASSERT_EQ(explanations.size(), 2U);
    EXPECT_TRUE(bool(parsed.root()["context"]["options"]["explain"]));
    // Lines starting with phase= include both report lines and explain lines, and the report lines
    // are skipped. Each chain summary line closes a phase: it moves to the next explanation and
    // resets the step index.
    const auto steps = lines_starting(outcome.out, "phase=");
    std::size_t phase_index = 0;
    std::size_t step_index = 0;
    for (const std::string& line : steps) {
        auto figures = fields(line);
        if (!figures.contains("explain")) {
            continue;
        }
        const auto explanation = explanations.at(phase_index);
        EXPECT_EQ(std::to_string(std::uint64_t(explanation["phase"])), figures["phase"]);
        if (figures["explain"] == "lowerBound") {
            const auto bound = explanation["lower_bound"];
            EXPECT_EQ(std::to_string(std::uint64_t(bound["tile"])), figures["tile"]);
            EXPECT_EQ(std::to_string(std::uint64_t(bound["send_items"])), figures["sendItems"]);
            EXPECT_EQ(std::to_string(std::uint64_t(bound["receive_items"])), figures["receiveItems"]);
            EXPECT_EQ(std::to_string(std::uint64_t(bound["cycles"])), figures["endpointLowerBoundCycles"]);
        } else if (figures["explain"] == "chainStep") {
            const auto step = simdjson::dom::array(explanation["chain"]).at(step_index++);
            // Each JSON key in snake case is paired with its camel-case field on the line, and the
            // unsigned values are compared as decimal text.
            for (const auto& [key, line_key] :
                 std::map<std::string, std::string>{{"step", "step"},
                                                    {"transfer", "transfer"},
                                                    {"tile", "tile"},
                                                    {"start", "start"},
                                                    {"completion", "completion"},
                                                    {"end", "end"},
                                                    {"after_cycle", "afterCycle"},
                                                    {"latency_cycles", "latencyCycles"},
                                                    {"alignment_cycles", "alignmentCycles"},
                                                    {"hazard_shift_cycles", "hazardShiftCycles"}}) {
                EXPECT_EQ(std::to_string(std::uint64_t(step[key])), figures[line_key]) << key;
            }
            // transfer_cycles is read as signed, unlike the other step fields.
            EXPECT_EQ(std::to_string(std::int64_t(step["transfer_cycles"])), figures["transferCycles"]);
            EXPECT_EQ(text(step["activity"]), figures["activity"]);
            EXPECT_EQ(text(step["decided_by"]), figures["decidedBy"]);
            // A null after in the JSON report appears as "none" on the line.
            EXPECT_EQ(step["after"].is_null() ? "none" : std::to_string(std::uint64_t(step["after"])),
                      figures["after"]);
        } else {
            EXPECT_EQ(figures["explain"], "chain");
            const auto totals = explanation["totals"];
            EXPECT_EQ(std::to_string(std::uint64_t(totals["steps"])), figures["steps"]);
            EXPECT_EQ(std::to_string(std::int64_t(totals["transfer_cycles"])), figures["transferCycles"]);
            EXPECT_EQ(std::to_string(std::uint64_t(totals["wait_cycles"])), figures["waitCycles"]);
            // The summary comes after all of its phase's steps, so the step index must have
            // reached the chain's length.
            EXPECT_EQ(step_index, simdjson::dom::array(explanation["chain"]).size());
            ++phase_index;
            step_index = 0;
        }
    }
    EXPECT_EQ(phase_index, 2U);
}

// The bundled pairs example takes every option at once; the views describe
// the phases as the width selection and the replayed recipe made them.
TEST_F(ViewsCommandTest, EveryOptionWorksWithTheViews) {
    const auto outcome = run({pairs,
                              "--select-widths",
                              "--replay-cache",
                              "--relocate-by",
                              "4096",
                              "--first-iteration-only",
                              "--dump-tile",
                              "3",
                              "--warmup",
                              "1",
                              "--iterations",
                              "2",
                              "--json",
                              path("run.json"),
                              "--shard",
                              "0/1",
                              "--trace",
                              path("trace.json"),
                              "--plot",
                              path("pictures"),
                              "--explain"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // With --shard 0/1 no phase is dropped, and phase 0 has exactly one chain summary line. Some
    // report line must also show reused=true.
    EXPECT_EQ(lines_starting(outcome.out, "phase=0 explain=chain ").size(), 1U) << outcome.out;
    EXPECT_NE(outcome.out.find(" reused=true "), std::string::npos);
    const ParsedJson trace(read_file(path("trace.json")));
    ASSERT_TRUE(trace.valid());
    std::set<std::string> processes;
    for (const auto element : simdjson::dom::array(trace.root()["traceEvents"])) {
        if (text(element["ph"]) == "M" && text(element["name"]) == "process_name") {
            processes.insert(text(element["args"]["name"]));
        }
    }
    // The trace holds one process per phase, and phase 0's name must match this exact text.
    EXPECT_EQ(processes.size(), 2U);
    EXPECT_TRUE(processes.contains("phase 0: 4 transfers, horizon 537 cycles")) << *processes.begin();
    for (const std::string name : {"phase-0.svg", "phase-1.svg"}) {
        const auto svg = vorn::driver::testing::parse_svg(read_file(dir_ / "pictures" / name));
        EXPECT_TRUE(svg.well_formed) << name << ": " << svg.error;
        // Each picture must parse as XML and hold 16 row groups.
        EXPECT_EQ(svg.rows, 16U) << name;
    }
}

// The README shows this picture; it must be what the command draws.
TEST_F(ViewsCommandTest, ReadmePictureIsWhatTheCommandDraws) {
    const auto outcome = run({pairs, "--select-widths", "--phase", "0", "--plot", path("pictures")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The picture is compared with the file in the examples folder byte for byte.
    EXPECT_TRUE(read_file(dir_ / "pictures" / "phase-0.svg") ==
                read_file(std::string(VORN_SOURCE_DIR) + "/examples/pairs-phase-0.svg"))
        << "examples/pairs-phase-0.svg differs: draw it again with the command in README.md";
}

TEST_F(ViewsCommandTest, ViewFilesThatCannotBeWrittenFailBeforeAnything) {
    const std::string snapshot = path("two.json");
    // two_phases is a snapshot whose phases are 4 and 7, as the pictures made at the end show.
    write_file(snapshot, two_phases);
    fs::create_directory(dir_ / "folder");
    // A folder carrying phase 7's picture name blocks that one file, while the folder taken itself
    // stays writable.
    fs::create_directories(dir_ / "taken" / "phase-7.svg");
    write_file(dir_ / "plain", "plain");
    // This builds the expected stderr in the same layout as a single-cause Failure rendered with
    // "Error: " in front.
    const auto caused = [](const std::string& what, const std::string& cause) {
        return "Error: create " + what + "\n\nCaused by:\n    " + cause + "\n";
    };
    // The JSON report case spells the same file with "./", and it must still be recognised as the
    // report.
    const struct {
        std::string name;
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {"trace in a missing folder",
         {"--trace", path("none/trace.json")},
         caused(path("none/trace.json"), "No such file or directory")},
        {"trace onto a folder", {"--trace", path("folder")}, caused(path("folder"), "Is a directory")},
        {"trace onto the snapshot", {"--trace", snapshot}, caused(snapshot, "it is the snapshot")},
        {"trace onto the JSON report",
         {"--json", path("same.json"), "--trace", path("./same.json")},
         caused(path("./same.json"), "it is also the --json report")},
        {"pictures in a plain file", {"--plot", path("plain")}, caused(path("plain"), "not a directory")},
        {"pictures below a missing folder",
         {"--plot", path("none/deeper")},
         caused(path("none/deeper"), "No such file or directory")},
        // Checked once the phases are selected, before the header line.
        {"a phase's picture taken by a folder",
         {"--plot", path("taken")},
         caused(path("taken") + "/phase-7.svg", "Is a directory")},
    };
    // Each case must fail with status 1, print nothing to stdout and write exactly its one error
    // to stderr.
    for (const auto& c : cases) {
        std::vector<std::string> words{snapshot};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const auto outcome = run(words);
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
        EXPECT_EQ(outcome.err, c.err) << c.name;
    }
    // None of the failed runs changed the snapshot or created the JSON report.
    EXPECT_EQ(read_file(snapshot), two_phases);
    EXPECT_FALSE(fs::exists(dir_ / "same.json"));
    // A picture folder that does not exist yet is made.
    const auto made = run({snapshot, "--plot", path("new")});
    EXPECT_EQ(made.status, 0) << made.err;
    // The new picture folder receives one picture per phase, named by phase id.
    EXPECT_EQ(names_in(dir_ / "new"), (std::set<std::string>{"phase-4.svg", "phase-7.svg"}));
    for (const std::string option : {"--trace", "--plot"}) {
        // An empty path is refused with status 2 and a message naming the option, a different
        // status from the creation failures.
        const auto empty = run({snapshot, option, ""});
        EXPECT_EQ(empty.status, 2) << option;
        EXPECT_NE(empty.err.find(option), std::string::npos) << empty.err;
    }
}

TEST_F(ViewsCommandTest, FailedRunStillWritesTheViewsOfItsCompletedPhases) {
    const std::string snapshot = path("two.json");
    write_file(snapshot, two_phases);
    // Phase 4 has no address to move and completes; phase 7 overflows.
    const auto outcome = run({snapshot, "--select-widths", "--replay-cache", "--relocate-by", "4294963200", "--explain",
                              "--trace", path("trace.json"), "--plot", path("pictures")});
    // The run fails with only the overflow message. Phase 4 has no transfers, so its chain is
    // empty and it prints just two explain lines, lowerBound and the chain summary.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: relocated address overflow\n");
    EXPECT_EQ(lines_starting(outcome.out, "phase=4 explain=").size(), 2U) << outcome.out;
    // Only the completed phase is drawn.
    EXPECT_EQ(names_in(dir_ / "pictures"), std::set<std::string>{"phase-4.svg"});
    const ParsedJson trace(read_file(path("trace.json")));
    ASSERT_TRUE(trace.valid());
    std::vector<std::string> processes;
    for (const auto element : simdjson::dom::array(trace.root()["traceEvents"])) {
        if (text(element["ph"]) == "M" && text(element["name"]) == "process_name") {
            processes.push_back(text(element["args"]["name"]));
        }
    }
    // The trace holds only phase 4, which has no transfers and a zero horizon.
    EXPECT_EQ(processes, std::vector<std::string>{"phase 4: 0 transfers, horizon 0 cycles"});
    // Besides the views and the snapshot, only the captured streams remain, so the failed run left
    // no temporary file behind.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"pictures", "stderr", "stdout", "trace.json", "two.json"}));
}

}  // namespace
