/*
 * Tests the comparison logic without any files: record and side build RunSide values in memory,
 * and compare_runs judges each phase. The cases check verdicts, regression kinds and their order,
 * messages, ratios and the geometric mean. The length of each sample vector decides which method
 * applies: five runs a side allow the U test, while fewer fall back to comparing min..max ranges.
 * summarize_times and context_warnings are each checked on their own.
 */
#include "vorn/compare/comparison.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::compare {
namespace {

// These figures are shared by every record unless a case passes its own; the horizon is 196
// cycles, as the message test confirms.
const PhaseFigures figures{5, 196, 160, "0f1e699e6c7e0b39"};

// Every record names run.json as its file.
PhaseRecord record(std::uint32_t phase, std::vector<double> times, PhaseFigures values = figures) {
    return {phase, std::move(values), std::move(times), "run.json"};
}

// Phases are keyed by their number, while the path and the file list are fixed.
RunSide side(std::vector<PhaseRecord> records) {
    RunSide run;
    run.path = "run.json";
    run.files = {"run.json"};
    for (auto& r : records) {
        run.phases.emplace(r.phase, std::move(r));
    }
    return run;
}

const std::vector<double> five = {1.00, 1.02, 0.98, 1.01, 0.99};
const std::vector<double> five_slower = {1.30, 1.32, 1.28, 1.31, 1.29};  // apart from `five`
// These values interleave with `five` and share 1.00 with it, so the pooled ranks contain a tie
// and the U test takes the normal approximation.
const std::vector<double> five_mixed = {0.97, 1.03, 1.00, 0.995, 1.015};

// Kinds are kept in the order compare_runs reports them, so the cases check order as well as
// content.
std::vector<RegressionKind> kinds(const Comparison& comparison) {
    std::vector<RegressionKind> out;
    for (const auto& regression : comparison.regressions) {
        out.push_back(regression.kind);
    }
    return out;
}

// A nearest-rank median picks the lower middle value for an even count: 3, 1 gives 1 and 4, 1, 3,
// 2 gives 2, never the mean of the middle pair.
TEST(SummarizeTimes, TakesTheNearestRankMedian) {
    const struct {
        std::vector<double> times;
        TimeSummary summary;
    } cases[] = {
        {{2.0}, {1, 2.0, 2.0, 2.0}},
        {{3.0, 1.0}, {2, 1.0, 1.0, 3.0}},
        {{4.0, 1.0, 3.0, 2.0}, {4, 1.0, 2.0, 4.0}},
        {{5.0, 1.0, 4.0, 2.0, 3.0}, {5, 1.0, 3.0, 5.0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summarize_times(c.times), c.summary) << c.times.size() << " runs";
    }
}

TEST(ComparePhase, JudgesNoiseByTheUTestFromFiveRunsASide) {
    const struct {
        const char* name;
        std::vector<double> baseline;
        std::vector<double> contender;
        bool tested;
        Verdict verdict;
    } cases[] = {
        {"same spread", five, five_mixed, true, Verdict::Noise},
        {"slower", five, five_slower, true, Verdict::Slower},
        {"faster", five_slower, five, true, Verdict::Faster},
        {"four contender runs, overlapping", five, {0.99, 1.0, 1.01, 1.02}, false, Verdict::Overlap},
        {"four contender runs, apart", five, {1.30, 1.31, 1.32, 1.33}, false, Verdict::Disjoint},
        {"one run each, touching", {1.0}, {1.0}, false, Verdict::Overlap},
    };
    // Four contender runs skip the U test even against five baseline runs; ranges that merely
    // touch, 1.0 and 1.0, still count as overlapping.
    for (const auto& c : cases) {
        const Comparison comparison =
            compare_runs(side({record(0, c.baseline)}), side({record(0, c.contender)}), CompareOptions{});
        ASSERT_EQ(comparison.phases.size(), 1U) << c.name;
        const PhaseComparison& row = comparison.phases[0];
        EXPECT_EQ(row.u_test.has_value(), c.tested) << c.name;
        EXPECT_EQ(row.verdict, c.verdict) << c.name;
    }
}

TEST(ComparePhase, TheSignificanceLevelDecides) {
    // 5 against 5 completely apart: p = 2 / 252 = 0.0079.
    CompareOptions options;
    options.alpha = 0.005;
    // 0.0079 is above 0.005, so the verdict is noise.
    EXPECT_EQ(compare_runs(side({record(0, five)}), side({record(0, five_slower)}), options).phases[0].verdict,
              Verdict::Noise);
    options.alpha = 0.01;
    // 0.0079 is below 0.01, so the slowdown is significant.
    EXPECT_EQ(compare_runs(side({record(0, five)}), side({record(0, five_slower)}), options).phases[0].verdict,
              Verdict::Slower);
}

// Shrinking horizons, faster times, new phases and changed programs without expect_identical never
// regress; a slowdown regresses only when it is significant and beyond the limit, so 30% passes a
// 50% limit and four runs never regress.
TEST(CompareRuns, ListsWhatRegressed) {
    PhaseFigures longer = figures;
    longer.horizon_cycles = 200;
    longer.lower_bound_gap_cycles = 164;
    PhaseFigures shorter = figures;
    shorter.horizon_cycles = 190;
    PhaseFigures other_programs = figures;
    other_programs.row_fingerprint = "1111222233334444";
    CompareOptions limit;
    limit.max_slowdown_percent = 10.0;
    CompareOptions high_limit;
    high_limit.max_slowdown_percent = 50.0;
    CompareOptions identical;
    identical.expect_identical = true;
    const std::vector<double> four_slower = {1.30, 1.31, 1.32, 1.33};

    const struct {
        const char* name;
        RunSide baseline;
        RunSide contender;
        CompareOptions options;
        std::vector<RegressionKind> regressions;
    } cases[] = {
        {"nothing changed", side({record(0, five)}), side({record(0, five_mixed)}), {}, {}},
        {"horizon grew", side({record(0, five)}), side({record(0, five, longer)}), {}, {RegressionKind::HorizonGrew}},
        {"horizon shrank", side({record(0, five)}), side({record(0, five, shorter)}), {}, {}},
        {"programs changed, not expected identical",
         side({record(0, five)}),
         side({record(0, five, other_programs)}),
         {},
         {}},
        {"programs changed, expected identical",
         side({record(0, five)}),
         side({record(0, five, other_programs)}),
         identical,
         {RegressionKind::ProgramsChanged}},
        {"30 % slower without a limit", side({record(0, five)}), side({record(0, five_slower)}), {}, {}},
        {"30 % slower, limit 10 %",
         side({record(0, five)}),
         side({record(0, five_slower)}),
         limit,
         {RegressionKind::Slowdown}},
        {"30 % slower, limit 50 %", side({record(0, five)}), side({record(0, five_slower)}), high_limit, {}},
        {"30 % slower in 4 runs: never significant",
         side({record(0, five)}),
         side({record(0, four_slower)}),
         limit,
         {}},
        {"30 % faster, limit 10 %", side({record(0, five_slower)}), side({record(0, five)}), limit, {}},
        {"phase missing",
         side({record(0, five), record(4, five)}),
         side({record(0, five)}),
         {},
         {RegressionKind::PhaseMissing}},
        {"phase new", side({record(0, five)}), side({record(0, five), record(4, five)}), {}, {}},
        {"in phase order",
         side({record(0, five), record(3, five), record(4, five)}),
         side({record(0, five, longer), record(4, five_slower, longer)}),
         limit,
         {RegressionKind::HorizonGrew, RegressionKind::PhaseMissing, RegressionKind::HorizonGrew,
          RegressionKind::Slowdown}},
    };
    // In the "in phase order" case, phase 0 grows, phase 3 is missing and phase 4 both grows and
    // slows; the kinds come phase by phase, with the horizon before the slowdown within phase 4.
    for (const auto& c : cases) {
        const Comparison comparison = compare_runs(c.baseline, c.contender, c.options);
        EXPECT_EQ(kinds(comparison), c.regressions) << c.name;
        // The exit status is 1 exactly when some regression exists.
        EXPECT_EQ(comparison.exit_status(), c.regressions.empty() ? 0 : 1) << c.name;
    }
}

TEST(CompareRuns, SaysWhatRegressedInOneLine) {
    PhaseFigures longer = figures;
    longer.horizon_cycles = 200;
    longer.row_fingerprint = "1111222233334444";
    RunSide contender = side({record(0, five_slower, longer)});
    // The failure names a shard path and is reported first, before any phase.
    contender.failures.push_back({"runs/new/shard-2.json", "phase 7 scheduler/codegen output changed"});
    CompareOptions options;
    options.expect_identical = true;
    options.max_slowdown_percent = 5.0;
    const Comparison comparison = compare_runs(side({record(0, five), record(7, five)}), contender, options);
    std::vector<std::string> messages;
    for (const auto& regression : comparison.regressions) {
        messages.push_back(regression.message);
    }
    // Within phase 0 the order is horizon, programs, then slowdown; 1.000 to 1.300 gives +30.0%
    // against the 5% limit, and the missing phase 7 comes last.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "contender run failed: runs/new/shard-2.json: phase 7 scheduler/codegen output changed",
                            "phase 0: kept horizon grew from 196 to 200 cycles",
                            "phase 0: programs changed (row fingerprint 0f1e699e6c7e0b39 -> 1111222233334444)",
                            "phase 0: cpu_time median 1.000 -> 1.300 ms, +30.0% > 5%, U test p=0.0079",
                            "phase 7: missing from the contender",
                        }));
    EXPECT_EQ(comparison.baseline_only, std::vector<std::uint32_t>{7});
}

