/*
 * Exercises parse_report, context_differences and load_run_side on documents built with fmt. entry
 * writes one iteration entry with every key the reader checks, and document wraps entries in a
 * benchmarks array; both take an extra prefix whose keys come first, so a test can replace a
 * single key and see how the reader reacts. Folder tests write files into a TempFolder and load it
 * as one run side, checking which files are read, how their phases merge and which file each
 * message names.
 */
#include "vorn/compare/run_report.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace vorn::compare {
namespace {

using testing_support::TempFolder;

// An iteration entry with the keys the reader needs. `extra` adds keys or
// replaces them: it goes first, and a lookup finds the first of equal keys.
std::string entry(std::uint32_t phase, double cpu_ms, std::string_view extra = "") {
    // real_time is cpu_ms + 0.5, so reading the same text with TimeKind::Wall gives times half a
    // millisecond above the CPU ones; the phase id appears both in the name and in the phase key.
    return fmt::format(
        R"({{{}"name": "phase/{}", "run_type": "iteration", "phase": {}, "real_time": {}, "cpu_time": {}, )"
        R"("time_unit": "ms", "transfers": 5, "horizon_cycles": 196, "lower_bound_gap_cycles": 160, )"
        R"("row_fingerprint": "0f1e699e6c7e0b39", "strategy": "full-duplex"}})",
        extra, phase, phase, cpu_ms + 0.5, cpu_ms);
}

std::string document(const std::vector<std::string>& entries, std::string_view extra = "") {
    // extra goes before the benchmarks key, so keys such as context or error land at the top level
    // of the document.
    return fmt::format(R"({{{}"benchmarks": [{}]}})", extra, fmt::join(entries, ", "));
}

// Phases come out ordered by id, phase 1 before phase 3 though 3 is written first. The aggregate
// entry is skipped even though its cpu_time is null, so only iteration entries are validated, and
// the unknown nested key is ignored.
TEST(ReadReport, GroupsTheIterationEntriesByPhase) {
    const std::string text = document({
        entry(3, 1.5),
        entry(1, 0.25, R"("horizon_cycles": 220, "row_fingerprint": "b72edc866d4b0b21", )"),
        R"({"name": "phase/3_median", "run_type": "aggregate", "aggregate_name": "median", "cpu_time": null})",
        entry(3, 1.25, R"("unknown": {"nested": [1, 2]}, )"),
    });
    const auto report = parse_report("r.json", text, TimeKind::Cpu);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->phases.size(), 2U);
    const PhaseRecord& first = report->phases[0];
    EXPECT_EQ(first.phase, 1U);
    // The extra keys in phase 1's entry replace the horizon and fingerprint, giving 220 and the
    // other fingerprint, while transfers 5 and gap 160 keep their defaults.
    EXPECT_EQ(first.figures, (PhaseFigures{5, 220, 160, "b72edc866d4b0b21"}));
    EXPECT_EQ(first.times_ms, std::vector<double>{0.25});
    EXPECT_EQ(first.file, "r.json");
    const PhaseRecord& second = report->phases[1];
    EXPECT_EQ(second.phase, 3U);
    // Times stay in the order of the entries in the file; they are not sorted.
    EXPECT_EQ(second.times_ms, (std::vector<double>{1.5, 1.25}));
    EXPECT_FALSE(report->failure);

    const auto wall = parse_report("r.json", text, TimeKind::Wall);
    ASSERT_TRUE(wall);
    // Wall time reads real_time: 1.5 + 0.5 = 2.0 and 1.25 + 0.5 = 1.75.
    EXPECT_EQ(wall->phases[1].times_ms, (std::vector<double>{2.0, 1.75}));
}

// Numbers written as 7.0 or 1.96e2 are accepted when their value is whole, and 4294967295 is the
// largest value the range allows.
TEST(ReadReport, AcceptsWholeNumbersWrittenAsDecimals) {
    const auto report = parse_report(
        "r.json", document({entry(7, 1.0, R"("phase": 7.0, "horizon_cycles": 1.96e2, "transfers": 4294967295, )")}),
        TimeKind::Cpu);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->phases[0].phase, 7U);
    EXPECT_EQ(report->phases[0].figures.horizon_cycles, 196U);
    EXPECT_EQ(report->phases[0].figures.transfers, 4294967295U);
}

