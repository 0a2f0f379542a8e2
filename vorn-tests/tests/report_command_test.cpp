// The command's JSON report, its shards and its progress line, run as a
// subprocess: the report agrees with the report lines, is written whole also
// when the run fails, and its file is checked before anything runs; shards
// together are the whole run; the progress line appears only on a terminal
// and never mixes with what the command prints.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_process.hpp"
#include "json_document.hpp"
#include "vorn/runtime/siphash.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::driver::testing::fields;
using vorn::driver::testing::keys_of;
using vorn::driver::testing::Launch;
using vorn::driver::testing::lines_starting;
using vorn::driver::testing::Outcome;
using vorn::driver::testing::ParsedJson;
using vorn::driver::testing::read_file;
using vorn::driver::testing::start;
using vorn::driver::testing::text;
using vorn::driver::testing::two_phases;
using vorn::driver::testing::write_file;

// The report lines of scheduled phases, by phase id.
std::map<std::string, std::map<std::string, std::string>> phase_reports(const std::string& out) {
    std::map<std::string, std::map<std::string, std::string>> reports;
    // Only lines starting "phase=" and holding " transfers=" are kept, which leaves out the
    // footprint lines that start the same way. Each is keyed by its phase field, so if a phase id
    // appeared twice the later line would win.
    for (const auto& line : lines_starting(out, "phase=")) {
        if (line.find(" transfers=") != std::string::npos) {
            auto figures = fields(line);
            reports[figures["phase"]] = figures;
        }
    }
    return reports;
}

std::string milliseconds(double value) { return fmt::format("{:.3f}", value); }

const std::string mixed = std::string(VORN_SOURCE_DIR) + "/examples/mixed.json";