TEST(CompareRuns, TakesTheGeometricMeanOfTheRatios) {
    const Comparison comparison =
        compare_runs(side({record(0, {1.0}), record(1, {4.0}), record(2, {0.0}), record(3, {0.0}), record(5, {2.0})}),
                     side({record(0, {2.0}), record(1, {1.0}), record(2, {0.0}), record(3, {1.0}), record(5, {0.0}),
                           record(9, {1.0})}),
                     CompareOptions{});
    ASSERT_EQ(comparison.phases.size(), 5U);
    // A ratio is the contender's median over the baseline's, here 2.0 / 1.0.
    EXPECT_EQ(comparison.phases[0].ratio, 2.0);
    EXPECT_EQ(comparison.phases[2].ratio, 1.0);           // both medians 0
    EXPECT_EQ(comparison.phases[3].ratio, std::nullopt);  // from 0
    EXPECT_EQ(comparison.phases[4].ratio, 0.0);           // down to 0
    // Only phases 0 (x2) and 1 (x0.25) have two medians above 0.
    ASSERT_TRUE(comparison.geometric_mean_ratio);
    // sqrt(2 × 0.25) = sqrt(0.5); phases 2, 3 and 5 are left out because each has a zero median.
    EXPECT_DOUBLE_EQ(*comparison.geometric_mean_ratio, std::sqrt(0.5));
    EXPECT_EQ(comparison.geometric_mean_phases, 2U);
    // Phase 9 exists only in the contender, so it gets no row but is listed.
    EXPECT_EQ(comparison.contender_only, std::vector<std::uint32_t>{9});

    // With no phase whose medians are both above 0, there is no mean at all.
    const Comparison none = compare_runs(side({record(0, {0.0})}), side({record(0, {0.0})}), CompareOptions{});
    EXPECT_FALSE(none.geometric_mean_ratio);
}

