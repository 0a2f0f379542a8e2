/*
 * Tests of the golden result lines and of the golden command. They cover how a line's key is
 * formed, how the golden file's text round-trips, and how expected and produced lines are
 * compared, over the whole suite or over a subset of cases. They also check that suite case names
 * are unique and selectable, and that case_lines turns command rejections into result lines while
 * an unreadable example becomes an error. Finally, the built binary's exit status must tell
 * identical (0), differing (1) and unusable (2) runs apart, driven through TempFile scratch files
 * and run_golden, which captures standard output only.
 */
#include "vorn/golden/results.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/golden/suite.hpp"

namespace vorn::golden {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared result lines: a0 and a1 differ only in their phase field, so their keys differ, and b0
// belongs to another case, which the subset comparison selects.
const std::string a0 = "case=a mode=plain phase=0 horizon=10";
const std::string a1 = "case=a mode=plain phase=1 horizon=11";
const std::string b0 = "case=b mode=replay-cache phase=0 horizon=12";

// The key is the first three space-separated fields (case, mode, phase), without the figures; a
// line of only two fields is its own key, and phase "-" marks a run rejected before its first
// phase.
TEST(GoldenLines, KeyIsCaseModeAndPhase) {
    EXPECT_EQ(line_key(a0), "case=a mode=plain phase=0");
    EXPECT_EQ(line_key("case=a mode=plain phase=- events=0:0 error=x y"), "case=a mode=plain phase=-");
    EXPECT_EQ(line_key("case=a mode=plain"), "case=a mode=plain");
}

// golden_text puts a comment header naming the suite before the lines; result_lines skips comment
// and blank lines, so writing and reading back gives the same lines in the same order.
TEST(GoldenLines, FileTextRoundTripsWithoutItsComments) {
    const std::vector<std::string> lines{a0, a1, b0};
    const std::string text = golden_text(SuiteKind::Test, lines);
    EXPECT_THAT(text, HasSubstr("# Golden results of the test suite"));
    EXPECT_EQ(result_lines(text), lines);
    EXPECT_THAT(result_lines("# note\n\n" + a0 + "\n" + a1), ElementsAre(a0, a1));
}

// Lines are matched by key, so a changed figure gives one "differs" report holding both lines,
// never a missing plus an unexpected one.
TEST(GoldenCompare, ReportsEveryDifferingMissingAndUnexpectedLineOnce) {
    const std::string a1_changed = "case=a mode=plain phase=1 horizon=12";
    const std::string a2 = "case=a mode=plain phase=2 horizon=13";
    const struct {
        std::string_view name;
        std::vector<std::string> expected;
        std::vector<std::string> got;
        std::vector<std::string> reports;
    } cases[] = {
        {"identical", {a0, a1, b0}, {a0, a1, b0}, {}},
        {"order does not matter", {a0, a1, b0}, {b0, a1, a0}, {}},
        {"one value changed",
         {a0, a1, b0},
         {a0, a1_changed, b0},
         {"differs case=a mode=plain phase=1\n  expected: " + a1 + "\n  got:      " + a1_changed}},
        {"a phase missing", {a0, a1, b0}, {a0, b0}, {"missing: " + a1}},
        {"a phase more", {a0, a1}, {a0, a1, a2}, {"unexpected: " + a2}},
        {"everything missing", {a0, b0}, {}, {"missing: " + a0, "missing: " + b0}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> reports;
        // Reports are compared as an ordered list, so compare_lines must report in a stable order;
        // with everything missing, a0's report comes before b0's.
        for (const LineDifference& difference : compare_lines(c.expected, c.got)) {
            reports.push_back(describe(difference));
        }
        EXPECT_EQ(reports, c.reports) << c.name;
    }
}

// Given case names, only lines whose case field equals one of them are compared; lines of other
// cases absent from the produced lines go unreported.
TEST(GoldenCompare, ASubsetComparesOnlyTheLinesOfItsCases) {
    const std::vector<std::string> expected{a0, a1, b0};
    const std::vector<std::string> cases{"b"};
    EXPECT_TRUE(compare_lines(expected, std::vector<std::string>{b0}, cases).empty());
    const std::vector<std::string> changed{"case=b mode=replay-cache phase=0 horizon=99"};
    EXPECT_EQ(compare_lines(expected, changed, cases).size(), 1U);
    // "case=a" is not a prefix match for a case named "a-longer".
    const std::vector<std::string> other{"a-longer"};
    // An expected line of the selected case with no produced counterpart is one report.
    EXPECT_EQ(compare_lines(std::vector<std::string>{"case=a-longer mode=plain phase=0 x=1"}, {}, other).size(), 1U);
    EXPECT_TRUE(compare_lines(expected, {}, other).empty());
}

// Names must hold no space because a result line's fields are split on spaces; duplicates are
// found by sorting and looking for equal neighbours.
TEST(GoldenSuite, CaseNamesAreUniqueAndSelectable) {
    for (const SuiteKind suite : {SuiteKind::Test, SuiteKind::Bench}) {
        const std::vector<GoldenCase> cases = golden_suite(suite);
        std::vector<std::string> names;
        for (const GoldenCase& golden : cases) {
            EXPECT_EQ(golden.name.find(' '), std::string::npos) << golden.name;
            EXPECT_FALSE(golden.modes.empty()) << golden.name;
            names.push_back(golden.name);
        }
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << suite_name(suite);
    }
    // The names are given out of suite order, so the first result being halo-1k shows that
    // selection keeps suite order, not request order.
    const std::vector<std::string> wanted{"examples-mixed", "halo-1k"};
    const auto selected = select_cases(golden_suite(SuiteKind::Test), wanted);
    ASSERT_TRUE(selected.has_value());
    ASSERT_EQ(selected->size(), 2U);
    EXPECT_EQ((*selected)[0].name, "halo-1k");  // suite order
    const std::vector<std::string> unknown{"halo-1k", "no-such-case"};
    // One unknown name fails the whole selection, even alongside a known one.
    EXPECT_EQ(select_cases(golden_suite(SuiteKind::Test), unknown).error(), "unknown case 'no-such-case'");
}

// A temporary file that is removed again.
class TempFile {
public:
    // mkstemp replaces the trailing XXXXXX in the buffer in place and creates the file, so the
    // path is taken from the changed buffer; the descriptor is closed at once because the text is
    // written through an ofstream.
    explicit TempFile(std::string_view text) : path_(std::filesystem::temp_directory_path() / "vorn-golden-XXXXXX") {
        std::string name = path_.string();
        const int fd = ::mkstemp(name.data());
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = name;
        std::ofstream(path_, std::ios::binary) << text;
    }
    // Copies are deleted so that two objects never remove the same path.
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(GoldenRun, ErrorsAreResults) {
    // The width selection rejects a capture that holds Paired64 transfers.
    const GoldenCase small{"examples-small", ExampleFile{"examples/small.json"}, {Mode::SelectWidths}};
    const auto lines = case_lines(small, VORN_SOURCE_DIR);
    ASSERT_TRUE(lines.has_value()) << lines.error();
    // The example has two phases, and the rejection gives each its own error line.
    ASSERT_EQ(lines->size(), 2U);
    EXPECT_THAT((*lines)[0],
                ::testing::MatchesRegex("case=examples-small mode=select-widths phase=0 events=0:[0-9a-f]{16} "
                                        "error=invalid exchange-schedule snapshot: width selection requires an "
                                        "ordinary-transfer capture"));

    // A snapshot the command rejects before its first phase.
    const TempFile invalid(R"({"schema_version": 3, "tile_count": 0, "phases": []})");
    const GoldenCase empty{"zero-tiles", ExampleFile{invalid.path().string()}, {Mode::Plain, Mode::ReplayCache}};
    const auto rejected = case_lines(empty, "/");
    ASSERT_TRUE(rejected.has_value()) << rejected.error();
    // One line per requested mode, in mode order, each with zero events and no phase.
    EXPECT_THAT(*rejected, ElementsAre(HasSubstr("case=zero-tiles mode=plain phase=- events=0:"),
                                       HasSubstr("case=zero-tiles mode=replay-cache phase=- events=0:")));
    EXPECT_THAT((*rejected)[0], HasSubstr("error=invalid exchange-schedule snapshot: tile count 0 is outside"));

    // An example that cannot be read is no result.
    const GoldenCase missing{"missing", ExampleFile{"examples/no-such-file.json"}, {Mode::Plain}};
    const auto unreadable = case_lines(missing, VORN_SOURCE_DIR);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_THAT(unreadable.error(), HasSubstr("case missing: open "));
}

// Two runs must give identical lines, so every figure has to be deterministic; the hashed fields
// are matched only by their shape, while the other figures are pinned exactly.
TEST(GoldenRun, ResultsAreRepeatableAndShowEveryFigure) {
    const GoldenCase small{"examples-small", ExampleFile{"examples/small.json"}, {Mode::Plain}};
    const auto first = case_lines(small, VORN_SOURCE_DIR);
    const auto second = case_lines(small, VORN_SOURCE_DIR);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*first, *second);
    // The command's report line of this phase: horizon 196, 66 row words,
    // fingerprint 0f1e699e6c7e0b39 (README.md).
    EXPECT_THAT((*first)[0],
                ::testing::MatchesRegex(
                    "case=examples-small mode=plain phase=0 transfers=5 destinations=9 horizon=196 "
                    "initialHorizon=196 lowerBound=36 strategy=full-duplex improvements=0 rowWords=66 "
                    "maximumRowWords=10 rowFingerprint=0f1e699e6c7e0b39 activities=[0-9a-f]{16} "
                    "placements=[0-9a-f]{16} reused=false events=[1-9][0-9]*:[0-9a-f]{16} invariants=PASS"));
}

// Runs the command with `arguments` from the source directory; its exit
// status and standard output.
std::pair<int, std::string> run_golden(const std::string& arguments) {
    // Running from the source directory lets the relative example paths resolve; standard error is
    // discarded so that only the report output is captured.
    const std::string command =
        std::string("cd '") + VORN_SOURCE_DIR + "' && '" + VORN_GOLDEN_BINARY + "' " + arguments + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    // Reads until fread returns 0, at end of output or on error.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // pclose gives a wait-style status; a command that did not exit normally yields -1, which
    // matches none of the expected statuses.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(GoldenCommand, ExitStatusSaysIdenticalDifferentOrUnusable) {
    const TempFile written("");
    // Writing regenerates the whole test suite's file and exits 0.
    ASSERT_EQ(run_golden("--suite test --write '" + written.path().string() + "'").first, 0);
    std::ostringstream text;
    text << std::ifstream(written.path(), std::ios::binary).rdbuf();
    ASSERT_THAT(text.str(), HasSubstr("case=examples-small mode=plain phase=1 "));

    std::string changed = text.str();
    // Replaces the 11 characters of "horizon=220" with a value of the same length; its first
    // occurrence lies in examples-small's phase 1 line, as the "differs" report expected below
    // requires.
    const std::size_t at = changed.find("horizon=220");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 11, "horizon=221");
    const TempFile altered(changed);

    const std::string small = " --case examples-small";
    // Checking against the file just written must find no difference.
    EXPECT_EQ(run_golden("--suite test --check '" + written.path().string() + "'" + small).first, 0);
    const auto [status, out] = run_golden("--suite test --check '" + altered.path().string() + "'" + small);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out, HasSubstr("differs case=examples-small mode=plain phase=1\n  expected: "));
    EXPECT_THAT(out, HasSubstr("horizon=221"));
    // Other cases' lines are not compared when only one case runs.
    EXPECT_EQ(run_golden("--suite test --check '" + altered.path().string() + "' --case halo-1k").first, 0);

    // Status 2 cases: neither --check nor --write, an unknown suite, an unreadable golden file,
    // both modes at once, an unknown case, and --write with a --case subset.
    EXPECT_EQ(run_golden("--suite test").first, 2);
    EXPECT_EQ(run_golden("--suite nightly --check '" + written.path().string() + "'").first, 2);
    EXPECT_EQ(run_golden("--suite test --check /no/such/file").first, 2);
    EXPECT_EQ(run_golden("--suite test --check x --write y").first, 2);
    EXPECT_EQ(run_golden("--suite test --check x --case no-such-case").first, 2);
    EXPECT_EQ(run_golden("--suite test --write y --case halo-1k").first, 2);
}

}  // namespace
}  // namespace vorn::golden
