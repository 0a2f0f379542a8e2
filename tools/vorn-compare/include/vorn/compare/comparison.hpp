#pragma once
// Comparing two runs phase by phase, and deciding whether the contender
// regressed against the baseline.
//
// Per phase found on both sides: the figures of both (transfers, kept
// horizon, gap to the endpoint lower bound, program fingerprint), the
// median of the compared time on each side and their ratio, and a verdict
// on noise:
//   - with at least min_u_test_runs runs on each side, the two-sided
//     Mann-Whitney U test of the two samples (u_test.hpp): "slower" or
//     "faster" when p < alpha (by the direction of the medians), else
//     "noise";
//   - with fewer runs, no test: "overlap" when the min..max ranges of the
//     two samples overlap, else "disjoint". Such a change is never
//     significant.
//
// The contender regressed, and the tool exits with status 1, when
//   - a report of either side holds an "error" (its run failed),
//   - a phase of the baseline is missing from the contender,
//   - a phase's kept horizon grew,
//   - a phase's programs changed (fingerprint), under expect_identical,
//   - a phase's median slowed by more than max_slowdown_percent and the U
//     test found it significant ("slower").
// A phase found only in the contender is listed, not a regression.
//
// Medians use the nearest rank, as the command's report line does: the
// value at index ceil(n / 2) - 1 of the sorted sample (the lower middle for
// an even count).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/compare/run_report.hpp"
#include "vorn/compare/u_test.hpp"

namespace vorn::compare {

// Runs a side needs on both sides for the U test.
inline constexpr std::size_t min_u_test_runs = 5;
inline constexpr double default_alpha = 0.05;

struct CompareOptions {
    TimeKind time = TimeKind::Cpu;
    double alpha = default_alpha;                // significance level, 0 < alpha < 1
    std::optional<double> max_slowdown_percent;  // none: time never regresses
    bool expect_identical = false;               // a changed fingerprint regresses

    friend bool operator==(const CompareOptions&, const CompareOptions&) = default;
};

enum class Verdict : std::uint8_t {
    Noise,     // U test: p >= alpha
    Slower,    // U test: p < alpha, contender median above the baseline's
    Faster,    // U test: p < alpha, contender median below the baseline's
    Differs,   // U test: p < alpha, equal medians
    Overlap,   // too few runs for the test; the min..max ranges overlap
    Disjoint,  // too few runs for the test; the ranges do not overlap
};

// "noise", "slower", "faster", "differs", "overlap", "disjoint".
std::string_view verdict_name(Verdict verdict);

// The minimum, median and maximum of one side's sample, in milliseconds.
struct TimeSummary {
    std::size_t runs = 0;
    double min_ms = 0;
    double median_ms = 0;
    double max_ms = 0;

    friend bool operator==(const TimeSummary&, const TimeSummary&) = default;
};

// Needs at least one value.
TimeSummary summarize_times(std::vector<double> times_ms);

struct PhaseComparison {
    std::uint32_t phase = 0;
    PhaseFigures baseline;
    PhaseFigures contender;
    TimeSummary baseline_time;
    TimeSummary contender_time;
    // Contender median over baseline median; none when only the baseline's
    // is 0 (1 when both are).
    std::optional<double> ratio;
    std::optional<UTestResult> u_test;  // with min_u_test_runs on both sides
    Verdict verdict = Verdict::Noise;

    std::int64_t horizon_difference() const {
        return static_cast<std::int64_t>(contender.horizon_cycles) - static_cast<std::int64_t>(baseline.horizon_cycles);
    }
    bool programs_changed() const { return baseline.row_fingerprint != contender.row_fingerprint; }

    friend bool operator==(const PhaseComparison&, const PhaseComparison&) = default;
};

enum class RegressionKind : std::uint8_t {
    RunFailed,        // a report holds an "error"
    PhaseMissing,     // a baseline phase is not in the contender
    HorizonGrew,      // the kept horizon is longer
    ProgramsChanged,  // the fingerprint changed, under expect_identical
    Slowdown,         // significantly slower by more than the allowed percentage
};

// "run-failed", "phase-missing", "horizon-grew", "programs-changed", "slowdown".
std::string_view regression_kind_name(RegressionKind kind);

struct Regression {
    RegressionKind kind = RegressionKind::RunFailed;
    std::optional<std::uint32_t> phase;
    std::string message;  // one line, e.g. "phase 3: kept horizon grew from 220 to 224 cycles"

    friend bool operator==(const Regression&, const Regression&) = default;
};

struct Comparison {
    CompareOptions options;
    std::vector<PhaseComparison> phases;        // on both sides, by id
    std::vector<std::uint32_t> baseline_only;   // missing from the contender
    std::vector<std::uint32_t> contender_only;  // new in the contender
    // Geometric mean of the ratios of the phases whose two medians are
    // both above 0; none when there is no such phase.
    std::optional<double> geometric_mean_ratio;
    std::size_t geometric_mean_phases = 0;
    // The failed runs (baseline first), then phase by phase in id order.
    std::vector<Regression> regressions;

    // 0 when nothing regressed, else 1.
    int exit_status() const { return regressions.empty() ? 0 : 1; }

    friend bool operator==(const Comparison&, const Comparison&) = default;
};

Comparison compare_runs(const RunSide& baseline, const RunSide& contender, const CompareOptions& options);

// One line per context value that should agree between the two runs and
// does not, e.g. "the runs differ in options.iterations: baseline 5,
// contender 10"; then the lines of the sides' own warnings (shards of one
// run that disagree).
std::vector<std::string> context_warnings(const RunSide& baseline, const RunSide& contender);

}  // namespace vorn::compare
