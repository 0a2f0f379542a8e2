/*
 * Turns the command line into Arguments with CLI11. Each option is captured as text and checked by
 * a validator, and only after a successful parse is it converted to its number. Those conversions
 * therefore always have a value. Help, version and every parse error come back instead as a
 * ParserExit, which holds the exit status and the text CLI11 wrote to its output and error
 * streams.
 */
#include "vorn/driver/arguments.hpp"

#include <charconv>
#include <limits>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace vorn::driver {
namespace {

// CLI11's own nonzero exit codes are all folded into this one status, while help and version keep
// status 0.
constexpr int usage_error_status = 2;

// Plain decimal digits only: no sign, no base prefix, no surrounding space.
// CLI11's own integer conversion accepts hexadecimal and octal prefixes and
// surrounding blanks, which a phase or tile number must not silently take.
template <typename Unsigned>
std::optional<Unsigned> parse_decimal(std::string_view text) {
    // from_chars into an unsigned type takes digits only: no sign, prefix or blank.
    Unsigned value = 0;
    // A value past the type's range fails with result_out_of_range; for example "4294967296" as
    // std::uint32_t is rejected rather than wrapped.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text must be consumed whole: "12x" yields 12 with no error, and only the end check
    // rejects it.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// CLI11 accepts a value when the validator returns an empty string and rejects it with any other
// text. The message gives the type's maximum, such as 4294967295 for std::uint32_t.
template <typename Unsigned>
CLI::Validator decimal_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parse_decimal<Unsigned>(text)) {
                return {};
            }
            return fmt::format("Value {} is not an unsigned integer in 0..={}", text,
                               std::numeric_limits<Unsigned>::max());
        },
        "");
}

// It uses parse_shard itself, so a text accepted here always converts when parse_arguments stores
// it.
CLI::Validator shard_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parse_shard(text)) {
                return {};
            }
            return fmt::format("Value {} is not a shard K/N with N > 0 and K < N", text);
        },
        "");
}

// A file or directory name must not be empty.
CLI::Validator non_empty_validator(const char* message) {
    // The lambda keeps only the pointer, so `message` must outlive the validator; every caller
    // passes a string literal.
    return CLI::Validator([message](std::string& text) -> std::string { return text.empty() ? message : ""; }, "");
}

// Every option except --phase may be given at most once.
CLI::Option* once(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

}  // namespace

// The text is split at the first slash: "3/4" gives index 3 of count 4, while "4/4" and "1/0" are
// rejected. In "1/2/3" the count text "2/3" fails parse_decimal's whole-text check.
std::optional<Shard> parse_shard(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto index = parse_decimal<std::uint64_t>(text.substr(0, slash));
    const auto count = parse_decimal<std::uint64_t>(text.substr(slash + 1));
    if (!index || !count || *count == 0 || *index >= *count) {
        return std::nullopt;
    }
    return Shard{*index, *count};
}

// This is the inverse of parse_shard for any shard it accepts: Shard{3, 4} gives "3/4".
std::string shard_text(Shard shard) { return fmt::format("{}/{}", shard.index, shard.count); }

