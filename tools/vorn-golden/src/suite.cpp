#include "vorn/golden/suite.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vorn::golden {
namespace {

using snapgen::CountRange;
using snapgen::Family;
using snapgen::GeneratorOptions;
using snapgen::GridShape;

// The seed of the command suite's snapshots (bench/command-suite).
constexpr std::uint64_t suite_seed = 11;

// A generated case: one phase over the whole machine with the command
// suite's seed unless said otherwise; unset options take the family's
// defaults.
struct Generated {
    Family family = Family::Mixed;
    std::uint32_t transfers = 0;
    std::uint32_t tiles = 1472;
    std::uint32_t phases = 1;
    std::uint64_t seed = suite_seed;
    std::optional<CountRange> words = std::nullopt;
    std::optional<CountRange> repeats = std::nullopt;
    std::optional<std::uint32_t> group_size = std::nullopt;
    std::optional<CountRange> fanout = std::nullopt;
    std::optional<GridShape> grid = std::nullopt;
    std::optional<std::uint32_t> paired_percent = std::nullopt;
};

GeneratorOptions generated(const Generated& shape) {
    GeneratorOptions options;
    options.family = shape.family;
    options.tile_count = shape.tiles;
    options.transfers = shape.transfers;
    options.phases = shape.phases;
    options.seed = shape.seed;
    options.words = shape.words;
    options.repeats = shape.repeats;
    options.group_size = shape.group_size;
    options.fanout = shape.fanout;
    options.grid = shape.grid;
    options.paired_percent = shape.paired_percent;
    return options;
}

// An ordinary capture: scheduled plainly and through the recipe cache.
const std::vector<Mode> ordinary_modes{Mode::Plain, Mode::SelectWidths, Mode::ReplayCache, Mode::RelocateBy};
// The same with Repeat iterations, whose later source addresses the
// first-iteration-only mode drops.
const std::vector<Mode> every_mode{Mode::Plain, Mode::FirstIterationOnly, Mode::SelectWidths, Mode::ReplayCache,
                                   Mode::RelocateBy};
// A capture with Paired64 transfers: the width selection rejects it, which
// one select-widths run records.
const std::vector<Mode> paired_capture_modes{Mode::Plain, Mode::FirstIterationOnly, Mode::SelectWidths};

std::vector<GoldenCase> test_cases() {
    return {
        // Every family at about 1,000 transfers over the whole machine.
        {"all-to-all-1k", generated({.family = Family::AllToAll, .transfers = 1000}), ordinary_modes},
        {"broadcast-1k", generated({.family = Family::Broadcast, .transfers = 1000}), ordinary_modes},
        {"halo-1k", generated({.family = Family::Halo, .transfers = 1000}), ordinary_modes},
        {"mixed-1k", generated({.family = Family::Mixed, .transfers = 1000}), paired_capture_modes},
        {"pairs-1k", generated({.family = Family::Pairs, .transfers = 1000}), ordinary_modes},
        // One sender with a thousand rows: the search for room between them.
        {"scatter-1k", generated({.family = Family::Scatter, .transfers = 1000}), ordinary_modes},
        // The four rotating blends of the mixed family without paired
        // transfers, so that the width selection and replay run on them too.
        {"mixed-ordinary-4x250",
         generated({.family = Family::Mixed, .transfers = 250, .phases = 4, .paired_percent = 0}), every_mode},
        // Small shapes that reach every strategy and the paired routes.
        {"all-to-all-16", generated({.family = Family::AllToAll, .transfers = 112, .tiles = 16, .group_size = 8}),
         ordinary_modes},
        {"all-to-all-repeats-64",
         generated({.family = Family::AllToAll, .transfers = 300, .tiles = 64, .repeats = CountRange{1, 4}}),
         every_mode},
        {"halo-8x8", generated({.family = Family::Halo, .transfers = 224, .tiles = 64, .grid = GridShape{8, 8}}),
         ordinary_modes},
        {"broadcast-32",
         generated({.family = Family::Broadcast, .transfers = 48, .tiles = 32, .fanout = CountRange{2, 6}}),
         ordinary_modes},
        {"pairs-32", generated({.family = Family::Pairs, .transfers = 64, .tiles = 32, .words = CountRange{8, 64}}),
         ordinary_modes},
        {"mixed-paired-64",
         generated({.family = Family::Mixed, .transfers = 120, .tiles = 64, .phases = 2, .paired_percent = 60}),
         paired_capture_modes},
        // Crowded phases of short payloads whose greedy schedule only
        // encodes when placed again with the validating offset search (and
        // whose recipes replay through the same retry).
        {"broadcast-short-16",
         generated({.family = Family::Broadcast, .transfers = 64, .tiles = 16, .seed = 4, .words = CountRange{2, 6}}),
         ordinary_modes},
        {"all-to-all-short-64",
         generated({.family = Family::AllToAll, .transfers = 256, .tiles = 64, .seed = 4, .words = CountRange{2, 6}}),
         ordinary_modes},
        {"halo-short-64",
         generated({.family = Family::Halo, .transfers = 256, .tiles = 64, .seed = 1, .words = CountRange{2, 64}}),
         ordinary_modes},
        {"pairs-short-16",
         generated({.family = Family::Pairs, .transfers = 64, .tiles = 16, .seed = 1, .words = CountRange{2, 6}}),
         ordinary_modes},
        {"mixed-short-32",
         generated({.family = Family::Mixed,
                    .transfers = 128,
                    .tiles = 32,
                    .seed = 6,
                    .words = CountRange{2, 6},
                    .paired_percent = 0}),
         every_mode},
        // Width selections that keep the ordinary transfers: the paired
        // schedule is longer, or as long.
        {"broadcast-8", generated({.family = Family::Broadcast, .transfers = 32, .tiles = 8, .seed = 1}),
         ordinary_modes},
        {"broadcast-8-tie", generated({.family = Family::Broadcast, .transfers = 32, .tiles = 8, .seed = 3}),
         ordinary_modes},
        // Forwarded payloads that the relocation moves into other memory
        // elements: phase 1's recipe no longer reproduces its rows, and the
        // cache falls back to a fresh selection.
        {"mixed-relocated-16",
         generated(
             {.family = Family::Mixed, .transfers = 64, .tiles = 16, .phases = 4, .seed = 1, .paired_percent = 0}),
         every_mode},
        // The bundled examples.
        {"examples-small", ExampleFile{"examples/small.json"}, paired_capture_modes},
        {"examples-mixed", ExampleFile{"examples/mixed.json"}, paired_capture_modes},
        {"examples-pairs", ExampleFile{"examples/pairs.json"}, ordinary_modes},
    };
}

// The command suite's snapshots (bench/command-suite), 1,000 to 100,000
// transfers, plus the examples.
std::vector<GoldenCase> bench_cases() {
    std::vector<GoldenCase> cases;
    const struct {
        std::string_view name;
        Family family;
        std::vector<std::uint32_t> sizes;
        const std::vector<Mode>* modes;
    } families[] = {
        {"all-to-all", Family::AllToAll, {1000, 10000, 100000}, &ordinary_modes},
        {"halo", Family::Halo, {1000, 10000, 100000}, &ordinary_modes},
        {"broadcast", Family::Broadcast, {1000, 10000, 30000}, &ordinary_modes},
        {"pairs", Family::Pairs, {1000, 10000, 30000}, &ordinary_modes},
        {"mixed", Family::Mixed, {1000, 10000, 100000}, &paired_capture_modes},
        {"scatter", Family::Scatter, {1000, 10000, 100000}, &ordinary_modes},
    };
    for (const auto& family : families) {
        for (const std::uint32_t size : family.sizes) {
            cases.push_back({fmt::format("{}-{}k", family.name, size / 1000),
                             generated({.family = family.family, .transfers = size}), *family.modes});
        }
    }
    // The hazard-heavy blend without paired transfers, through the cache too.
    for (const std::uint32_t size : {10000U, 100000U}) {
        cases.push_back({fmt::format("mixed-ordinary-{}k", size / 1000),
                         generated({.family = Family::Mixed, .transfers = size, .paired_percent = 0}), every_mode});
    }
    cases.push_back({"examples-small", ExampleFile{"examples/small.json"}, paired_capture_modes});
    cases.push_back({"examples-mixed", ExampleFile{"examples/mixed.json"}, paired_capture_modes});
    cases.push_back({"examples-pairs", ExampleFile{"examples/pairs.json"}, ordinary_modes});
    return cases;
}

}  // namespace

