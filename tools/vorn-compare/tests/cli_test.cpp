// The command as a user runs it, on report files written by hand to the
// report format of vorn-tests (tests/data): a subprocess with its exit
// status, standard output and standard error.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "temp_folder.hpp"
#include "vorn/testing/shell_command.hpp"

namespace {

using vorn::compare::testing_support::TempFolder;
using vorn::testing::read_whole_file;
using vorn::testing::run_shell;
using vorn::testing::ShellRun;

std::string data(const std::string& name) { return std::string(VORN_COMPARE_DATA) + "/" + name; }

// Runs the command with `arguments` (already quoted where needed).
ShellRun run(const TempFolder& folder, const std::string& arguments) {
    // Output and error go to the files stdout and stderr in the folder, so every call within one
    // test reuses the same two file names.
    return run_shell(std::string(VORN_COMPARE_BINARY) + " " + arguments, folder.file("stdout"), folder.file("stderr"));
}

// A copy of a fixture with the first `count` occurrences of `from`
// replaced by `to` (all of them for count 0); the test fails when there
// are fewer.
std::string edited(const TempFolder& folder, const std::string& fixture, const std::string& name,
                   const std::string& from, const std::string& to, std::size_t count = 0) {
    std::string text = read_whole_file(data(fixture));
    std::size_t replaced = 0;
    // Searching again from at + to.size() skips the text just inserted, so a replacement that
    // contains `from` is not matched again; count 0 lets the loop run to the last occurrence.
    for (std::size_t at = text.find(from); at != std::string::npos && (count == 0 || replaced < count);
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++replaced;
    }
    // At least one replacement is always required, and with a count at least that many; because
    // the loop stops at count, success means exactly count.
    EXPECT_GE(replaced, std::max<std::size_t>(count, 1)) << from;
    return folder.write(name, text);
}

// Single quotes keep the shell from splitting a path that contains spaces.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The table and summary without the two lines naming the inputs.
std::string after_inputs(const std::string& out) {
    // Skips the baseline and contender lines, which name different paths in different runs, so the
    // rest can be compared as a whole.
    std::size_t at = 0;
    for (int line = 0; line < 2; ++line) {
        at = out.find('\n', at) + 1;
    }
    return out.substr(at);
}

TEST(CompareCommand, RunsThatAgreePass) {
    const TempFolder folder;
    // Comparing run-a with itself and with run-b must both give exit 0, the no-regression line and
    // an empty standard error.
    for (const char* contender : {"run-a.json", "run-b.json"}) {
        const ShellRun result = run(folder, quoted(data("run-a.json")) + " " + quoted(data(contender)));
        EXPECT_EQ(result.status, 0) << contender << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "result: no regression\n")) << result.out;
        EXPECT_EQ(result.err, "") << contender;
    }
}

TEST(CompareCommand, ShardsOfARunCompareLikeTheWholeRun) {
    const TempFolder folder;
    const ShellRun whole = run(folder, quoted(data("run-a.json")) + " " + quoted(data("run-b.json")));
    const ShellRun shards = run(folder, quoted(data("run-a-shards")) + " " + quoted(data("run-b.json")));
    EXPECT_EQ(shards.status, 0) << shards.out << shards.err;
    // A folder of shards counts as one side: its line names the folder and sums 2 files and 3
    // phases.
    EXPECT_TRUE(contains(shards.out, "baseline:  " + data("run-a-shards") + " (2 files, 3 phases)\n")) << shards.out;
    // Past the input lines, the output must match the whole-file run byte for byte.
    EXPECT_EQ(after_inputs(shards.out), after_inputs(whole.out));
    // The shards differ in options.shard only, which is no warning.
    EXPECT_EQ(shards.err, "");
}