// Each message gives the file name, then the entry's index in benchmarks, then the key. The "no
// time" entry also lacks every figure yet names cpu_time, and "gap missing" names the gap though
// the fingerprint is absent too, which fixes the order of the checks: run_type, then the time,
// then the gap before the fingerprint.
TEST(ReadReport, NamesTheFileTheEntryAndTheProblem) {
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"not an object", "[1]", "r.json: the document is not a JSON object"},
        {"no benchmarks", R"({"context": {}})", R"(r.json: no "benchmarks" array)"},
        {"benchmarks not an array", R"({"benchmarks": {}})", R"(r.json: no "benchmarks" array)"},
        {"entry not an object", document({entry(0, 1.0), "7"}), "r.json: benchmarks[1]: not an object"},
        {"no run type", R"({"benchmarks": [{"phase": 0}]})", R"(r.json: benchmarks[0]: "run_type" is missing)"},
        {"run type a number", R"({"benchmarks": [{"run_type": 1}]})",
         R"(r.json: benchmarks[0]: "run_type" is not a string)"},
        {"no time", R"({"benchmarks": [{"run_type": "iteration", "phase": 0, "time_unit": "ms"}]})",
         R"(r.json: benchmarks[0]: "cpu_time" is missing)"},
        {"null time", document({entry(0, 1.0, R"("cpu_time": null, )")}),
         R"(r.json: benchmarks[0]: "cpu_time" is not a number of milliseconds from 0)"},
        {"negative time", document({entry(0, 1.0, R"("cpu_time": -0.5, )")}),
         R"(r.json: benchmarks[0]: "cpu_time" is not a number of milliseconds from 0)"},
        {"time as text", document({entry(0, 1.0, R"("cpu_time": "0.5", )")}),
         R"(r.json: benchmarks[0]: "cpu_time" is not a number of milliseconds from 0)"},
        {"other time unit", document({entry(0, 1.0, R"("time_unit": "us", )")}),
         R"(r.json: benchmarks[0]: "time_unit" is "us", expected "ms")"},
        {"horizon as text", document({entry(0, 1.0, R"("horizon_cycles": "196", )")}),
         R"(r.json: benchmarks[0]: "horizon_cycles" is not a whole number from 0 to 4294967295)"},
        {"fractional horizon", document({entry(0, 1.0, R"("horizon_cycles": 196.5, )")}),
         R"(r.json: benchmarks[0]: "horizon_cycles" is not a whole number from 0 to 4294967295)"},
        {"horizon past 32 bits", document({entry(0, 1.0, R"("horizon_cycles": 4294967296, )")}),
         R"(r.json: benchmarks[0]: "horizon_cycles" is not a whole number from 0 to 4294967295)"},
        {"negative phase", document({entry(0, 1.0, R"("phase": -1, )")}),
         R"(r.json: benchmarks[0]: "phase" is not a whole number from 0 to 4294967295)"},
        {"transfers past 32 bits", document({entry(0, 1.0, R"("transfers": 1e300, )")}),
         R"(r.json: benchmarks[0]: "transfers" is not a whole number from 0 to 4294967295)"},
        {"gap missing",
         R"({"benchmarks": [{"run_type": "iteration", "phase": 0, "time_unit": "ms", "cpu_time": 1, )"
         R"("transfers": 1, "horizon_cycles": 1}]})",
         R"(r.json: benchmarks[0]: "lower_bound_gap_cycles" is missing)"},
        {"upper-case fingerprint", document({entry(0, 1.0, R"("row_fingerprint": "0F1E699E6C7E0B39", )")}),
         R"(r.json: benchmarks[0]: "row_fingerprint" is not 16 lower-case hexadecimal digits)"},
        {"short fingerprint", document({entry(0, 1.0, R"("row_fingerprint": "0f1e", )")}),
         R"(r.json: benchmarks[0]: "row_fingerprint" is not 16 lower-case hexadecimal digits)"},
    };
    for (const auto& c : cases) {
        const auto report = parse_report("r.json", c.text, TimeKind::Cpu);
        ASSERT_FALSE(report) << c.name;
        EXPECT_EQ(report.error().message(), c.message) << c.name;
    }
}