ParseOutcome parse_arguments(int argc, const char* const* argv) {
    CLI::App app(command_about, command_name);
    app.set_version_flag("--version", fmt::format("{} {}", command_name, command_version), "Print version");
    app.set_help_flag("-h,--help", "Print help");
    app.get_formatter()->column_width(34);

    // Every value is captured as text, and its validator rejects an empty text, so an empty string
    // after parsing means the option was not given.
    std::string snapshot;
    std::vector<std::string> phases;
    std::string warmup;
    std::string iterations;
    std::string relocate_by;
    std::string dump_tile;
    std::string json;
    std::string shard;
    std::string trace;
    std::string plot;
    bool footprint_only = false;
    bool explain = false;
    bool first_iteration_only = false;
    bool select_widths = false;
    bool replay_cache = false;

    once(app.add_option("snapshot", snapshot, "JSON snapshot written by vorn-trivial-test --export-exchange-schedule"))
        ->required()
        ->type_name("SNAPSHOT");
    // With expected(1) and no extra arguments, each --phase takes exactly one value, and TakeAll
    // gathers the repeats: "--phase 3 --phase 7" gives {"3", "7"}.
    app.add_option("--phase", phases, "Restrict the benchmark to these physical exchange phase IDs")
        ->type_name("PHASES")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(decimal_validator<std::uint32_t>());
    once(app.add_flag("--footprint-only", footprint_only, "Report storage estimates without running the scheduler"));
    // default_str only sets what the help shows. An absent --warmup leaves the string empty, and
    // Arguments keeps its own initial value.
    once(app.add_option("--warmup", warmup, "Untimed scheduler/codegen runs before measurement"))
        ->type_name("WARMUP")
        ->default_str("0")
        ->check(decimal_validator<std::uint64_t>());
    once(app.add_option("--iterations", iterations, "Timed scheduler/codegen runs per selected phase"))
        ->type_name("ITERATIONS")
        ->default_str("1")
        ->check(decimal_validator<std::uint64_t>());
    once(app.add_flag("--first-iteration-only", first_iteration_only,
                      "Ignore sender addresses after the first Repeat iteration. This reproduces the "
                      "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking"));
    auto* select = once(app.add_flag("--select-widths", select_widths,
                                     "Include the production comparison of ordinary and paired transfers"));
    auto* replay = once(app.add_flag("--replay-cache", replay_cache,
                                     "Populate the production recipe cache before timing, then measure replay"));
    auto* relocate = once(app.add_option("--relocate-by", relocate_by,
                                         "Relocate every source/destination by this many bytes after cache warmup"))
                         ->type_name("RELOCATE_BY")
                         ->default_str("0")
                         ->check(decimal_validator<std::uint32_t>());
    once(app.add_option("--dump-tile", dump_tile, "Decode the generated exchange program for this logical tile"))
        ->type_name("DUMP_TILE")
        ->check(decimal_validator<std::uint64_t>());
    once(app.add_option("--json", json,
                        "Also write the whole run as one JSON document (Google Benchmark's layout) to FILE"))
        ->type_name("FILE")
        ->check(non_empty_validator("--json needs a file name"));
    once(app.add_option("--trace", trace,
                        "Also write the scheduled phases as a trace (Trace Event Format, for Perfetto) to FILE"))
        ->type_name("FILE")
        ->check(non_empty_validator("--trace needs a file name"));
    once(app.add_option("--plot", plot, "Also draw every scheduled phase as a picture DIR/phase-{id}.svg"))
        ->type_name("DIR")
        ->check(non_empty_validator("--plot needs a directory name"));
    once(app.add_flag("--explain", explain,
                      "After each phase's report line, explain its horizon: the lower-bound tile and the critical "
                      "chain"));
    once(app.add_option("--shard", shard, "Keep the selected phases whose position in the selection is K modulo N"))
        ->type_name("K/N")
        ->check(shard_validator());
    // --replay-cache is a usage error without --select-widths, and --relocate-by is one without
    // --replay-cache, so relocation needs both.
    replay->needs(select);
    relocate->needs(replay);

    try {
        // Help, version and every usage error are thrown as CLI::ParseError. app.exit writes the
        // message into the two string streams rather than the terminal and returns CLI11's code.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = app.exit(error, out, err);
        return ParserExit{status == 0 ? 0 : usage_error_status, out.str(), err.str()};
    }

    Arguments arguments;
    arguments.snapshot = std::move(snapshot);
    for (const auto& phase : phases) {
        // Each text already passed decimal_validator<std::uint32_t>, so the dereference always has
        // a value; the phases keep their command-line order.
        arguments.phases.push_back(*parse_decimal<std::uint32_t>(phase));
    }
    arguments.footprint_only = footprint_only;
    if (!warmup.empty()) {
        arguments.warmup = *parse_decimal<std::uint64_t>(warmup);
    }
    if (!iterations.empty()) {
        arguments.iterations = *parse_decimal<std::uint64_t>(iterations);
    }
    arguments.first_iteration_only = first_iteration_only;
    arguments.select_widths = select_widths;
    arguments.replay_cache = replay_cache;
    if (!relocate_by.empty()) {
        arguments.relocate_by = *parse_decimal<std::uint32_t>(relocate_by);
    }
    if (!dump_tile.empty()) {
        arguments.dump_tile = *parse_decimal<std::uint64_t>(dump_tile);
    }
    // non_empty_validator rejects a given empty name, so only an absent --json leaves the optional
    // unset.
    if (!json.empty()) {
        arguments.json = std::move(json);
    }
    if (!shard.empty()) {
        // The shard text already passed shard_validator, so the optional is always set here.
        arguments.shard = parse_shard(shard);
    }
    if (!trace.empty()) {
        arguments.trace = std::move(trace);
    }
    if (!plot.empty()) {
        arguments.plot = std::move(plot);
    }
    arguments.explain = explain;
    return arguments;
}

}  // namespace vorn::driver
