/*
 * Tests how a `Comparison` is rendered as a column-aligned table and as the full text report, by
 * comparing the output with exact expected lines. `example` builds a two-phase comparison through
 * `row`, and each test changes it before rendering. `lines_of` splits the rendered text so each
 * line can be checked against `table_width_limit` and the summary lines can be matched as a list.
 */
#include "vorn/compare/text_output.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::compare {
namespace {

// Splits on '\n' and keeps empty lines, so a blank separator line appears as "". A final newline
// adds no trailing empty entry, and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // When no newline is left, `end` is npos, so the last piece is the rest of the text and
        // the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Builds a phase row whose ratio is derived from the two medians when the row is made; changing a
// median afterwards does not update it.
PhaseComparison row(std::uint32_t phase, PhaseFigures before, PhaseFigures after, TimeSummary before_time,
                    TimeSummary after_time, std::optional<UTestResult> test, Verdict verdict) {
    PhaseComparison r;
    r.phase = phase;
    r.baseline = std::move(before);
    r.contender = std::move(after);
    r.baseline_time = before_time;
    r.contender_time = after_time;
    // For phase 0 this is 0.049 / 0.048 = 1.0208, which the table prints as "1.021"; for phase 7
    // it is 141.0 / 127.9 = 1.1024, printed "1.102".
    r.ratio = after_time.median_ms / before_time.median_ms;
    r.u_test = test;
    r.verdict = verdict;
    return r;
}

// One phase whose horizons and program fingerprints match (noise, with a U test) and one whose
// fingerprints differ and whose ranges are disjoint (no U test).
Comparison example() {
    Comparison comparison;
    comparison.phases.push_back(row(0, {5, 196, 160, "0f1e699e6c7e0b39"}, {5, 196, 160, "0f1e699e6c7e0b39"},
                                    {5, 0.046, 0.048, 0.050}, {5, 0.047, 0.049, 0.051},
                                    UTestResult{8.0, 0.3976, UTestMethod::Asymptotic}, Verdict::Noise));
    comparison.phases.push_back(row(7, {1000, 3010, 140, "5d3c09a1e2f47b68"}, {1000, 3022, 152, "1111222233334444"},
                                    {3, 126.3, 127.9, 130.6}, {3, 140.2, 141.0, 143.9}, std::nullopt,
                                    Verdict::Disjoint));
    return comparison;
}

TEST(RenderTable, LinesUpTheColumns) {
    EXPECT_EQ(render_table(example()),
              "                 kept horizon (cycles)              cpu_time median (ms)\n"
              "phase  transfers  before  after  diff  gap  programs   before    after  ratio  verdict\n"
              "    0          5     196    196    +0  160  same        0.048    0.049  1.021  U p=0.3976 noise\n"
              "    7       1000    3010   3022   +12  152  changed   127.900  141.000  1.102  range disjoint\n");
    // An empty comparison prints only the fallback message. With phases, the wall time kind
    // changes the heading to real_time.
    Comparison wall;
    wall.options.time = TimeKind::Wall;
    EXPECT_EQ(render_table(wall), "no phase found on both sides\n");
    wall.phases = example().phases;
    EXPECT_NE(render_table(wall).find("real_time median (ms)"), std::string::npos);
}

// Pushes every column to its widest realistic value and checks that no line exceeds
// `table_width_limit`; a p-value below 1e-4 must print as "p<0.0001".
TEST(RenderTable, FitsTheWidthLimitWithTheLargestRealisticValues) {
    Comparison comparison = example();
    // Eight-digit horizons, a thousand seconds a run, a p-value below 1e-4.
    comparison.phases.push_back(row(999999, {9999999, 99990000, 99990000, "0f1e699e6c7e0b39"},
                                    {9999999, 99991234, 99991234, "0f1e699e6c7e0b39"}, {30, 9000.1, 9999.999, 9999.999},
                                    {30, 9000.5, 9999.125, 9999.5}, UTestResult{10.0, 0.00001, UTestMethod::Asymptotic},
                                    Verdict::Faster));
    const std::string table = render_table(comparison);
    for (const auto line : lines_of(table)) {
        EXPECT_LE(line.size(), table_width_limit) << line;
    }
    EXPECT_NE(table.find("U p<0.0001 faster"), std::string::npos) << table;

    // Times no run takes keep their cells narrow.
    comparison.phases.back().contender_time.median_ms = 1e300;
    // Set by hand because `row` fixed the ratio when the row was built: 1e300 / 9999.999 is about
    // 1.000e296.
    comparison.phases.back().ratio = 1e300 / 9999.999;
    const std::string huge = render_table(comparison);
    // Values too wide for a fixed-point cell are expected in scientific notation, which keeps the
    // line narrow.
    EXPECT_NE(huge.find(" 9999.999 1.000e+300 1.000e+296 U p<0.0001 faster\n"), std::string::npos) << huge;
}

// Thirty baseline-only ids must wrap at the width limit with a three-space indent, and 1.0606 must
// print to three decimals as 1.061.
TEST(RenderText, SummarisesBelowTheTable) {
    Comparison comparison = example();
    for (std::uint32_t id = 100000; id < 100030; ++id) {
        comparison.baseline_only.push_back(id);
    }
    comparison.contender_only = {12, 13};
    comparison.geometric_mean_ratio = 1.0606;
    comparison.geometric_mean_phases = 2;
    comparison.regressions = {{RegressionKind::HorizonGrew, 7, "phase 7: kept horizon grew from 3010 to 3022 cycles"},
                              {RegressionKind::PhaseMissing, 100000, "phase 100000: missing from the contender"}};
    RunSide baseline;
    baseline.path = "runs/before.json";
    baseline.files = {"runs/before.json"};
    RunSide contender;
    contender.path = "runs/after";
    contender.files = {"runs/after/1.json", "runs/after/2.json"};
    const std::string text = render_text(comparison, baseline, contender);
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 14U);
    // Expects 0 phases for each side even though the comparison holds two phases.
    EXPECT_EQ(lines[0], "baseline:  runs/before.json (1 file, 0 phases)");
    EXPECT_EQ(lines[1], "contender: runs/after (2 files, 0 phases)");
    EXPECT_EQ(lines[2], "");
    const std::vector<std::string_view> summary(lines.begin() + 7, lines.end());
    const std::vector<std::string_view> expected = {
        "only in the baseline (missing from the contender): 100000 100001 100002 100003 100004 100005 100006",
        "   100007 100008 100009 100010 100011 100012 100013 100014 100015 100016 100017 100018 100019 100020",
        "   100021 100022 100023 100024 100025 100026 100027 100028 100029",
        "only in the contender: 12 13",
        "geometric mean of the cpu_time median ratios: 1.061 over 2 phases",
        "U: two-sided Mann-Whitney U test of the cpu_time runs, significant when p < 0.05",
        "range: under 5 runs a side: no test, only whether the min..max ranges overlap; never significant",
        "regression: phase 7: kept horizon grew from 3010 to 3022 cycles",
        "regression: phase 100000: missing from the contender",
        "result: 2 regressions",
    };
    EXPECT_EQ(summary, expected);
    for (const auto line : lines) {
        EXPECT_LE(line.size(), table_width_limit) << line;
    }
}

}  // namespace
}  // namespace vorn::compare
