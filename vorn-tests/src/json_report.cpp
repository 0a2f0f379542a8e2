/*
 * Writes the run record as one JSON document laid out like Google Benchmark's output. First comes
 * the context object of host facts and command options. Next comes a benchmarks array holding each
 * phase's per-run iteration entries, then, when any run exists, one aggregate entry per report
 * aggregate. The optional explanations follow, then footprints, storage, total time and error.
 * JsonWriter streams all of it in order: each call writes its separator and indentation
 * immediately, and the caller's order of begin, key, value and end calls is the document's order.
 */
#include "vorn/driver/json_report.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn/driver/build_info.hpp"
#include "vorn/runtime/json_text.hpp"

namespace vorn::driver {
namespace {

// A JSON document written front to back, laid out as Google Benchmark lays
// out its own: two spaces per level, one member per line, short arrays of
// numbers on one line. The caller pairs every begin with its end and gives
// every object member a key; nothing is checked.
class JsonWriter {
public:
    void begin_object() { open('{', false); }
    void end_object() { close('}'); }
    // `one_line` keeps the elements on the line of the opening bracket.
    void begin_array(bool one_line = false) { open('[', one_line); }
    void end_array() { close(']'); }

    // The key is separated like an element. after_key_ makes the following value skip separation,
    // so it stays on the key's line.
    void key(std::string_view name) {
        separate();
        runtime::append_json_string(out_, name);
        out_ += ": ";
        after_key_ = true;
    }
    void string(std::string_view text) {
        separate();
        runtime::append_json_string(out_, text);
    }
    void unsigned_number(std::uint64_t value) {
        separate();
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    void signed_number(std::int64_t value) {
        separate();
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    // The shortest text that reads back as the same double, always with a
    // point or an exponent so that typed readers see a floating-point
    // number, as Google Benchmark writes them ("2.0", not "2"); null for a
    // value JSON cannot hold.
    void real(double value) {
        separate();
        if (!std::isfinite(value)) {
            out_ += "null";
            return;
        }
        // The search for '.' or 'e' starts where this number begins, so earlier text in out_
        // cannot satisfy it. For example, 2.0 is printed by fmt as "2" and becomes "2.0".
        const std::size_t start = out_.size();
        fmt::format_to(std::back_inserter(out_), "{}", value);
        if (out_.find_first_of(".e", start) == std::string::npos) {
            out_ += ".0";
        }
    }
    void boolean(bool value) {
        separate();
        out_ += value ? "true" : "false";
    }
    void null() {
        separate();
        out_ += "null";
    }

    // Shorthands for one member.
    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void member_unsigned(std::string_view name, std::uint64_t value) {
        key(name);
        unsigned_number(value);
    }
    void member_signed(std::string_view name, std::int64_t value) {
        key(name);
        signed_number(value);
    }
    void member_real(std::string_view name, double value) {
        key(name);
        real(value);
    }
    void member_boolean(std::string_view name, bool value) {
        key(name);
        boolean(value);
    }
    // The value, or null when there is none.
    void member_or_null(std::string_view name, const std::optional<std::string>& text) {
        key(name);
        if (text) {
            string(*text);
        } else {
            null();
        }
    }
    template <typename Unsigned>
    void member_or_null(std::string_view name, const std::optional<Unsigned>& value) {
        key(name);
        if (value) {
            unsigned_number(*value);
        } else {
            null();
        }
    }

    // Ends the document with a line feed and moves the text out, leaving the writer moved-from.
    std::string take() && {
        out_ += '\n';
        return std::move(out_);
    }

private:
    // The state of one open bracket: whether its elements stay on one line, and whether it has had
    // any element yet.
    struct Level {
        bool one_line = false;
        bool empty = true;
    };

    // The comma, line break and indentation before a key or an element; a
    // value right after its key follows on the same line.
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // With no open bracket, nothing precedes the value, so the root bracket starts the text.
        if (levels_.empty()) {
            return;
        }
        Level& level = levels_.back();
        if (!level.empty) {
            // One-line containers separate with ", " and no line break. Other containers put ","
            // and then a line break, indented two spaces for each open level.
            out_ += level.one_line ? ", " : ",";
        }
        if (!level.one_line) {
            out_ += '\n';
            out_.append(2 * levels_.size(), ' ');
        }
        level.empty = false;
    }
    void open(char bracket, bool one_line) {
        separate();
        out_ += bracket;
        levels_.push_back(Level{one_line, true});
    }
    // A nonempty multi-line container closes on its own line at its parent's indentation, because
    // the level is popped first. An empty container or a one-line one closes right after its last
    // text, giving "[]" or "[1, 2]".
    void close(char bracket) {
        const Level level = levels_.back();
        levels_.pop_back();
        if (!level.empty && !level.one_line) {
            out_ += '\n';
            out_.append(2 * levels_.size(), ' ');
        }
        out_ += bracket;
    }

    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// The context object: Google Benchmark's keys first, then this command's build facts and options.
// Absent optional values are written as null.
void write_context(JsonWriter& json, const ReportContext& context) {
    const HostFacts& host = context.host;
    json.key("context");
    json.begin_object();
    // Google Benchmark's own keys, in its order.
    json.member("date", host.date);
    json.member("host_name", host.host_name);
    json.member("executable", context.executable);
    json.member_signed("num_cpus", host.num_cpus);
    json.member_signed("mhz_per_cpu", host.mhz_per_cpu);
    json.member_boolean("cpu_scaling_enabled", host.cpu_scaling_enabled);
    json.key("caches");
    json.begin_array();
    for (const CacheFacts& cache : host.caches) {
        json.begin_object();
        json.member("type", cache.type);
        json.member_signed("level", cache.level);
        json.member_signed("size", cache.size);
        json.member_signed("num_sharing", cache.num_sharing);
        json.end_object();
    }
    json.end_array();
    json.key("load_avg");
    json.begin_array(true);
    for (const double load : host.load_avg) {
        json.real(load);
    }
    json.end_array();
    json.member("library_build_type", build_type());

    // The command's own.
    const Arguments& arguments = context.arguments;
    json.member("vorn_tests_version", command_version);
    const auto commit = build_commit();
    json.member_or_null("vorn_tests_commit", commit ? std::optional<std::string>(*commit) : std::nullopt);
    json.member("compiler", compiler_text());
    json.member("snapshot", arguments.snapshot);
    json.member_unsigned("snapshot_bytes", context.snapshot_file.bytes);
    json.member_or_null("snapshot_fingerprint",
                        context.snapshot_file.fingerprint
                            ? std::optional(fmt::format("{:016x}", *context.snapshot_file.fingerprint))
                            : std::nullopt);
    json.member_unsigned("tile_count", context.tile_count);
    json.key("options");
    json.begin_object();
    json.key("phases");
    json.begin_array(true);
    for (const std::uint32_t phase : arguments.phases) {
        json.unsigned_number(phase);
    }
    json.end_array();
    json.member_boolean("footprint_only", arguments.footprint_only);
    json.member_unsigned("warmup", arguments.warmup);
    json.member_unsigned("iterations", arguments.iterations);
    json.member_boolean("first_iteration_only", arguments.first_iteration_only);
    json.member_boolean("select_widths", arguments.select_widths);
    json.member_boolean("replay_cache", arguments.replay_cache);
    json.member_unsigned("relocate_by", arguments.relocate_by);
    json.member_or_null("dump_tile", arguments.dump_tile);
    json.member_or_null("shard", arguments.shard ? std::optional(shard_text(*arguments.shard)) : std::nullopt);
    json.member_or_null("trace", arguments.trace);
    json.member_or_null("plot", arguments.plot);
    json.member_boolean("explain", arguments.explain);
    json.end_object();
    json.end_object();
}

// The user counters and string facts every entry of a phase carries: the
// given validation figure and the figures of the given run.
void write_phase_figures(JsonWriter& json, const PhaseFacts& phase, const TimedRunFacts& run, double validation_ms) {
    json.member_unsigned("phase", phase.phase);
    json.member_real("validation_ms", validation_ms);
    json.member_unsigned("transfers", run.transfers);
    json.member_unsigned("destinations", run.destinations);
    json.member_unsigned("initial_horizon_cycles", run.initial_horizon_cycles);
    json.member_unsigned("horizon_cycles", run.horizon_cycles);
    json.member_unsigned("endpoint_lower_bound_cycles", run.endpoint_lower_bound_cycles);
    json.member_unsigned("lower_bound_gap_cycles",
                         lower_bound_gap(run.horizon_cycles, run.endpoint_lower_bound_cycles));
    json.member_unsigned("neighborhood_improvements", run.neighborhood_improvements);
    json.member_unsigned("row_words", phase.row_words.total);
    json.member_unsigned("maximum_row_words", phase.row_words.maximum);
    json.member_unsigned("estimated_maximum_row_bytes", phase.estimated_maximum_row_bytes);
    json.member("row_fingerprint", fmt::format("{:016x}", phase.row_fingerprint));
    // Written as the string "true" or "false", not as a JSON boolean.
    json.member("reused", run.reused ? "true" : "false");
    json.member("strategy", run.strategy);
    if (run.width) {
        json.member("width", width_name(*run.width));
    }
}

// One "iteration" entry for each run, in run order, with that run's times in milliseconds. Then,
// when there is at least one run, one "aggregate" entry for each of report_aggregates, computed
// over all runs. Every entry of the phase shares the name "phase/N" and the family index of the
// phase's position.
void write_phase(JsonWriter& json, const PhaseFacts& phase) {
    const std::string name = fmt::format("phase/{}", phase.phase);
    const std::uint64_t runs = phase.runs.size();
    std::vector<RunDuration> schedule;
    std::vector<RunDuration> cpu;
    std::vector<RunDuration> validation;
    for (const TimedRunFacts& run : phase.runs) {
        schedule.push_back(run.schedule);
        cpu.push_back(run.schedule_cpu);
        validation.push_back(run.validation);
    }
    // Opens the entry's object and writes the shared head members; each caller closes the object
    // itself.
    const auto head = [&](std::string_view entry_name, std::string_view run_type) {
        json.begin_object();
        json.member("name", entry_name);
        json.member_unsigned("family_index", phase.position);
        json.member_unsigned("per_family_instance_index", 0);
        json.member("run_name", name);
        json.member("run_type", run_type);
        json.member_unsigned("repetitions", runs);
    };
    for (std::uint64_t index = 0; index < runs; ++index) {
        const TimedRunFacts& run = phase.runs[index];
        head(name, "iteration");
        json.member_unsigned("repetition_index", index);
        json.member_unsigned("threads", 1);
        json.member_unsigned("iterations", 1);
        json.member_real("real_time", duration_milliseconds(run.schedule));
        json.member_real("cpu_time", duration_milliseconds(run.schedule_cpu));
        json.member("time_unit", "ms");
        write_phase_figures(json, phase, run, duration_milliseconds(run.validation));
        json.end_object();
    }
    // Without runs there is nothing to aggregate, and aggregate_value would divide by a count of
    // zero.
    if (runs == 0) {
        return;
    }
    for (const Aggregate aggregate : report_aggregates) {
        head(fmt::format("{}_{}", name, aggregate_name(aggregate)), "aggregate");
        json.member_unsigned("threads", 1);
        json.member("aggregate_name", aggregate_name(aggregate));
        // Only the coefficient of variation is marked as a percentage; every other aggregate is a
        // time.
        json.member("aggregate_unit", aggregate == Aggregate::Cv ? "percentage" : "time");
        json.member_unsigned("iterations", runs);
        json.member_real("real_time", aggregate_value(aggregate, schedule));
        json.member_real("cpu_time", aggregate_value(aggregate, cpu));
        json.member("time_unit", "ms");
        // Aggregate entries carry the last run's counters, with the validation time aggregated the
        // same way as the entry.
        write_phase_figures(json, phase, phase.runs.back(), aggregate_value(aggregate, validation));
        json.end_object();
    }
}

// The facts of the --explain lines of one phase.
void write_explanation(JsonWriter& json, const PhaseExplanation& explanation) {
    // The same facts as explanation_lines, with steps numbered from 1 and an absent predecessor or
    // tile written as null.
    json.begin_object();
    json.member_unsigned("phase", explanation.phase);
    json.member_unsigned("horizon_cycles", explanation.horizon_cycles);
    const LowerBoundTile& bound = explanation.lower_bound;
    json.key("lower_bound");
    json.begin_object();
    json.member_or_null("tile", bound.tile);
    json.member_unsigned("send_items", bound.send_items);
    json.member_unsigned("receive_items", bound.receive_items);
    json.member_unsigned("cycles", bound.cycles);
    json.end_object();
    json.key("chain");
    json.begin_array();
    for (std::size_t k = 0; k < explanation.chain.size(); ++k) {
        const ChainStep& step = explanation.chain[k];
        json.begin_object();
        json.member_unsigned("step", k + 1);
        json.member_unsigned("transfer", step.transfer);
        json.member_unsigned("tile", step.tile);
        json.member("activity", codegen::debug_name(step.activity));
        json.member_unsigned("start", step.start);
        json.member_unsigned("completion", step.completion);
        json.member_unsigned("end", step.end);
        json.member("decided_by", start_cause_name(step.cause));
        json.member_or_null("after", step.after);
        json.member_unsigned("after_cycle", step.after_cycle);
        json.member_unsigned("latency_cycles", step.latency_cycles);
        json.member_unsigned("alignment_cycles", step.alignment_cycles);
        json.member_unsigned("hazard_shift_cycles", step.hazard_shift_cycles);
        json.member_signed("transfer_cycles", step.transfer_cycles);
        json.end_object();
    }
    json.end_array();
    const ChainTotals totals = explanation.totals();
    json.key("totals");
    json.begin_object();
    json.member_unsigned("steps", totals.steps);
    json.member_signed("transfer_cycles", totals.transfer_cycles);
    json.member_unsigned("wait_cycles", totals.wait_cycles);
    json.member_unsigned("latency_cycles", totals.latency_cycles);
    json.member_unsigned("alignment_cycles", totals.alignment_cycles);
    json.member_unsigned("hazard_shift_cycles", totals.hazard_shift_cycles);
    json.end_object();
    json.end_object();
}

}  // namespace

std::string_view aggregate_name(Aggregate aggregate) noexcept {
    switch (aggregate) {
    case Aggregate::Mean:
        return "mean";
    case Aggregate::Median:
        return "median";
    case Aggregate::Stddev:
        return "stddev";
    case Aggregate::Cv:
        return "cv";
    case Aggregate::Min:
        return "min";
    case Aggregate::Max:
        return "max";
    case Aggregate::P95:
        return "p95";
    }
    // An empty name for a value outside the listed cases.
    return "";
}

// Works in milliseconds. The standard deviation is the sample one, dividing by n - 1, and is 0 for
// fewer than two runs; Cv is stddev / mean as a ratio. For example, runs of 2 and 4 ms give mean
// 3, stddev √2 ≈ 1.414 and cv ≈ 0.471. Median, minimum, maximum and p95 come from
// summarize_durations. write_phase only calls this with at least one run.
double aggregate_value(Aggregate aggregate, std::span<const RunDuration> durations) {
    std::vector<RunDuration> sorted(durations.begin(), durations.end());
    const DurationSummary summary = summarize_durations(sorted);
    const auto n = static_cast<double>(sorted.size());
    double mean = 0;
    for (const RunDuration duration : sorted) {
        mean += duration_milliseconds(duration);
    }
    mean /= n;
    // Two passes: the squares of the deviations, not of the values, so that
    // nearly equal runs keep their digits.
    double squares = 0;
    for (const RunDuration duration : sorted) {
        const double deviation = duration_milliseconds(duration) - mean;
        squares += deviation * deviation;
    }
    const double stddev = sorted.size() < 2 ? 0.0 : std::sqrt(squares / (n - 1));
    switch (aggregate) {
    case Aggregate::Mean:
        return mean;
    case Aggregate::Median:
        return duration_milliseconds(summary.median);
    case Aggregate::Stddev:
        return stddev;
    case Aggregate::Cv:
        return sorted.size() < 2 ? 0.0 : stddev / mean;
    case Aggregate::Min:
        return duration_milliseconds(summary.minimum);
    case Aggregate::Max:
        return duration_milliseconds(summary.maximum);
    case Aggregate::P95:
        return duration_milliseconds(summary.p95);
    }
    // Reached only for a value outside the listed cases.
    return mean;
}

// The top-level members appear in a fixed order. context, benchmarks and footprints are always
// written. explanations appear only with --explain, and storage and total_ms only when the record
// has them. error appears only when a failure is given, with its message and status.
std::string json_report(const ReportContext& context, const RunRecord& record,
                        const std::optional<ReportedFailure>& failure) {
    JsonWriter json;
    json.begin_object();
    write_context(json, context);

    json.key("benchmarks");
    json.begin_array();
    for (const PhaseFacts& phase : record.phases) {
        write_phase(json, phase);
    }
    json.end_array();

    if (context.arguments.explain) {
        json.key("explanations");
        json.begin_array();
        for (const PhaseExplanation& explanation : record.explanations) {
            write_explanation(json, explanation);
        }
        json.end_array();
    }

    json.key("footprints");
    json.begin_array();
    for (const FootprintFacts& footprint : record.footprints) {
        json.begin_object();
        json.member_unsigned("phase", footprint.phase);
        json.member_unsigned("estimated_maximum_row_bytes", footprint.estimated_maximum_row_bytes);
        json.member_real("footprint_ms", duration_milliseconds(footprint.time));
        json.end_object();
    }
    json.end_array();

    if (record.storage) {
        json.key("storage");
        json.begin_object();
        json.member_unsigned("estimated_maximum_table_bytes", record.storage->estimated_maximum_table_bytes);
        json.member_unsigned("unshared_maximum_table_bytes", record.storage->unshared_maximum_table_bytes);
        json.end_object();
    }
    if (record.total) {
        json.member_real("total_ms", duration_milliseconds(*record.total));
    }
    if (failure) {
        json.key("error");
        json.begin_object();
        json.member("message", failure->message);
        json.member_signed("status", failure->status);
        json.end_object();
    }
    json.end_object();
    return std::move(json).take();
}

}  // namespace vorn::driver