TEST(CompareCommand, ALongerHorizonRegresses) {
    const TempFolder folder;
    // Only the contender's horizon is raised, from 220 to 224, which makes exactly one regression
    // and exit status 1.
    const std::string longer =
        edited(folder, "run-b.json", "longer.json", "\"horizon_cycles\": 220,", "\"horizon_cycles\": 224,");
    const ShellRun result = run(folder, quoted(data("run-a.json")) + " " + quoted(longer));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "regression: phase 1: kept horizon grew from 220 to 224 cycles\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "result: 1 regression\n"));
    // The other way round the horizon shrank: an improvement.
    const ShellRun reverse = run(folder, quoted(longer) + " " + quoted(data("run-a.json")));
    EXPECT_EQ(reverse.status, 0) << reverse.out;
    // The row shows before 224, after 220 and diff -4, right-aligned with a two-space gutter.
    EXPECT_TRUE(contains(reverse.out, "   224    220    -4  ")) << reverse.out;
}

TEST(CompareCommand, ChangedProgramsRegressOnlyWhenExpectedIdentical) {
    const TempFolder folder;
    // Editing the fingerprint marks the programs as changed without touching any figure.
    const std::string changed = edited(folder, "run-b.json", "changed.json", "b72edc866d4b0b21", "b72edc866d4b0b22");
    const std::string inputs = quoted(data("run-a.json")) + " " + quoted(changed);
    const ShellRun allowed = run(folder, inputs);
    // Changed programs alone keep exit 0 and only show "changed" in the programs column.
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_TRUE(contains(allowed.out, "  changed  ")) << allowed.out;
    // With --expect-identical the same change becomes a regression with exit 1.
    const ShellRun expected = run(folder, inputs + " --expect-identical");
    EXPECT_EQ(expected.status, 1) << expected.out;
    EXPECT_TRUE(contains(expected.out,
                         "regression: phase 1: programs changed (row fingerprint b72edc866d4b0b21 -> "
                         "b72edc866d4b0b22)\n"))
        << expected.out;
}