// Each of these fails in the parser before any key is looked at: empty text, a document cut off
// after 60 bytes, a malformed second array, a number too large for a double, an integer one past
// the 64-bit unsigned range, nesting 5000 levels deep, and a string holding an invalid UTF-8 byte.
// The junk key would be ignored if it parsed, so that case shows the depth is refused by the
// parser itself.
TEST(ReadReport, RejectsWhatTheParserCannotRead) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string cases[] = {
        "",
        document({entry(0, 1.0)}).substr(0, 60),
        R"({"benchmarks": [], "benchmarks": [})",
        document({entry(0, 1.0, R"("cpu_time": 1e999, )")}),
        document({entry(0, 1.0, R"("transfers": 18446744073709551616, )")}),
        document({entry(0, 1.0, R"("junk": )" + deep + ", ")}),
        std::string("{\"benchmarks\": [\"\xff\"]}"),
    };
    for (const auto& text : cases) {
        const auto report = parse_report("r.json", text, TimeKind::Cpu);
        ASSERT_FALSE(report) << text.substr(0, 80);
        // Only the prefix is compared, since the text after it is the parser's own description of
        // the error.
        EXPECT_TRUE(report.error().message().starts_with("r.json: not readable JSON: ")) << report.error().message();
    }
}

// An error key marks the run as failed, but the report still reads. An object with a message keeps
// the message; any other value is kept as compact JSON text, so the object without a message
// becomes {"status":1} and the string keeps its quotes. A null error, or none at all, means no
// failure.
TEST(ReadReport, KeepsTheFailureOfTheRun) {
    const struct {
        const char* error;
        std::optional<std::string> failure;
    } cases[] = {
        {R"("error": {"message": "phase 7 scheduler/codegen output changed between identical runs", "status": 1}, )",
         "phase 7 scheduler/codegen output changed between identical runs"},
        {R"("error": {"status": 1}, )", R"({"status":1})"},
        {R"("error": "out of memory", )", R"("out of memory")"},
        {R"("error": null, )", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto report = parse_report("r.json", document({entry(0, 1.0)}, c.error), TimeKind::Cpu);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->failure, c.failure) << c.error;
    }
}

TEST(ReadReport, KeepsTheContextAsJsonText) {
    const auto report = parse_report(
        "r.json",
        document({}, R"("context": {"snapshot": "examples/mixed.json", "num_cpus": 2, "vorn_tests_commit": null, )"
                     R"("options": {"iterations": 5, "phases": [3, 7], "shard": "1/2"}}, )"),
        TimeKind::Cpu);
    ASSERT_TRUE(report) << report.error().message();
    // Nested objects become dotted keys such as options.iterations, and each value is kept as
    // compact JSON text: strings with their quotes, null as null, the array [3, 7] as [3,7].
    // num_cpus is not among the expected keys.
    EXPECT_EQ(report->context, (RunContext{{"snapshot", R"("examples/mixed.json")"},
                                           {"vorn_tests_commit", "null"},
                                           {"options.iterations", "5"},
                                           {"options.phases", "[3,7]"},
                                           {"options.shard", R"("1/2")"}}));
    // Context is informational: one of another type is ignored.
    const auto odd = parse_report("r.json", document({}, R"("context": [1], )"), TimeKind::Cpu);
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->context.empty());
}

// date, vorn_tests_commit and options.shard may differ without being reported. A changed
// snapshot_fingerprint, a key added on one side or a key removed from it are reported, each with
// the key and both values, nullopt on the side lacking the key, in key order: host_name,
// options.iterations, snapshot_fingerprint.
TEST(ContextDifferences, SkipsWhatMayDifferBetweenRuns) {
    const RunContext first = {{"date", "\"a\""},
                              {"vorn_tests_commit", "\"1\""},
                              {"snapshot_fingerprint", "\"x\""},
                              {"options.shard", "\"1/2\""},
                              {"options.iterations", "5"}};
    RunContext second = first;
    second["date"] = "\"b\"";
    second["vorn_tests_commit"] = "\"2\"";
    second["options.shard"] = "\"2/2\"";
    EXPECT_TRUE(context_differences(first, second).empty());
    second["snapshot_fingerprint"] = "\"y\"";
    second.erase("options.iterations");
    second["host_name"] = "\"b2\"";
    EXPECT_EQ(context_differences(first, second),
              (std::vector<ContextDifference>{{"host_name", std::nullopt, "\"b2\""},
                                              {"options.iterations", "5", std::nullopt},
                                              {"snapshot_fingerprint", "\"x\"", "\"y\""}}));
}

