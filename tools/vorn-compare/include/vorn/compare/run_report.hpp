#pragma once
// Reading the JSON reports of vorn-tests (its `--json FILE` output) into
// the figures a comparison needs.
//
// A report holds a "benchmarks" array of entries in the layout of Google
// Benchmark's JSON output. The entries with "run_type": "iteration" are the
// samples: one per timed run of a phase, carrying that run's times
// ("real_time", "cpu_time", in "time_unit": "ms") and the phase's figures as
// user counters ("phase", "transfers", "horizon_cycles",
// "lower_bound_gap_cycles", "row_fingerprint"). Every other entry (the
// aggregates) is skipped: medians and tests are computed from the samples.
// Unknown keys are ignored, so the report can grow.
//
// A side of a comparison is one report file, or a folder holding the shards
// of one run: every "*.json" file directly in it (names starting with a dot
// skipped, as the shell's *.json does), read in name order and merged by
// phase id. A phase found in two files of one side is an error. A report
// with a top-level "error" object (a run that stopped on a failure) is read
// like any other; the failure is kept for the comparison to report.
//
// The report's "context" is informational: the values whose difference
// between runs deserves a warning are kept as JSON text, the rest skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vorn/compare/error.hpp"

namespace vorn::compare {

// Which of the two times of an entry is compared.
enum class TimeKind : std::uint8_t {
    Cpu,   // "cpu_time": the thread's CPU time, steadier on a shared machine
    Wall,  // "real_time": the wall-clock duration
};

// "cpu_time" or "real_time": the entry key, also used in the table header.
std::string_view time_key(TimeKind kind);

// The figures of a phase that do not vary between its timed runs.
struct PhaseFigures {
    std::uint64_t transfers = 0;
    std::uint64_t horizon_cycles = 0;
    std::uint64_t lower_bound_gap_cycles = 0;
    std::string row_fingerprint;  // 16 lower-case hexadecimal digits

    friend bool operator==(const PhaseFigures&, const PhaseFigures&) = default;
};

// One phase as one report measured it. The figures are those of its last
// iteration entry.
struct PhaseRecord {
    std::uint32_t phase = 0;
    PhaseFigures figures;
    std::vector<double> times_ms;  // one per iteration entry, in file order
    std::string file;              // the report it was read from

    friend bool operator==(const PhaseRecord&, const PhaseRecord&) = default;
};

// Context values by name ("snapshot", "snapshot_fingerprint",
// "options.iterations", ...), each as minified JSON text.
using RunContext = std::map<std::string, std::string>;

// One report document.
struct ReportFile {
    std::string path;
    RunContext context;
    std::optional<std::string> failure;  // the "error" message, when the run failed
    std::vector<PhaseRecord> phases;     // by id

    friend bool operator==(const ReportFile&, const ReportFile&) = default;
};

struct RunFailure {
    std::string file;
    std::string message;

    friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

// One side of a comparison: a report, or the merged shards of one run.
struct RunSide {
    std::string path;                             // as given
    std::vector<std::string> files;               // the reports read, in name order
    std::map<std::uint32_t, PhaseRecord> phases;  // by id
    std::vector<RunFailure> failures;             // in file order
    RunContext context;                           // of the first file
    // Files whose context disagrees with the first file's, one line each.
    std::vector<std::string> warnings;

    friend bool operator==(const RunSide&, const RunSide&) = default;
};

// Context names whose values should agree between the two runs of a
// comparison and between the shards of one run: "snapshot_fingerprint",
// "library_build_type", "host_name" and every "options.*" except
// "options.shard" (which tells the shards apart).
bool context_must_agree(std::string_view name);

// Reads one report from its text. `path` only names it in messages and in
// the records. The error says what is wrong, after "{path}: ".
tl::expected<ReportFile, Error> parse_report(const std::string& path, std::string_view text, TimeKind time);

// Reads a report file, or the shards of one run in a folder.
tl::expected<RunSide, Error> load_run_side(const std::string& path, TimeKind time);

// A context value that must agree but does not; an absent value is
// std::nullopt.
struct ContextDifference {
    std::string name;
    std::optional<std::string> first;
    std::optional<std::string> second;

    friend bool operator==(const ContextDifference&, const ContextDifference&) = default;
};

// The values that must agree and differ, by name.
std::vector<ContextDifference> context_differences(const RunContext& first, const RunContext& second);

}  // namespace vorn::compare