TEST(CompareCommand, AFailedRunRegressesAndNamesTheFile) {
    const TempFolder folder;
    const ShellRun result = run(folder, quoted(data("run-a.json")) + " " + quoted(data("run-failed.json")));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The message names the file and the reason recorded for phase 7, which is also absent from
    // the contender's phases.
    EXPECT_TRUE(contains(result.out, "regression: contender run failed: " + data("run-failed.json") +
                                         ": phase 7 scheduler/codegen output changed between identical runs\n"))
        << result.out;
    // Phase 7 is listed as baseline-only and is also reported as a regression.
    EXPECT_TRUE(contains(result.out, "only in the baseline (missing from the contender): 7\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "regression: phase 7: missing from the contender\n")) << result.out;
    // A phase only the contender has is listed, not a regression; the
    // baseline's failure still is one.
    const ShellRun reverse = run(folder, quoted(data("run-failed.json")) + " " + quoted(data("run-a.json")));
    EXPECT_EQ(reverse.status, 1);
    EXPECT_TRUE(contains(reverse.out, "only in the contender: 7\n")) << reverse.out;
    EXPECT_TRUE(contains(reverse.out, "result: 1 regression\n")) << reverse.out;
}

TEST(CompareCommand, ASignificantSlowdownRegressesFromFiveRuns) {
    const TempFolder folder;
    const std::string inputs = quoted(data("run-a.json")) + " " + quoted(data("run-slow.json"));
    // Medians of 0.058 and 0.071 ms give 0.071 / 0.058 = 1.224, a +22.4% slowdown beyond the 10%
    // limit; five runs a side lying completely apart give the exact p = 2 / 252 = 0.0079.
    const ShellRun limited = run(folder, inputs + " --max-slowdown 10");
    EXPECT_EQ(limited.status, 1) << limited.out << limited.err;
    EXPECT_TRUE(contains(limited.out, "U p=0.0079 slower\n")) << limited.out;
    EXPECT_TRUE(contains(limited.out,
                         "regression: phase 1: cpu_time median 0.058 -> 0.071 ms, +22.4% > 10%, "
                         "U test p=0.0079\n"))
        << limited.out;
    // Without --max-slowdown, a significant slowdown is shown in the table but is not a
    // regression.
    EXPECT_EQ(run(folder, inputs).status, 0);
    // The printed 22.4% is rounded from about 22.41%, so a 22.4 limit still lies below it and
    // regresses, while 22.5 passes.
    EXPECT_EQ(run(folder, inputs + " --max-slowdown 22.5").status, 0);
    EXPECT_EQ(run(folder, inputs + " --max-slowdown 22.4").status, 1);
    // At alpha 0.005 the smallest p-value of 5 runs a side is not significant.
    EXPECT_EQ(run(folder, inputs + " --max-slowdown 10 --alpha 0.005").status, 0);
}

TEST(CompareCommand, ASlowdownInFewerRunsNeverRegresses) {
    const TempFolder folder;
    // These fixtures have three runs a side, too few for the U test.
    const ShellRun result =
        run(folder, quoted(data("run-a-3.json")) + " " + quoted(data("run-slow-3.json")) + " --max-slowdown 10");
    // Even a 22.4% slowdown with disjoint ranges exits 0, because the range method is never
    // significant.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "1.224  range disjoint\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "range: under 5 runs a side: no test")) << result.out;
}

TEST(CompareCommand, WallComparesTheRealTime) {
    const TempFolder folder;
    // Without its cpu_time the entry still serves a comparison of real_time.
    const std::string no_cpu = edited(folder, "run-b.json", "no-cpu.json", "\"cpu_time\": 0.048, ", "", 1);
    const ShellRun wall = run(folder, quoted(data("run-a.json")) + " " + quoted(no_cpu) + " --wall");
    EXPECT_EQ(wall.status, 0) << wall.out << wall.err;
    // The group label names the chosen time key.
    EXPECT_TRUE(contains(wall.out, "real_time median (ms)")) << wall.out;
    // Phase 0: real_time medians 0.050 and 0.051 (cpu_time 0.048 and 0.049).
    EXPECT_TRUE(contains(wall.out, "0.050    0.051  1.020  U p=0.3976 noise\n")) << wall.out;
    const ShellRun cpu = run(folder, quoted(data("run-a.json")) + " " + quoted(no_cpu));
    // Without --wall, the missing cpu_time is an input error: exit 2, one error line and an empty
    // standard output.
    EXPECT_EQ(cpu.status, 2);
    EXPECT_EQ(cpu.err, "Error: " + no_cpu + ": benchmarks[0]: \"cpu_time\" is missing\n");
    EXPECT_EQ(cpu.out, "");
}

TEST(CompareCommand, UnreadableInputsNameTheFile) {
    const TempFolder folder;
    // Only the first 4000 bytes of run-b are kept, which cuts the document off partway.
    const std::string truncated = folder.write("truncated.json", read_whole_file(data("run-b.json")).substr(0, 4000));
    // Renaming the key leaves valid JSON that has no benchmarks array.
    const std::string no_benchmarks = edited(folder, "run-b.json", "renamed.json", "\"benchmarks\"", "\"benchmark\"");
    // The folder "twice" holds a shard of run-a and all of run-b, and both of them contain phase
    // 0.
    std::filesystem::create_directories(folder.file("twice"));
    std::filesystem::copy_file(data("run-a-shards/shard-1.json"), folder.file("twice/1.json"));
    std::filesystem::copy_file(data("run-b.json"), folder.file("twice/2.json"));
    const struct {
        std::string contender;
        std::string err;
    } cases[] = {
        {folder.file("missing.json"),
         "Error: " + folder.file("missing.json") + ": cannot open: No such file or directory\n"},
        {truncated, "Error: " + truncated + ": not readable JSON: "},
        {no_benchmarks, "Error: " + no_benchmarks + ": no \"benchmarks\" array\n"},
        {folder.file("twice"),
         "Error: phase 0 is in both " + folder.file("twice/1.json") + " and " + folder.file("twice/2.json") + "\n"},
    };
    for (const auto& c : cases) {
        const ShellRun result = run(folder, quoted(data("run-a.json")) + " " + quoted(c.contender));
        // Every unreadable input exits 2 and prints nothing on standard output.
        EXPECT_EQ(result.status, 2) << c.contender;
        // The match is on the prefix only, since the JSON case expects more text after "not
        // readable JSON: ".
        EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
        EXPECT_EQ(result.out, "") << c.contender;
    }
}

TEST(CompareCommand, WarnsWhenTheRunsDifferInContext) {
    const TempFolder folder;
    // The snapshot fingerprint is the one value "8c1f0a2b3d4e5f60" of the file.
    const std::string other =
        edited(folder, "run-b.json", "other.json", "\"8c1f0a2b3d4e5f60\"", "\"8c1f0a2b3d4e5f61\"");
    const ShellRun result = run(folder, quoted(data("run-a.json")) + " " + quoted(other));
    // A difference in context is only a warning on standard error, and the exit status stays 0.
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.err,
              "warning: the runs differ in snapshot_fingerprint: baseline \"8c1f0a2b3d4e5f60\", contender "
              "\"8c1f0a2b3d4e5f61\"\n");
}

TEST(CompareCommand, WritesTheComparisonAsJson) {
    const TempFolder folder;
    const std::string inputs = quoted(data("run-a.json")) + " " + quoted(data("run-slow.json")) + " --max-slowdown 10";
    const std::string out = folder.file("comparison.json");
    const ShellRun with_json = run(folder, inputs + " --json " + quoted(out));
    const ShellRun without = run(folder, inputs);
    EXPECT_EQ(with_json.status, 1);
    // Adding --json leaves standard output unchanged.
    EXPECT_EQ(with_json.out, without.out);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.load(out).get(root), simdjson::SUCCESS) << read_whole_file(out);
    // The file carries the same exit status, the three phases of the table and the regressions
    // with their kinds.
    EXPECT_EQ(std::int64_t(root["exit_status"]), 1);
    EXPECT_EQ(simdjson::dom::array(root["phases"]).size(), 3U);
    EXPECT_EQ(std::string_view(root["regressions"].at(0)["kind"]), "slowdown");

    // A folder that does not exist makes the write fail with exit 2 and the system's message.
    const ShellRun unwritable = run(folder, inputs + " --json " + quoted(folder.file("missing/comparison.json")));
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_EQ(unwritable.err,
              "Error: cannot write " + folder.file("missing/comparison.json") + ": No such file or directory\n");
}