// Only .json files directly in the folder are read: the dot-prefixed files, the text file and the
// subfolder are passed over, and a.json comes before b.json though written second. sub/c.json also
// holds phase 1, so finding a single phase 1 from a.json with no clash shows the subfolder is
// skipped.
TEST(LoadRunSide, ReadsTheJsonFilesOfAFolderInNameOrder) {
    const TempFolder folder;
    folder.write("b.json", document({entry(3, 2.0), entry(3, 2.5)}));
    folder.write("a.json", document({entry(1, 1.0)}, R"("error": {"message": "stopped"}, )"));
    folder.write(".a.json.1234.tmp", "partial");
    folder.write(".hidden.json", "not json");
    folder.write("notes.txt", "not json");
    folder.write("sub/c.json", document({entry(1, 1.0)}));
    const auto side = load_run_side(folder.path(), TimeKind::Cpu);
    ASSERT_TRUE(side) << side.error().message();
    EXPECT_EQ(side->files, (std::vector<std::string>{folder.file("a.json"), folder.file("b.json")}));
    ASSERT_EQ(side->phases.size(), 2U);
    EXPECT_EQ(side->phases.at(1).file, folder.file("a.json"));
    // Two entries of one phase in one file merge into one record holding both times.
    EXPECT_EQ(side->phases.at(3).times_ms, (std::vector<double>{2.0, 2.5}));
    // A file that reports an error still contributes its phases, and its failure is kept with its
    // path.
    EXPECT_EQ(side->failures, (std::vector<RunFailure>{{folder.file("a.json"), "stopped"}}));

    const auto single = load_run_side(folder.file("b.json"), TimeKind::Cpu);
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_EQ(single->files, std::vector<std::string>{folder.file("b.json")});
    EXPECT_EQ(single->phases.size(), 1U);
}

// Differing shard options are expected and raise nothing; only the differing snapshot_fingerprint
// yields a warning, naming 3.json, which disagrees, and 1.json, the first file read, which holds
// aaaa.
TEST(LoadRunSide, WarnsWhenTheShardsOfARunDisagree) {
    const TempFolder folder;
    const auto context = [](std::string_view fingerprint, std::string_view shard) {
        return fmt::format(R"("context": {{"snapshot_fingerprint": "{}", "options": {{"shard": "{}"}}}}, )",
                           fingerprint, shard);
    };
    folder.write("1.json", document({entry(1, 1.0)}, context("aaaa", "1/3")));
    folder.write("2.json", document({entry(2, 1.0)}, context("aaaa", "2/3")));
    folder.write("3.json", document({entry(3, 1.0)}, context("bbbb", "3/3")));
    const auto side = load_run_side(folder.path(), TimeKind::Cpu);
    ASSERT_TRUE(side) << side.error().message();
    EXPECT_EQ(side->warnings,
              std::vector<std::string>{fmt::format(R"({}: snapshot_fingerprint is "bbbb", {} has "aaaa")",
                                                   folder.file("3.json"), folder.file("1.json"))});
}

// Each case makes the whole side fail, with the path at fault named: the missing file, the folder
// without *.json, both files sharing phase 4, the folder named x.json, and bad/b.json, whose text
// stops after an open bracket though a.json beside it is valid.
TEST(LoadRunSide, RefusesWhatCannotBeOneRun) {
    const TempFolder folder;
    folder.write("empty/notes.txt", "");
    folder.write("twice/a.json", document({entry(1, 1.0), entry(4, 1.0)}));
    folder.write("twice/b.json", document({entry(2, 1.0), entry(4, 1.0)}));
    folder.write("folder-named-json/x.json/inner.json", document({entry(1, 1.0)}));
    folder.write("bad/a.json", document({entry(1, 1.0)}));
    folder.write("bad/b.json", "{\"benchmarks\": [");
    folder.write("pipes/notes.txt", "");
    // Named pipes: one given directly as the path, one named p.json inside a folder so that the
    // folder scan reaches it.
    ASSERT_EQ(::mkfifo(folder.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(folder.file("pipes/p.json").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {folder.file("missing.json"), folder.file("missing.json") + ": cannot open: No such file or directory"},
        {folder.file("empty"), folder.file("empty") + ": the folder holds no *.json file"},
        {folder.file("twice"),
         fmt::format("phase 4 is in both {} and {}", folder.file("twice/a.json"), folder.file("twice/b.json"))},
        {folder.file("folder-named-json"), folder.file("folder-named-json/x.json") + ": not a regular file"},
        {folder.file("bad"), folder.file("bad/b.json") + ": not readable JSON: "},
        // A FIFO would block a plain read: neither path form may hang.
        {folder.file("pipe"), folder.file("pipe") + ": not a regular file or folder"},
        {folder.file("pipes"), folder.file("pipes/p.json") + ": not a regular file"},
    };
    for (const auto& c : cases) {
        const auto side = load_run_side(c.path, TimeKind::Cpu);
        ASSERT_FALSE(side) << c.path;
        EXPECT_TRUE(side.error().message().starts_with(c.message)) << side.error().message();
    }
}

}  // namespace
}  // namespace vorn::compare