// Each test gets a fresh temporary directory that already holds the two-phase snapshot. Reports,
// captured output and any extra files go there, and all of it is removed afterwards.
class ReportCommandTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/vorn-tests-report-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        snapshot_ = (dir_ / "two-phases.json").string();
        write_file(snapshot_, two_phases);
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    // Every run gets dir_; judging by the listing in ReportAgreesWithTheReportLines, start leaves
    // its "stdout" and "stderr" captures in it.
    Outcome run(std::vector<std::string> words) const { return start(Launch{.words = std::move(words)}, dir_); }
    Outcome run(const Launch& launch) const { return start(launch, dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::string snapshot_;
};

TEST_F(ReportCommandTest, HelpListsTheReportAndShardOptions) {
    const auto outcome = run({"--help"});
    EXPECT_EQ(outcome.status, 0);
    for (const std::string text :
         {"--json FILE", "Also write the whole run as one JSON document (Google Benchmark's layout) to FILE",
          "--shard K/N", "Keep the selected phases whose position in the selection is K modulo N"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
    }
}

TEST_F(ReportCommandTest, ReportAgreesWithTheReportLines) {
    const std::string report = path("run.json");
    const auto outcome = run({snapshot_, "--iterations", "3", "--warmup", "1", "--json", report});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Nothing but the report is left beside it.
    std::set<std::string> names;
    // The exact set of names shows that the report is the only file the command added. No
    // temporary or partial file is left beside it.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"run.json", "stderr", "stdout", "two-phases.json"}));

    const std::string bytes = read_file(report);
    const ParsedJson parsed(bytes);
    ASSERT_TRUE(parsed.valid());
    const auto root = simdjson::dom::object(parsed.root());
    // keys_of keeps document order, so this also fixes the order of the top-level keys, not just
    // that they are present.
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"context", "benchmarks", "footprints", "storage", "total_ms"}));

    const auto context = root["context"];
    EXPECT_EQ(text(context["executable"]), VORN_TESTS_BINARY);
    EXPECT_EQ(text(context["snapshot"]), snapshot_);
    EXPECT_EQ(std::uint64_t(context["snapshot_bytes"]), two_phases.size());
    // The fingerprint is SipHash-1-3 over the raw snapshot bytes, printed as 16 zero-padded
    // lowercase hex digits.
    EXPECT_EQ(
        text(context["snapshot_fingerprint"]),
        fmt::format("{:016x}", vorn::runtime::siphash13(std::span(
                                   reinterpret_cast<const std::uint8_t*>(two_phases.data()), two_phases.size()))));
    EXPECT_EQ(std::uint64_t(context["tile_count"]), 16u);
    EXPECT_EQ(std::uint64_t(context["options"]["warmup"]), 1u);
    EXPECT_EQ(std::uint64_t(context["options"]["iterations"]), 3u);
    EXPECT_EQ(text(context["vorn_tests_version"]), "0.1.0");
    // The commit may be null, or a 40-character string.
    EXPECT_TRUE(context["vorn_tests_commit"].is_null() || text(context["vorn_tests_commit"]).size() == 40u);

    // Per phase: three runs and seven aggregates, whose figures are those of
    // the report line; min, median, p95 and max are the line's values.
    const auto reports = phase_reports(outcome.out);
    ASSERT_EQ(reports.size(), 2u) << outcome.out;
    const auto benchmarks = simdjson::dom::array(root["benchmarks"]);
    // 20 entries = 2 phases × (3 timed runs + 7 aggregates). Warm-up runs do not appear.
    ASSERT_EQ(benchmarks.size(), 20u);
    std::map<std::string, simdjson::dom::element> aggregates;
    for (const auto entry : benchmarks) {
        const std::string name = text(entry["name"]);
        const std::string phase = std::to_string(std::uint64_t(entry["phase"]));
        const auto& line = reports.at(phase);
        EXPECT_EQ(text(entry["run_name"]), "phase/" + phase);
        // Family indices follow phase order: phase 4 is family 0 and phase 7 is family 1.
        EXPECT_EQ(std::uint64_t(entry["family_index"]), phase == "4" ? 0u : 1u);
        for (const std::string key : {"transfers", "destinations", "horizon_cycles", "endpoint_lower_bound_cycles",
                                      "lower_bound_gap_cycles", "row_words", "maximum_row_words"}) {
            std::string camel;
            // Turns a snake_case key into the report line's camelCase. For "horizon_cycles", the
            // '_' is skipped by ++i and the 'c' after it is upper-cased, giving "horizonCycles".
            for (std::size_t i = 0; i < key.size(); ++i) {
                camel += key[i] == '_' ? static_cast<char>(std::toupper(key[++i])) : key[i];
            }
            EXPECT_EQ(std::to_string(std::uint64_t(entry[key])), line.at(camel)) << name << " " << key;
        }
        EXPECT_EQ(text(entry["row_fingerprint"]), line.at("rowFingerprint")) << name;
        EXPECT_EQ(text(entry["reused"]), line.at("reused")) << name;
        EXPECT_EQ(text(entry["strategy"]), "full-duplex") << name;
        // Without --select-widths an entry carries no width field at all, rather than an empty
        // one.
        EXPECT_EQ(entry["width"].error(), simdjson::NO_SUCH_FIELD) << name;
        EXPECT_GE(double(entry["cpu_time"]), 0.0) << name;
        if (text(entry["run_type"]) == "aggregate") {
            // Aggregates are kept by name, such as "phase/4_median", for the per-phase checks
            // below.
            aggregates[name] = entry;
        }
    }
    for (const std::string phase : {"4", "7"}) {
        const auto& line = reports.at(phase);
        const auto value = [&](const std::string& aggregate, const char* key) {
            // Looks up an aggregate entry such as "phase/7_p95" and formats one of its fields like
            // a report line figure. at() throws if the aggregate is missing.
            return milliseconds(double(aggregates.at("phase/" + phase + "_" + aggregate)[key]));
        };
        EXPECT_EQ(value("min", "real_time"), line.at("scheduleCodegenMinMs"));
        EXPECT_EQ(value("median", "real_time"), line.at("scheduleCodegenMedianMs"));
        EXPECT_EQ(value("p95", "real_time"), line.at("scheduleCodegenP95Ms"));
        EXPECT_EQ(value("max", "real_time"), line.at("scheduleCodegenMaxMs"));
        EXPECT_EQ(value("median", "validation_ms"), line.at("validationMedianMs"));
    }

    // Footprint lines also start with "phase=". Only those holding footprintMs are used, and they
    // are matched in order against the footprints array.
    const auto footprint_lines = lines_starting(outcome.out, "phase=");
    const auto footprints = simdjson::dom::array(root["footprints"]);
    ASSERT_EQ(footprints.size(), 2u);
    std::size_t footprint = 0;
    for (const auto& line : footprint_lines) {
        auto figures = fields(line);
        if (!figures.contains("footprintMs")) {
            continue;
        }
        EXPECT_EQ(std::to_string(std::uint64_t(footprints.at(footprint)["phase"])), figures["phase"]);
        EXPECT_EQ(std::to_string(std::uint64_t(footprints.at(footprint)["estimated_maximum_row_bytes"])),
                  figures["estimatedMaximumRowBytes"]);
        EXPECT_EQ(milliseconds(double(footprints.at(footprint)["footprint_ms"])), figures["footprintMs"]);
        ++footprint;
    }
    // at(0) throws when the storage line is missing, which fails the test instead of comparing
    // against nothing.
    const auto storage = fields(lines_starting(outcome.out, "estimatedMaximumTableBytes=").at(0));
    EXPECT_EQ(std::to_string(std::uint64_t(root["storage"]["estimated_maximum_table_bytes"])),
              storage.at("estimatedMaximumTableBytes"));
    EXPECT_EQ(std::to_string(std::uint64_t(root["storage"]["unshared_maximum_table_bytes"])),
              storage.at("unsharedMaximumTableBytes"));
    EXPECT_EQ(milliseconds(double(root["total_ms"])), fields(lines_starting(outcome.out, "totalMs=").at(0))["totalMs"]);
}

