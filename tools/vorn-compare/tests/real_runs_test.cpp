// The comparison of reports written by the real command, not by hand: the
// same snapshot run twice, the shards of a run against the whole run, and
// two different snapshots whose phases share their ids.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "vorn/testing/shell_command.hpp"

namespace {

using vorn::compare::testing_support::TempFolder;
using vorn::testing::read_whole_file;
using vorn::testing::run_shell;
using vorn::testing::ShellRun;

// Runs `binary` with `arguments`; standard error is left alone.
ShellRun run(const TempFolder& folder, const std::string& binary, const std::string& arguments) {
    return run_shell(binary + " " + arguments, folder.file("stdout"));
}

// Writes the JSON report of a run of the command on `snapshot`.
std::string report(const TempFolder& folder, const std::string& snapshot, const std::string& name,
                   const std::string& options = "") {
    const std::string path = folder.file(name);
    const ShellRun ran = run(folder, VORN_TESTS_BINARY, "'" + snapshot + "' " + options + " --json '" + path + "'");
    EXPECT_EQ(ran.status, 0) << snapshot << " " << options;
    return path;
}

std::string compare(const TempFolder& folder, const std::string& arguments, int expected_status) {
    const ShellRun ran = run(folder, VORN_COMPARE_BINARY, arguments);
    EXPECT_EQ(ran.status, expected_status) << arguments << "\n" << ran.out;
    return ran.out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string bundled = std::string(VORN_SOURCE_DIR) + "/examples/mixed.json";

TEST(RealRuns, ARunAgainstItsRepetitionHasNoRegression) {
    const TempFolder folder;
    const std::string first = report(folder, bundled, "first.json", "--iterations 5");
    const std::string second = report(folder, bundled, "second.json", "--iterations 5");
    const std::string out = compare(folder, "'" + first + "' '" + second + "' --expect-identical", 0);
    EXPECT_TRUE(contains(out, "result: no regression")) << out;
    EXPECT_FALSE(contains(out, "changed")) << out;
    // Five runs a side: the verdicts come from the U test.
    EXPECT_TRUE(contains(out, "U p=")) << out;
}

TEST(RealRuns, TheShardsOfARunMatchTheWholeRun) {
    const TempFolder folder;
    const std::string whole = report(folder, bundled, "whole.json");
    std::filesystem::create_directories(folder.file("shards"));
    report(folder, bundled, "shards/0.json", "--shard 0/3");
    report(folder, bundled, "shards/1.json", "--shard 1/3");
    report(folder, bundled, "shards/2.json", "--shard 2/3");
    const std::string out = compare(folder, "'" + whole + "' '" + folder.file("shards") + "' --expect-identical", 0);
    EXPECT_TRUE(contains(out, "(3 files, 4 phases)")) << out;
    EXPECT_TRUE(contains(out, "result: no regression")) << out;
    EXPECT_FALSE(contains(out, "changed")) << out;
}

TEST(RealRuns, AnotherSnapshotWithTheSamePhaseIdsNamesEveryChangedPhase) {
    const TempFolder folder;
    const auto generate = [&](const std::string& seed) {
        const std::string path = folder.file("seed-" + seed + ".json");
        const ShellRun made =
            run(folder, VORN_SNAPGEN_BINARY,
                "--family mixed --tiles 64 --transfers 300 --phases 2 --seed " + seed + " --output '" + path + "'");
        EXPECT_EQ(made.status, 0);
        return path;
    };
    const std::string before = report(folder, generate("1"), "before.json");
    const std::string after = report(folder, generate("2"), "after.json");
    const std::string out = compare(folder, "'" + before + "' '" + after + "' --expect-identical", 1);
    EXPECT_TRUE(contains(out, "regression: phase 0: programs changed")) << out;
    EXPECT_TRUE(contains(out, "regression: phase 1: programs changed")) << out;
    // Without --expect-identical only the horizons that grew count.
    const std::string loose = compare(folder, "'" + before + "' '" + after + "'", 1);
    EXPECT_FALSE(contains(loose, "programs changed")) << loose;
    EXPECT_TRUE(contains(loose, "regression: phase 0: kept horizon grew")) << loose;
}

}  // namespace
