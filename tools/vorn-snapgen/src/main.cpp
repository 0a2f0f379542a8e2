// vorn-snapgen: writes a synthetic exchange-schedule snapshot. Exit status 0
// on success, 1 when the output cannot be written, 2 for usage errors.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "vorn/snapgen/families.hpp"
#include "vorn/snapgen/json_writer.hpp"
#include "vorn/snapgen/options.hpp"
#include "vorn/snapgen/rules.hpp"

namespace {

using namespace vorn::snapgen;

constexpr int usage_status = 2;

// Prints the message and a hint to stderr, then returns 2 so callers can write `return
// usage_error(...)`.
int usage_error(const std::string& message) {
    fmt::print(stderr, "{}\nRun with --help for more information.\n", message);
    return usage_status;
}

}  // namespace

// Parses the command line, turns it into GeneratorOptions, and lets resolve_options build the
// plan. It then generates, checks and writes the snapshot one phase at a time. Exit status is 2
// for option errors and 1 for generation or output errors.
int main(int argc, char** argv) {
    CLI::App app{
        "Writes a synthetic exchange-schedule snapshot (schema 3, Q480 tiles) as JSON.\n"
        "The same options and seed always give the same file.",
        "vorn-snapgen"};
    app.set_version_flag("--version", "0.1.0");
    // An option given twice is a usage error rather than "last one wins".
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    std::string family_text;
    // --tiles accepts 2 through 1472 and defaults to the top of that range.
    std::uint32_t tiles = 1472;
    std::uint32_t transfers = 0;
    std::uint32_t phases = 0;
    std::uint64_t seed = 1;
    std::string words_text;
    std::string repeats_text;
    std::uint32_t group = 0;
    std::string fanout_text;
    std::string grid_text;
    std::uint32_t paired = 0;
    std::uint32_t first_phase = 0;
    std::string layout_text = "compact";
    std::string output = "-";

    app.add_option("--family", family_text,
                   "all-to-all: every tile of a group sends to every other; broadcast: multicasts "
                   "from one source to many destinations; halo: tiles on a 2-D grid send to their "
                   "four neighbours; mixed: phases blending the three, with paired transfers, "
                   "Repeat iterations and forwarded payloads; pairs: ordinary multicasts to whole "
                   "tile pairs that the width selection can widen; scatter: tile 0 sends to every "
                   "other tile in turn")
        ->type_name("FAMILY")
        ->required();
    app.add_option("--tiles", tiles, "Tile count of the snapshot")
        ->type_name("N")
        ->default_val(1472)
        ->check(CLI::Range(2, 1472));
    // These options keep their Option pointers because whether they were given is read from
    // count(), not from the value. An explicit 0 therefore still reaches resolve_options, and an
    // option that was not given leaves its field empty for a family default.
    auto* transfers_option =
        app.add_option("--transfers", transfers,
                       "Transfers per phase [default: all-to-all, halo and scatter one full round, "
                       "broadcast and pairs a quarter of the tiles, mixed 1000]")
            ->type_name("T");
    auto* phases_option = app.add_option("--phases", phases, "Phases [default: 1, mixed 4]")->type_name("P");
    app.add_option("--seed", seed, "Seed of the random choices")->type_name("S")->default_val(1);
    auto* words_option =
        app.add_option("--words", words_text, "Words per transfer, N or MIN-MAX within 1-4148 [default: 8-512]")
            ->type_name("W");
    auto* repeats_option = app.add_option("--repeats", repeats_text,
                                          "Source addresses per transfer (Repeat iterations), N or MIN-MAX within 1-16 "
                                          "[default: 1, mixed 1-3]")
                               ->type_name("R");
    auto* group_option =
        app.add_option("--group", group, "Tiles per all-to-all group (all-to-all, mixed) [default: 8]")->type_name("G");
    auto* fanout_option =
        app.add_option("--fanout", fanout_text,
                       "Destinations per multicast, N or MIN-MAX (broadcast, mixed, pairs) [default: 2-16]")
            ->type_name("F");
    auto* grid_option = app.add_option("--grid", grid_text,
                                       "Halo grid COLUMNSxROWS (halo, mixed) [default: the largest square that fits]")
                            ->type_name("CxR");
    auto* paired_option = app.add_option("--paired", paired,
                                         "Percentage of transfers made Paired64 where the tile pairs allow it "
                                         "[default: 0, mixed 10]")
                              ->type_name("PERCENT");
    app.add_option("--first-phase", first_phase, "Id of the first phase; later phases count up")
        ->type_name("ID")
        ->default_val(0);
    app.add_option("--layout", layout_text, "JSON layout: compact (one line) or phase-lines (one phase per line)")
        ->type_name("LAYOUT")
        ->default_val("compact");
    app.add_option("--output", output, "Output file, - for standard output")->type_name("FILE")->default_val("-");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, version or error text. Help and version return 0; every parse
        // error becomes status 2, whatever code CLI11 itself would use.
        const int status = app.exit(error);
        return status == 0 ? 0 : usage_status;
    }

    GeneratorOptions options;
    const auto family = parse_family(family_text);
    if (!family) {
        return usage_error(fmt::format("--family: {}", family.error()));
    }
    options.family = *family;
    options.tile_count = tiles;
    options.seed = seed;
    options.first_phase = first_phase;
    if (transfers_option->count() != 0) {
        options.transfers = transfers;
    }
    if (phases_option->count() != 0) {
        options.phases = phases;
    }
    if (group_option->count() != 0) {
        options.group_size = group;
    }
    if (paired_option->count() != 0) {
        options.paired_percent = paired;
    }
    // A table for the three N-or-MIN-MAX options. Each entry holds the bounds passed to
    // parse_count_range and the optional field that receives the result. text is a reference, so
    // it sees the string as it stands after parsing.
    const struct {
        CLI::Option* option;
        const std::string& text;
        std::uint32_t low;
        std::uint32_t high;
        std::optional<CountRange>* target;
    } ranges[] = {
        {words_option, words_text, 1, max_words, &options.words},
        {repeats_option, repeats_text, 1, max_repeats, &options.repeats},
        {fanout_option, fanout_text, 1, max_tile_count - 1, &options.fanout},
    };
    // Options that were not given are skipped and leave their targets empty. The first value that
    // fails to parse ends the run with an error naming the option as CLI11 reports it.
    for (const auto& range : ranges) {
        if (range.option->count() == 0) {
            continue;
        }
        auto parsed = parse_count_range(range.text, range.low, range.high);
        if (!parsed) {
            return usage_error(fmt::format("{}: {}", range.option->get_name(), parsed.error()));
        }
        *range.target = *parsed;
    }
    if (grid_option->count() != 0) {
        auto parsed = parse_grid(grid_text);
        if (!parsed) {
            return usage_error(fmt::format("--grid: {}", parsed.error()));
        }
        options.grid = *parsed;
    }
    const auto layout = parse_layout(layout_text);
    if (!layout) {
        return usage_error(fmt::format("--layout: {}", layout.error()));
    }
    // resolve_options supplies the family defaults and checks rules that span options. Its message
    // is printed unchanged, with status 2.
    const auto plan = resolve_options(options);
    if (!plan) {
        return usage_error(plan.error());
    }

    // "-" means standard output. A named file is opened in binary mode, and failure to create it
    // gives status 1, not a usage error.
    std::FILE* file = stdout;
    if (output != "-") {
        file = std::fopen(output.c_str(), "wb");
        if (file == nullptr) {
            fmt::print(stderr, "Error: cannot create {}: {}\n", output, std::strerror(errno));
            return 1;
        }
    }
    // Phase by phase, so a large snapshot never sits in memory whole.
    SnapshotJsonWriter writer(*layout, file);
    writer.begin(snapshot_schema_version, plan->tile_count);
    // A one-phase snapshot reused for each phase, so check_snapshot, which checks whole snapshots,
    // can check every phase on its own before that phase is written.
    vorn::codegen::ExchangeScheduleSnapshot single{snapshot_schema_version, plan->tile_count, {}};
    for (std::uint32_t index = 0; index < plan->phases; ++index) {
        // generate_phase depends only on the plan and the index, so phases can be produced one at
        // a time without keeping earlier ones.
        single.phases.assign(1, generate_phase(*plan, index));
        if (const auto checked = check_snapshot(single); !checked) {
            // Exiting here skips finish, so the output holds only the phases written so far.
            fmt::print(stderr, "Error: generated an invalid snapshot: {}\n", checked.error());
            return 1;
        }
        writer.phase(single.phases.front());
    }
    auto written = writer.finish();
    // A close error only replaces a successful result, so an earlier write error keeps its own
    // message. Standard output is never closed here.
    if (file != stdout && std::fclose(file) != 0 && written) {
        written = tl::make_unexpected(std::string(std::strerror(errno)));
    }
    if (!written) {
        // When the output is "-", the message says "standard output" instead.
        fmt::print(stderr, "Error: cannot write {}: {}\n", output == "-" ? "standard output" : output, written.error());
        return 1;
    }
    return 0;
}
