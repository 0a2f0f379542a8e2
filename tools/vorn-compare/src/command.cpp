/*
 * Parses the command line, loads both sides, compares them, prints the text report and, on
 * request, the JSON file, then turns the outcome into the exit status. Options are checked before
 * any file is read, and the baseline is loaded before the contender. Warnings go to standard error
 * before the report goes to standard output. The JSON file is written only after standard output
 * was flushed without error. Any failure on the way returns error_status at once, so status 1 only
 * ever comes from the comparison itself.
 */
#include "vorn/compare/command.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "vorn/compare/comparison.hpp"
#include "vorn/compare/json_output.hpp"
#include "vorn/compare/run_report.hpp"
#include "vorn/compare/text_output.hpp"

namespace vorn::compare {
namespace {

constexpr const char* description =
    "Compares two runs of vorn-tests, each a JSON report written by `vorn-tests --json FILE` or a folder of\n"
    "them (the shards of one run), phase by phase: transfers, kept horizon, gap to the lower bound,\n"
    "programs, and the median schedule time with a verdict on noise.";
constexpr const char* footer =
    "Exit status: 0 nothing regressed; 1 a run failed, a baseline phase is missing from the contender,\n"
    "a kept horizon grew, programs changed (--expect-identical) or a significant slowdown passed\n"
    "--max-slowdown; 2 a usage error, an unreadable input or an output that cannot be written.";

// Usage errors print the bare message and a hint to --help; failure() prefixes "Error: " instead,
// though both give the same status.
int usage_error(const std::string& message) {
    fmt::print(stderr, "{}\nRun with --help for more information.\n", message);
    return error_status;
}

int failure(const Error& error) {
    fmt::print(stderr, "Error: {}\n", error.message());
    return error_status;
}

// A finite decimal number, the whole text.
std::optional<double> parse_decimal(const std::string& text) {
    double value = 0;
    const char* const end = text.data() + text.size();
    // from_chars takes no leading whitespace or plus sign, so " 5" and "+5" are rejected. A
    // partial parse such as "0.05x" fails on last != end, and "inf" or "nan" parse but fail
    // isfinite.
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int run_command(int argc, const char* const* argv) {
    CLI::App app{description, "vorn-compare"};
    app.footer(footer);
    app.set_version_flag("--version", std::string(tool_version));
    // An option given twice is a usage error rather than "last one wins".
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    std::string baseline_path;
    std::string contender_path;
    bool wall = false;
    std::string alpha_text;
    std::string slowdown_text;
    bool expect_identical = false;
    std::string json_path;
    app.add_option("BASELINE", baseline_path, "The run compared against: a report file or a folder of shards")
        ->type_name("PATH")
        ->required();
    app.add_option("CONTENDER", contender_path, "The run under test: a report file or a folder of shards")
        ->type_name("PATH")
        ->required();
    app.add_flag("--wall", wall, "Compare the wall-clock real_time instead of the thread cpu_time");
    // The option pointers are kept so that count() can tell whether --alpha, --max-slowdown or
    // --json was given at all. Values are taken as text so a range error can quote exactly what
    // was typed.
    auto* alpha_option =
        app.add_option("--alpha", alpha_text, "Significance level of the U test, between 0 and 1 [default: 0.05]")
            ->type_name("ALPHA");
    auto* slowdown_option =
        app.add_option("--max-slowdown", slowdown_text,
                       "Fail when a median slowed by more than PCT percent, significantly [default: never]")
            ->type_name("PCT");
    app.add_flag("--expect-identical", expect_identical, "Fail when a phase's programs changed (row fingerprint)");
    auto* json_option =
        app.add_option("--json", json_path, "Also write the comparison as JSON to this file")->type_name("OUT");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version also end parsing with an exception; app.exit prints their text and
        // returns 0 for them. Every other parse error becomes error_status, not CLI11's own code.
        const int status = app.exit(error);
        return status == 0 ? 0 : error_status;
    }

    CompareOptions options;
    options.time = wall ? TimeKind::Wall : TimeKind::Cpu;
    options.expect_identical = expect_identical;
    if (alpha_option->count() != 0) {
        const auto alpha = parse_decimal(alpha_text);
        // Both bounds are excluded: "--alpha 1" and "--alpha 0" are usage errors, "--alpha 0.01"
        // is accepted.
        if (!alpha || !(*alpha > 0.0 && *alpha < 1.0)) {
            return usage_error(fmt::format(error_text::alpha_range, alpha_text));
        }
        options.alpha = *alpha;
    }
    if (slowdown_option->count() != 0) {
        const auto slowdown = parse_decimal(slowdown_text);
        // 0 is allowed and means any significant slowdown regresses, since a "slower" verdict
        // already implies a ratio above 1.
        if (!slowdown || *slowdown < 0.0) {
            return usage_error(fmt::format(error_text::slowdown_range, slowdown_text));
        }
        options.max_slowdown_percent = *slowdown;
    }

    // A side that cannot be read stops the run here, so when both are unreadable only the
    // baseline's error is shown.
    const auto baseline = load_run_side(baseline_path, options.time);
    if (!baseline) {
        return failure(baseline.error());
    }
    const auto contender = load_run_side(contender_path, options.time);
    if (!contender) {
        return failure(contender.error());
    }
    const Comparison comparison = compare_runs(*baseline, *contender, options);
    for (const auto& line : context_warnings(*baseline, *contender)) {
        fmt::print(stderr, "warning: {}\n", line);
    }
    const std::string text = render_text(comparison, *baseline, *contender);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The fwrite result is not checked; the flush and the stream's error flag catch a failed
    // write, reported with errno's text.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return failure(Error(fmt::format(error_text::cannot_write, "standard output", std::strerror(errno))));
    }
    // The JSON is written after the report is printed, so the table still appears when this write
    // fails; the status is then 2, not 1.
    if (json_option->count() != 0) {
        if (const auto written = write_file_atomically(json_path, comparison_json(comparison, *baseline, *contender));
            !written) {
            return failure(written.error());
        }
    }
    return comparison.exit_status();
}

}  // namespace vorn::compare