TEST_F(ReportCommandTest, StandardOutputIsTheSameWithOrWithoutTheReport) {
    const auto plain = run({snapshot_, "--iterations", "2"});
    const auto reported = run({snapshot_, "--iterations", "2", "--json", path("out.json")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(reported.status, 0) << reported.err;
    // Equal apart from the measured times.
    const auto without_times = [](const std::string& out) {
        std::string result;
        std::istringstream words(out);
        for (std::string word; words >> word;) {
            result += word.find("Ms=") != std::string::npos ? word.substr(0, word.find('=')) : word;
            result += ' ';
        }
        return result;
    };
    EXPECT_EQ(without_times(reported.out), without_times(plain.out));
    // Same number of lines, so the JSON option adds no line and drops none.
    EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'),
              std::count(plain.out.begin(), plain.out.end(), '\n'));
}

TEST_F(ReportCommandTest, ReportFileThatCannotBeWrittenFailsBeforeAnything) {
    fs::create_directory(dir_ / "folder");
    const std::string old_report = path("old.json");
    write_file(old_report, "old");
    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::string err;
    };
    // Each case names the bad report path and the exact error text expected, including the order
    // in which the checks run.
    const std::vector<Case> cases = {
        {"missing directory",
         {snapshot_, "--json", path("none/out.json")},
         "Error: create " + path("none/out.json") + "\n\nCaused by:\n    No such file or directory\n"},
        {"a directory",
         {snapshot_, "--json", path("folder")},
         "Error: create " + path("folder") + "\n\nCaused by:\n    Is a directory\n"},
        {"not a regular file",
         {snapshot_, "--json", "/dev/null"},
         "Error: create /dev/null\n\nCaused by:\n    not a regular file\n"},
        {"the snapshot itself",
         {snapshot_, "--json", snapshot_},
         "Error: create " + snapshot_ + "\n\nCaused by:\n    it is the snapshot\n"},
        // Checked before the snapshot is read.
        {"before the snapshot",
         {path("missing.json"), "--json", path("none/out.json")},
         "Error: create " + path("none/out.json") + "\n\nCaused by:\n    No such file or directory\n"},
        // The zero iteration count is still the first check.
        {"after the iteration count",
         {snapshot_, "--iterations", "0", "--json", path("none/out.json")},
         "Error: --iterations must be nonzero\n"},
        // A run that fails before its header writes no report: an older
        // file stays as it was.
        {"start-up failure",
         {path("missing.json"), "--json", old_report},
         "Error: open " + path("missing.json") + "\n\nCaused by:\n    No such file or directory\n"},
    };
    // Each bad path exits with status 1 before printing anything on standard output.
    for (const auto& c : cases) {
        const auto outcome = run(c.words);
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
        EXPECT_EQ(outcome.err, c.err) << c.name;
    }
    // None of the failed runs touched an existing file, the snapshot or the directory given as a
    // report.
    EXPECT_EQ(read_file(old_report), "old");
    EXPECT_EQ(read_file(snapshot_), two_phases);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));

    // Permissions do not hold back root, so these only apply to others.
    if (::geteuid() != 0) {
        ::chmod(old_report.c_str(), 0400);
        // A file the user may not write fails with the system's own reason.
        const auto read_only = run({snapshot_, "--json", old_report});
        EXPECT_EQ(read_only.status, 1);
        EXPECT_EQ(read_only.err, "Error: create " + old_report + "\n\nCaused by:\n    Permission denied\n");
        ::chmod(dir_.c_str(), 0500);
        const auto closed = run({snapshot_, "--json", path("new.json")});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.out, "");
    }
}