TEST(CompareRuns, ASlowdownFromZeroPassesAnyLimit) {
    CompareOptions options;
    options.max_slowdown_percent = 1000.0;
    // From a median of 0 no ratio exists, so even a 1000% limit counts as exceeded.
    const Comparison comparison = compare_runs(side({record(0, {0, 0, 0, 0, 0})}), side({record(0, five)}), options);
    EXPECT_EQ(kinds(comparison), std::vector<RegressionKind>{RegressionKind::Slowdown});
    // The five tied zeros take the normal approximation: z = -12 / sqrt(25 / 12 * (11 - 120 / 90)).
    EXPECT_EQ(comparison.regressions[0].message,
              "phase 0: cpu_time median 0.000 -> 1.000 ms, up from 0, U test p=0.0075");
}

TEST(ContextWarnings, NameTheValueAndBothSides) {
    RunSide baseline = side({});
    // Only snapshot_fingerprint yields a warning: options.iterations is equal, and the differing
    // date gives none.
    baseline.context = {{"snapshot_fingerprint", "\"aaaa\""}, {"options.iterations", "5"}, {"date", "\"d1\""}};
    RunSide contender = side({});
    contender.context = {{"snapshot_fingerprint", "\"bbbb\""}, {"options.iterations", "5"}, {"date", "\"d2\""}};
    contender.warnings = {"runs/new/2.json: host_name is \"b\", runs/new/1.json has \"a\""};
    // Differences in context come before the contender's own warnings, which pass through
    // unchanged.
    EXPECT_EQ(context_warnings(baseline, contender),
              (std::vector<std::string>{
                  R"(the runs differ in snapshot_fingerprint: baseline "aaaa", contender "bbbb")",
                  R"(runs/new/2.json: host_name is "b", runs/new/1.json has "a")",
              }));
}

}  // namespace
}  // namespace vorn::compare