TEST(CompareCommand, RejectsBadUsage) {
    const TempFolder folder;
    const std::string inputs = quoted(data("run-a.json")) + " " + quoted(data("run-b.json"));
    // Each bad usage exits 2 with nothing on standard output; the repeated --alpha and the unknown
    // --cpu are matched only by the option named in the message.
    const struct {
        std::string arguments;
        std::string err;
    } cases[] = {
        {"", "BASELINE is required"},
        {quoted(data("run-a.json")), "CONTENDER is required"},
        {inputs + " --alpha 0", "--alpha: 0 is not a number between 0 and 1 (both excluded)"},
        {inputs + " --alpha 1", "--alpha: 1 is not a number between 0 and 1"},
        {inputs + " --alpha nan", "--alpha: nan is not a number between 0 and 1"},
        {inputs + " --alpha 0.05x", "--alpha: 0.05x is not a number between 0 and 1"},
        {inputs + " --max-slowdown -1", "--max-slowdown: -1 is not a percentage from 0"},
        {inputs + " --max-slowdown inf", "--max-slowdown: inf is not a percentage from 0"},
        {inputs + " --alpha 0.1 --alpha 0.2", "--alpha"},
        {inputs + " --cpu", "--cpu"},
    };
    for (const auto& c : cases) {
        const ShellRun result = run(folder, c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_TRUE(contains(result.err, c.err)) << c.arguments << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.arguments;
    }
    // --help and --version both exit 0 and print to standard output.
    const ShellRun help = run(folder, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Usage: vorn-compare [OPTIONS] BASELINE CONTENDER")) << help.out;
    const ShellRun version = run(folder, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.1.0\n");
}

}  // namespace