// A report path that is a symbolic link is written through: the link stays a link, and its target
// gets the new report.
TEST_F(ReportCommandTest, ReportReplacesAnOldFileAndFollowsLinks) {
    const std::string target = path("target.json");
    write_file(target, "old");
    fs::create_symlink(target, dir_ / "link.json");
    const auto outcome = run({snapshot_, "--phase", "4", "--json", path("link.json")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    const ParsedJson parsed(read_file(target));
    // The target holds a fresh report for the one selected phase, eight entries, not the old
    // contents.
    EXPECT_EQ(simdjson::dom::array(parsed.root()["benchmarks"]).size(), 8u);
}

TEST_F(ReportCommandTest, FailedRunKeepsItsCompletedPhasesAndTheError) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string message;
        std::size_t entries;
        std::size_t footprints;
    };
    // entries and footprints are what the failed run's report must still hold: what finished
    // before the error. When the first phase fails no benchmark entry is left, but one footprint
    // is.
    const std::vector<Case> cases = {
        // Phase 4 has no address to move and replays; phase 7 overflows.
        {"second phase fails",
         {"--select-widths", "--replay-cache", "--relocate-by", "4294963200"},
         "relocated address overflow",
         8,
         2},
        {"first phase fails", {"--dump-tile", "16", "--iterations", "2"}, "logical tile 16 is out of range", 0, 1},
    };
    for (const auto& c : cases) {
        const std::string report = path("failed.json");
        // The case's options come after --json, so the report option is parsed first in every
        // case.
        std::vector<std::string> words{snapshot_, "--json", report};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const auto outcome = run(words);
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_EQ(outcome.err, "Error: " + c.message + "\n") << c.name;
        const ParsedJson parsed(read_file(report));
        ASSERT_TRUE(parsed.valid()) << c.name;
        const auto root = simdjson::dom::object(parsed.root());
        // A failed run's report has an error object in place of storage and total_ms.
        EXPECT_EQ(keys_of(root), (std::vector<std::string>{"context", "benchmarks", "footprints", "error"})) << c.name;
        EXPECT_EQ(simdjson::dom::array(root["benchmarks"]).size(), c.entries) << c.name;
        EXPECT_EQ(simdjson::dom::array(root["footprints"]).size(), c.footprints) << c.name;
        EXPECT_EQ(text(root["error"]["message"]), c.message) << c.name;
        EXPECT_EQ(std::int64_t(root["error"]["status"]), 1) << c.name;
        // Removed so that the next case cannot pass by reading this case's report.
        fs::remove(report);
    }
}

TEST_F(ReportCommandTest, WidthSelectionNamesTheWidthAndTheStrategy) {
    const std::string report = path("widths.json");
    const auto outcome =
        run({snapshot_, "--phase", "7", "--select-widths", "--replay-cache", "--iterations", "2", "--json", report});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const ParsedJson parsed(read_file(report));
    // Every entry of phase 7 reports the ordinary width and the reused strategy when widths are
    // selected and the cache is replayed.
    for (const auto entry : simdjson::dom::array(parsed.root()["benchmarks"])) {
        // One single-destination group cannot be paired.
        EXPECT_EQ(text(entry["width"]), "ordinary");
        EXPECT_EQ(text(entry["reused"]), "true");
        EXPECT_EQ(text(entry["strategy"]), "reused");
    }
}

// The report's phases by name, with their family index, horizon and
// fingerprint.
std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::string>> phase_results(const std::string& report) {
    // Only iteration entries are kept, keyed by name. If a name repeats, the later entry
    // overwrites the earlier one.
    std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::string>> results;
    const ParsedJson parsed(read_file(report));
    for (const auto entry : simdjson::dom::array(parsed.root()["benchmarks"])) {
        if (text(entry["run_type"]) == "iteration") {
            results[text(entry["name"])] = {std::uint64_t(entry["family_index"]),
                                            std::uint64_t(entry["horizon_cycles"]), text(entry["row_fingerprint"])};
        }
    }
    return results;
}

