/*
 * Builds the phase-by-phase comparison and its list of regressions. compare_runs walks the union
 * of phase ids in ascending order. A phase on both sides goes through compare_phase, which builds
 * the summaries, the median ratio, the U test when both sides have min_u_test_runs samples, and
 * then the verdict. phase_regressions then relies on that verdict being set. Run failures are
 * collected before any phase, so regressions list the failures first and then each phase's
 * findings in id order.
 */
#include "vorn/compare/comparison.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "vorn/runtime/check.hpp"
#include "vorn/runtime/utf8.hpp"

namespace vorn::compare {
namespace {

// With a test, the medians only give the direction, so a significant p with equal medians is
// Differs. Without one, ranges are compared: baseline 1.0..1.2 against contender 1.3..1.4 is
// Disjoint, because 1.3 > 1.2.
Verdict noise_verdict(const PhaseComparison& row, double alpha) {
    if (row.u_test) {
        if (row.u_test->p_value >= alpha) {
            return Verdict::Noise;
        }
        if (row.contender_time.median_ms > row.baseline_time.median_ms) {
            return Verdict::Slower;
        }
        return row.contender_time.median_ms < row.baseline_time.median_ms ? Verdict::Faster : Verdict::Differs;
    }
    const bool overlap =
        row.baseline_time.min_ms <= row.contender_time.max_ms && row.contender_time.min_ms <= row.baseline_time.max_ms;
    return overlap ? Verdict::Overlap : Verdict::Disjoint;
}

// Baseline 2.0 and contender 3.0 give 1.5, and two medians of 0 give 1. Baseline 0 against
// contender 0.1 gives none, since the ratio would be infinite.
std::optional<double> median_ratio(const TimeSummary& baseline, const TimeSummary& contender) {
    if (baseline.median_ms > 0.0) {
        return contender.median_ms / baseline.median_ms;
    }
    return contender.median_ms > 0.0 ? std::nullopt : std::optional(1.0);
}

// The caller passes records of the same id, each with at least one time; summarize_times fails its
// check on an empty sample.
PhaseComparison compare_phase(const PhaseRecord& baseline, const PhaseRecord& contender, double alpha) {
    PhaseComparison row;
    row.phase = baseline.phase;
    row.baseline = baseline.figures;
    row.contender = contender.figures;
    row.baseline_time = summarize_times(baseline.times_ms);
    row.contender_time = summarize_times(contender.times_ms);
    row.ratio = median_ratio(row.baseline_time, row.contender_time);
    if (row.baseline_time.runs >= min_u_test_runs && row.contender_time.runs >= min_u_test_runs) {
        row.u_test = mann_whitney_u(baseline.times_ms, contender.times_ms);
    }
    row.verdict = noise_verdict(row, alpha);
    return row;
}

// The regressions of a phase found on both sides, in a fixed order.
void phase_regressions(const PhaseComparison& row, const CompareOptions& options, std::vector<Regression>& out) {
    // Only growth counts: a shorter horizon, or a change in transfers or the lower-bound gap, is
    // never a regression.
    if (row.contender.horizon_cycles > row.baseline.horizon_cycles) {
        out.push_back({RegressionKind::HorizonGrew, row.phase,
                       fmt::format("phase {}: kept horizon grew from {} to {} cycles", row.phase,
                                   row.baseline.horizon_cycles, row.contender.horizon_cycles)});
    }
    if (options.expect_identical && row.programs_changed()) {
        out.push_back({RegressionKind::ProgramsChanged, row.phase,
                       fmt::format("phase {}: programs changed (row fingerprint {} -> {})", row.phase,
                                   row.baseline.row_fingerprint, row.contender.row_fingerprint)});
    }
    // Slower is produced only when a U test ran, so row.u_test is set for the message below.
    // Example: baseline 2.0 ms, contender 2.5 ms gives ratio 1.25 and slowdown 25.0; with
    // --max-slowdown 20 this regresses as "+25.0% > 20%". With no ratio, the infinite slowdown
    // always passes the limit.
    if (options.max_slowdown_percent && row.verdict == Verdict::Slower) {
        // No ratio: the baseline median is 0 and the contender's is not.
        const double slowdown = row.ratio ? (*row.ratio - 1.0) * 100.0 : std::numeric_limits<double>::infinity();
        if (slowdown > *options.max_slowdown_percent) {
            const std::string change = row.ratio
                                           ? fmt::format("{:+.1f}% > {}%", slowdown, *options.max_slowdown_percent)
                                           : std::string("up from 0");
            out.push_back({RegressionKind::Slowdown, row.phase,
                           fmt::format("phase {}: {} median {:.3f} -> {:.3f} ms, {}, U test p={:.4f}", row.phase,
                                       time_key(options.time), row.baseline_time.median_ms,
                                       row.contender_time.median_ms, change, row.u_test->p_value)});
        }
    }
}

// One RunFailed regression per failed report, carrying no phase; the side name tells baseline
// failures from contender ones.
void failure_regressions(std::string_view side, const RunSide& run, std::vector<Regression>& out) {
    for (const auto& failure : run.failures) {
        out.push_back({RegressionKind::RunFailed, std::nullopt,
                       fmt::format("{} run failed: {}: {}", side, runtime::lossy_utf8(failure.file), failure.message)});
    }
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::Noise:
        return "noise";
    case Verdict::Slower:
        return "slower";
    case Verdict::Faster:
        return "faster";
    case Verdict::Differs:
        return "differs";
    case Verdict::Overlap:
        return "overlap";
    case Verdict::Disjoint:
        return "disjoint";
    }
    // Reached only by a value outside the enumerators, such as an integer cast to Verdict.
    return "noise";
}

std::string_view regression_kind_name(RegressionKind kind) {
    switch (kind) {
    case RegressionKind::RunFailed:
        return "run-failed";
    case RegressionKind::PhaseMissing:
        return "phase-missing";
    case RegressionKind::HorizonGrew:
        return "horizon-grew";
    case RegressionKind::ProgramsChanged:
        return "programs-changed";
    case RegressionKind::Slowdown:
        return "slowdown";
    }
    return "run-failed";
}

TimeSummary summarize_times(std::vector<double> times_ms) {
    VORN_CHECK(!times_ms.empty(), "time summary of an empty sample");
    // The sample arrives by value, so this sort leaves the record's file-order times untouched for
    // the U test.
    std::sort(times_ms.begin(), times_ms.end());
    const std::size_t n = times_ms.size();
    // Nearest rank for 50 %: index ceil(n / 2) - 1.
    return {n, times_ms.front(), times_ms[(n + 1) / 2 - 1], times_ms.back()};
}

Comparison compare_runs(const RunSide& baseline, const RunSide& contender, const CompareOptions& options) {
    Comparison comparison;
    comparison.options = options;
    failure_regressions("baseline", baseline, comparison.regressions);
    failure_regressions("contender", contender, comparison.regressions);

    // The set removes duplicate ids and yields them in ascending order, which fixes the order of
    // rows and regressions.
    std::set<std::uint32_t> ids;
    for (const auto& [id, record] : baseline.phases) {
        ids.insert(id);
    }
    for (const auto& [id, record] : contender.phases) {
        ids.insert(id);
    }
    double log_sum = 0.0;
    for (const std::uint32_t id : ids) {
        const auto before = baseline.phases.find(id);
        const auto after = contender.phases.find(id);
        // Every id comes from one side or the other, so an id absent from the contender must be a
        // baseline phase.
        if (after == contender.phases.end()) {
            comparison.baseline_only.push_back(id);
            comparison.regressions.push_back(
                {RegressionKind::PhaseMissing, id, fmt::format("phase {}: missing from the contender", id)});
            continue;
        }
        if (before == baseline.phases.end()) {
            comparison.contender_only.push_back(id);
            continue;
        }
        PhaseComparison row = compare_phase(before->second, after->second, options.alpha);
        phase_regressions(row, options, comparison.regressions);
        // Both medians must be positive: a ratio of 1 from two zero medians is left out of the
        // mean and its count. Averaging logs and then taking exp gives the geometric mean; ratios
        // 1.5 and 0.5 give exp((ln 1.5 + ln 0.5) / 2) = sqrt(0.75), about 0.866.
        if (row.ratio && row.baseline_time.median_ms > 0.0 && row.contender_time.median_ms > 0.0) {
            log_sum += std::log(*row.ratio);
            ++comparison.geometric_mean_phases;
        }
        comparison.phases.push_back(std::move(row));
    }
    if (comparison.geometric_mean_phases > 0) {
        comparison.geometric_mean_ratio = std::exp(log_sum / static_cast<double>(comparison.geometric_mean_phases));
    }
    return comparison;
}

// The lines start with the differences between the two runs, then add the baseline's shard
// warnings, then the contender's. Present values are JSON text, so a string shows with its quotes,
// while a missing value shows as the bare word absent.
std::vector<std::string> context_warnings(const RunSide& baseline, const RunSide& contender) {
    std::vector<std::string> lines;
    for (const auto& difference : context_differences(baseline.context, contender.context)) {
        lines.push_back(fmt::format("the runs differ in {}: baseline {}, contender {}", difference.name,
                                    difference.first.value_or("absent"), difference.second.value_or("absent")));
    }
    for (const RunSide* side : {&baseline, &contender}) {
        lines.insert(lines.end(), side->warnings.begin(), side->warnings.end());
    }
    return lines;
}

}  // namespace vorn::compare
