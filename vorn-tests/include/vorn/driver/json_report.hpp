#pragma once
// The JSON report (--json FILE): the whole run as one document in the layout
// Google Benchmark's JSON output has, so that its compare.py and the
// continuous-benchmarking tools that read that format take it as it is.
//
//   context     Google Benchmark's keys (date, host_name, executable,
//               num_cpus, mhz_per_cpu, cpu_scaling_enabled, caches,
//               load_avg, library_build_type), then the command's own:
//               version, commit, compiler, the snapshot's path, size and
//               fingerprint, tile count and every option value.
//   benchmarks  per completed phase ("phase/{id}"), one "iteration" entry
//               per timed run and then the aggregates mean, median, stddev,
//               cv, min, max and p95, with the phase's figures as user
//               counters and its exact facts (fingerprint, strategy, ...)
//               as string keys, which Google Benchmark's readers ignore.
//   footprints  one per printed footprint line.
//   storage, total_ms   only when the run completed.
//   error       only when it failed: the message and the exit status.
//
// Times are milliseconds in full double precision; median, p95, min and max
// of the scheduling times are the nearest-rank values of the report line.
// The document is strict JSON: a number that is not finite is written null,
// and every string is valid UTF-8.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/driver/arguments.hpp"
#include "vorn/driver/host_info.hpp"
#include "vorn/driver/run_record.hpp"
#include "vorn/driver/startup.hpp"

namespace vorn::driver {

// What the report's context says beyond the run record.
struct ReportContext {
    HostFacts host;
    std::string executable;  // the program path as invoked
    Arguments arguments;
    SnapshotFileFacts snapshot_file;
    std::uint16_t tile_count = 0;
};

// How a failed run ended.
struct ReportedFailure {
    std::string message;  // the text after "Error: " on standard error
    int status = 1;
};

enum class Aggregate : std::uint8_t { Mean, Median, Stddev, Cv, Min, Max, P95 };

// In the order the entries are written.
inline constexpr std::array<Aggregate, 7> report_aggregates = {
    Aggregate::Mean, Aggregate::Median, Aggregate::Stddev, Aggregate::Cv,
    Aggregate::Min,  Aggregate::Max,    Aggregate::P95,
};

// "mean", "median", "stddev", "cv", "min", "max", "p95".
std::string_view aggregate_name(Aggregate aggregate) noexcept;

// The aggregate of the durations in milliseconds: the arithmetic mean; the
// nearest-rank median and p95 and the minimum and maximum (the values of the
// report line); the sample standard deviation (0 for one duration); cv as
// the fraction stddev / mean (0 for one duration, NaN for a zero mean).
// Requires at least one duration.
double aggregate_value(Aggregate aggregate, std::span<const RunDuration> durations);

// The whole document, ending with a line feed.
std::string json_report(const ReportContext& context, const RunRecord& record,
                        const std::optional<ReportedFailure>& failure);

}  // namespace vorn::driver