// The mixed example has four phases. Each shard of two keeps two of them, and together they must
// equal the whole run.
TEST_F(ReportCommandTest, ShardsTogetherAreTheWholeRun) {
    const auto whole = run({mixed, "--json", path("whole.json")});
    const auto first = run({mixed, "--shard", "0/2", "--json", path("0.json")});
    const auto second = run({mixed, "--shard", "1/2", "--json", path("1.json")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(first.out.find(" phases=2 "), std::string::npos) << first.out;
    EXPECT_NE(second.out.find(" phases=2 "), std::string::npos) << second.out;

    // The comparison includes family_index, so a phase's family index in a shard must match its
    // index in the whole run.
    const auto expected = phase_results(path("whole.json"));
    ASSERT_EQ(expected.size(), 4u);
    auto together = phase_results(path("0.json"));
    const auto other = phase_results(path("1.json"));
    EXPECT_EQ(together.size(), 2u);
    EXPECT_EQ(other.size(), 2u);
    // insert keeps existing keys, so reaching the whole run's four entries needs the shards' names
    // to be disjoint.
    together.insert(other.begin(), other.end());
    EXPECT_EQ(together, expected);

    const ParsedJson shard(read_file(path("1.json")));
    EXPECT_EQ(text(shard.root()["context"]["options"]["shard"]), "1/2");
}

TEST_F(ReportCommandTest, ShardFollowsThePhaseSelection) {
    struct Case {
        std::vector<std::string> options;
        std::string phases;  // the header's count
        std::vector<std::string> reported;
    };
    // Positions follow the selected ids in ascending order, not the order of the flags. For 3, 1,
    // 2 the positions are 1→0, 2→1, 3→2, so 1/2 keeps phase 2 and 0/2 keeps phases 1 and 3. Over
    // all four phases, 3/4 keeps position 3 only, and 4/5 keeps none, so the header counts 0
    // phases.
    const std::vector<Case> cases = {
        {{"--phase", "3", "--phase", "1", "--phase", "2", "--shard", "1/2"}, "1", {"2"}},
        {{"--phase", "3", "--phase", "1", "--phase", "2", "--shard", "0/2"}, "2", {"1", "3"}},
        {{"--shard", "3/4"}, "1", {"3"}},
        {{"--shard", "4/5"}, "0", {}},
    };
    for (const auto& c : cases) {
        // --footprint-only keeps these runs short; the header and the footprint lines are enough
        // to see which phases were kept.
        std::vector<std::string> words{mixed, "--footprint-only"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const auto outcome = run(words);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(fields(lines_starting(outcome.out, "snapshot=").at(0))["phases"], c.phases) << outcome.out;
        std::vector<std::string> reported;
        for (const auto& line : lines_starting(outcome.out, "phase=")) {
            reported.push_back(fields(line)["phase"]);
        }
        EXPECT_EQ(reported, c.reported) << outcome.out;
    }
    // K must be below N, and both must be plain non-negative numbers with one slash. Each bad
    // value is a usage error with status 2 and a message naming --shard.
    for (const std::string bad : {"2/2", "1/0", "x", "1/", "/2", "-1/2", "1/2/3"}) {
        const auto outcome = run({mixed, "--shard", bad});
        EXPECT_EQ(outcome.status, 2) << bad;
        EXPECT_EQ(outcome.out, "") << bad;
        EXPECT_NE(outcome.err.find("--shard"), std::string::npos) << bad << "\n" << outcome.err;
    }
}

// The pieces a terminal received: drawn lines ("\r" text "\x1b[K"), erasures
// ("\r\x1b[K") and anything else as it came.
struct TerminalPieces {
    // Text of each drawn status, without the leading "\r" and the trailing "\x1b[K".
    std::vector<std::string> drawn;
    // Count of bare "\r\x1b[K" sequences, which draw nothing.
    std::size_t erasures = 0;
    // Every byte outside those two shapes, in arrival order.
    std::string other;
};

// At a '\r' whose next "\x1b[K" comes with no '\r' or '\n' in between, one piece is taken. For
// "\rab\x1b[K\r\x1b[K" that gives drawn {"ab"} and one erasure. Any other byte goes to other one
// at a time.
TerminalPieces split_terminal(std::string_view bytes) {
    TerminalPieces pieces;
    while (!bytes.empty()) {
        const auto end = bytes.find("\x1b[K");
        if (bytes.front() == '\r' && end != std::string_view::npos &&
            bytes.substr(1, end - 1).find_first_of("\r\n") == std::string_view::npos) {
            // end is at least 1 here, since the front byte is '\r'. end == 1 means nothing lies
            // between the '\r' and the clear, so this is an erasure.
            if (end == 1) {
                ++pieces.erasures;
            } else {
                pieces.drawn.emplace_back(bytes.substr(1, end - 1));
            }
            // Skips the '\r', the text and the three bytes of "\x1b[K".
            bytes.remove_prefix(end + 3);
        } else {
            pieces.other += bytes.front();
            bytes.remove_prefix(1);
        }
    }
    return pieces;
}

TEST_F(ReportCommandTest, ProgressLineOnATerminalFitsAndIsErasedAtTheEnd) {
    const auto outcome =
        run(Launch{.words = {mixed, "--iterations", "2", "--warmup", "1"}, .stderr_on_terminal = true, .columns = 40});
    ASSERT_EQ(outcome.status, 0);
    // Standard output is what it always is.
    EXPECT_EQ(phase_reports(outcome.out).size(), 4u) << outcome.out;
    const TerminalPieces pieces = split_terminal(outcome.err);
    EXPECT_EQ(pieces.other, "") << outcome.err;
    ASSERT_FALSE(pieces.drawn.empty()) << outcome.err;
    // The first status names the first of the four phases, id 0, with 500 transfers. That is
    // checked as a prefix, since the rest depends on timing.
    EXPECT_TRUE(pieces.drawn.front().starts_with("phase 1/4 (id 0, 500")) << pieces.drawn.front();
    for (const auto& line : pieces.drawn) {
        // Every drawn status stays within 39 characters on the 40-column terminal.
        EXPECT_LE(line.size(), 39u) << line;
    }
    // Whatever was drawn last is gone at the end.
    EXPECT_TRUE(outcome.err.ends_with("\r\x1b[K")) << outcome.err;
}

TEST_F(ReportCommandTest, ProgressLineGivesWayToReportLinesAndErrors) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{mixed, "--iterations", "2"},
          std::vector<std::string>{mixed, "--select-widths"},  // fails in its first phase
          std::vector<std::string>{snapshot_, "--dump-tile", "0", "--iterations", "3", "--warmup", "2"}}) {
        // Both streams share one terminal, so the command's report lines and errors arrive in err,
        // mixed with the status draws.
        const auto outcome = run(Launch{.words = words, .stderr_on_terminal = true, .stdout_on_terminal = true});
        ASSERT_FALSE(outcome.err.empty());
        const TerminalPieces pieces = split_terminal(outcome.err);
        EXPECT_FALSE(pieces.drawn.empty()) << words.back();
        // Every line the command printed starts on a clean line: right
        // after a line end or an erasure, never after a drawn status.
        std::size_t at = 0;
        // Each occurrence of each start marker must follow the start of output, a line end or an
        // erasure, never a drawn status.
        for (const std::string start : {"snapshot=", "phase=", "estimatedMaximumTableBytes=", "totalMs=", "Error: "}) {
            for (std::size_t found = outcome.err.find(start); found != std::string::npos;
                 found = outcome.err.find(start, found + 1)) {
                const std::string_view before = std::string_view(outcome.err).substr(0, found);
                EXPECT_TRUE(before.empty() || before.ends_with("\n") || before.ends_with("\r\x1b[K"))
                    << words.back() << ": " << start << " after ..."
                    << before.substr(before.size() > 60 ? before.size() - 60 : 0);
                ++at;
            }
        }
        // at counts every marker occurrence seen across all starts, not only the ones that were
        // checked first.
        EXPECT_GE(at, 3u);  // at least the header, a footprint line and the end
        // The output may end with an erasure, but never with a drawn status left on screen.
        EXPECT_FALSE(outcome.err.ends_with("\x1b[K") && !outcome.err.ends_with("\r\x1b[K")) << outcome.err;
    }
}

TEST_F(ReportCommandTest, NoProgressLineWhereItCouldGetInTheWay) {
    // A terminal that cannot erase a line.
    const auto dumb = run(Launch{.words = {snapshot_}, .stderr_on_terminal = true, .environment = {{"TERM", "dumb"}}});
    EXPECT_EQ(dumb.status, 0);
    EXPECT_EQ(dumb.err, "");
    // Log lines go to standard output at any moment; on the same terminal
    // they would land inside the status line.
    const auto logged = run(Launch{.words = {snapshot_},
                                   .stderr_on_terminal = true,
                                   .stdout_on_terminal = true,
                                   .environment = {{"VORN_LOG", "off"}}});
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(logged.err.find("\x1b[K"), std::string::npos) << logged.err;
}

}  // namespace
