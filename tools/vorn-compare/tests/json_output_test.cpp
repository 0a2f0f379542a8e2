/*
 * Checks comparison_json and write_file_atomically. The first test builds a Comparison and two
 * RunSides by hand, serializes them, parses the text back with simdjson and reads each figure out
 * of the tree, so a renamed, mistyped or unescaped field fails either the parse or a lookup. The
 * other tests list the TempFolder after each write, so any temporary file left next to the target
 * would show up.
 */
#include "vorn/compare/json_output.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "temp_folder.hpp"

namespace vorn::compare {
namespace {

using testing_support::TempFolder;
namespace dom = simdjson::dom;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lists only the direct entries of the folder, not its subfolders, sorted so the result can be
// compared with a fixed vector whatever order the directory iteration yields.
std::vector<std::string> folder_names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ComparisonJson, HoldsEveryFigureOfTheTable) {
    RunSide baseline;
    baseline.path =
        "runs/\xff"
        "before.json";  // not UTF-8: still valid JSON
    baseline.files = {baseline.path};
    // Context values are JSON text: the quoted snapshot comes back as a string and the 5 as a
    // number, so the writer inserts them as they stand rather than quoting them again.
    baseline.context = {{"snapshot", "\"examples/mixed.json\""}, {"options.iterations", "5"}};
    RunSide contender;
    contender.path = "runs/after";
    contender.files = {"runs/after/1.json", "runs/after/2.json"};
    contender.failures = {{"runs/after/2.json", "phase 9 \"failed\""}};

    Comparison comparison;
    comparison.options.max_slowdown_percent = 7.5;
    PhaseComparison tested;
    tested.phase = 3;
    // Figure order is transfers, horizon cycles, lower-bound gap cycles, row fingerprint, as the
    // lookups below read them; horizons 196 and 200 give the horizon_difference of 4.
    tested.baseline = {5, 196, 160, "0f1e699e6c7e0b39"};
    tested.contender = {5, 200, 164, "1111222233334444"};
    // Time order is runs, a second value the test never reads, median, maximum: the contender's 6,
    // 1.75 and 2.5 are what the lookups expect.
    tested.baseline_time = {5, 1.0, 1.5, 2.0};
    tested.contender_time = {6, 1.0, 1.75, 2.5};
    tested.ratio = 1.75 / 1.5;
    tested.u_test = UTestResult{4.0, 0.0125, UTestMethod::Exact};
    tested.verdict = Verdict::Slower;
    // The copy keeps the same figures but drops ratio and U test, which must come out as JSON
    // null, and the expected test name changes from mann-whitney-u to range.
    PhaseComparison from_zero = tested;
    from_zero.phase = 4;
    from_zero.ratio = std::nullopt;
    from_zero.u_test = std::nullopt;
    from_zero.verdict = Verdict::Disjoint;
    comparison.phases = {tested, from_zero};
    comparison.baseline_only = {9};
    comparison.regressions = {{RegressionKind::RunFailed, std::nullopt, "contender run failed"},
                              {RegressionKind::HorizonGrew, 3, "phase 3: kept horizon grew"}};

    const std::string text = comparison_json(comparison, baseline, contender);
    dom::parser parser;
    dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(text)).get(root), simdjson::SUCCESS) << text;
    EXPECT_EQ(std::string_view(root["tool"]), "vorn-compare");
    EXPECT_EQ(std::string_view(root["time"]), "cpu_time");
    EXPECT_EQ(double(root["max_slowdown_percent"]), 7.5);
    // The invalid byte is not copied through; the path comes back with a three-byte valid UTF-8
    // sequence in its place, so the whole document still parses.
    EXPECT_EQ(std::string_view(root["baseline"]["path"]),
              "runs/\xEF\xBF\xBD"
              "before.json");
    EXPECT_EQ(std::string_view(root["baseline"]["context"]["snapshot"]), "examples/mixed.json");
    EXPECT_EQ(std::int64_t(root["baseline"]["context"]["options.iterations"]), 5);
    EXPECT_EQ(dom::array(root["contender"]["files"]).size(), 2U);
    EXPECT_EQ(std::string_view(root["contender"]["failures"].at(0)["message"]), "phase 9 \"failed\"");

    const dom::element first = root["phases"].at(0);
    EXPECT_EQ(std::uint64_t(first["phase"]), 3U);
    EXPECT_EQ(std::uint64_t(first["horizon_cycles"]["baseline"]), 196U);
    EXPECT_EQ(std::uint64_t(first["horizon_cycles"]["contender"]), 200U);
    EXPECT_EQ(std::int64_t(first["horizon_difference"]), 4);
    EXPECT_EQ(std::uint64_t(first["lower_bound_gap_cycles"]["contender"]), 164U);
    EXPECT_EQ(std::string_view(first["row_fingerprint"]["contender"]), "1111222233334444");
    EXPECT_TRUE(bool(first["programs_changed"]));
    EXPECT_EQ(std::uint64_t(first["runs"]["contender"]), 6U);
    EXPECT_EQ(double(first["median_ms"]["contender"]), 1.75);
    EXPECT_EQ(double(first["max_ms"]["contender"]), 2.5);
    EXPECT_EQ(double(first["ratio"]), 1.75 / 1.5);  // shortest form, read back exactly
    EXPECT_EQ(std::string_view(first["test"]), "mann-whitney-u");
    EXPECT_EQ(std::string_view(first["u_test"]["method"]), "exact");
    EXPECT_EQ(double(first["u_test"]["p_value"]), 0.0125);
    EXPECT_EQ(std::string_view(first["verdict"]), "slower");
    const dom::element second = root["phases"].at(1);
    EXPECT_TRUE(second["ratio"].is_null());
    EXPECT_TRUE(second["u_test"].is_null());
    EXPECT_EQ(std::string_view(second["test"]), "range");

    EXPECT_EQ(std::uint64_t(root["baseline_only"].at(0)), 9U);
    // An empty list is still written as an empty array, and an unset geometric mean as null,
    // rather than being left out.
    EXPECT_EQ(dom::array(root["contender_only"]).size(), 0U);
    EXPECT_TRUE(root["geometric_mean_ratio"].is_null());
    EXPECT_EQ(std::string_view(root["regressions"].at(0)["kind"]), "run-failed");
    EXPECT_TRUE(root["regressions"].at(0)["phase"].is_null());
    EXPECT_EQ(std::uint64_t(root["regressions"].at(1)["phase"]), 3U);
    EXPECT_EQ(std::int64_t(root["exit_status"]), 1);
}

TEST(WriteFileAtomically, ReplacesTheFileWhole) {
    const TempFolder folder;
    const std::string path = folder.write("out.json", "old");
    ASSERT_TRUE(write_file_atomically(path, "{\"new\": true}\n"));
    EXPECT_EQ(read_file(path), "{\"new\": true}\n");
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"out.json"});
    // Permissions follow the umask, as for any new file.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once; with a mask of
    // 022 the expected mode is 0666 & ~022, which is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// Two failing targets: a path whose parent folder does not exist, and a path that is itself a
// folder. The message is "cannot write", the path and the system error text, and afterwards the
// folder must still hold only "taken".
TEST(WriteFileAtomically, LeavesNothingBehindWhenItFails) {
    const TempFolder folder;
    folder.write("taken/inner.txt", "");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {folder.file("missing/out.json"),
         "cannot write " + folder.file("missing/out.json") + ": No such file or directory"},
        {folder.file("taken"), "cannot write " + folder.file("taken") + ": Is a directory"},
    };
    for (const auto& c : cases) {
        const auto written = write_file_atomically(c.path, "{}");
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().message(), c.message);
        EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"taken"});
    }
}

}  // namespace
}  // namespace vorn::compare