std::string mode_name(Mode mode) {
    switch (mode) {
    case Mode::Plain:
        return "plain";
    case Mode::FirstIterationOnly:
        return "first-iteration-only";
    case Mode::SelectWidths:
        return "select-widths";
    case Mode::ReplayCache:
        return "replay-cache";
    case Mode::RelocateBy:
        return fmt::format("relocate-by-{}", golden_relocation);
    }
    return "plain";
}

tl::expected<SuiteKind, std::string> parse_suite(std::string_view text) {
    if (text == "test") {
        return SuiteKind::Test;
    }
    if (text == "bench") {
        return SuiteKind::Bench;
    }
    return tl::make_unexpected(fmt::format("unknown suite '{}' (expected test or bench)", text));
}

std::string_view suite_name(SuiteKind suite) { return suite == SuiteKind::Test ? "test" : "bench"; }

std::vector<GoldenCase> golden_suite(SuiteKind suite) {
    return suite == SuiteKind::Test ? test_cases() : bench_cases();
}

tl::expected<std::vector<GoldenCase>, std::string> select_cases(std::vector<GoldenCase> cases,
                                                                std::span<const std::string> names) {
    if (names.empty()) {
        return cases;
    }
    for (const std::string& name : names) {
        if (std::none_of(cases.begin(), cases.end(), [&](const GoldenCase& c) { return c.name == name; })) {
            return tl::make_unexpected(fmt::format("unknown case '{}'", name));
        }
    }
    std::vector<GoldenCase> selected;
    for (GoldenCase& golden : cases) {
        if (std::find(names.begin(), names.end(), golden.name) != names.end()) {
            selected.push_back(std::move(golden));
        }
    }
    return selected;
}

}  // namespace vorn::golden
