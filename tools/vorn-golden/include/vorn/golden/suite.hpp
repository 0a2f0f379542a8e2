#pragma once
// The fixed suites of the golden results: which snapshots are scheduled, and
// in which of the command's modes.
//
// A case is either a generated snapshot (vorn-snapgen's options, generated in
// memory, so the suite needs no files beyond the bundled examples) or one of
// the bundled examples. Every case lists the modes it runs in; a mode that
// fails by design on a case (the width selection on a capture that already
// holds Paired64 transfers) stays in the list, since its error text is a
// result too.
//
// The `test` suite is small enough for every test run (all families at about
// 1,000 transfers, small shapes that reach every strategy, the examples);
// the `bench` suite adds the 10,000 to 100,000-transfer phases that
// `make bench` checks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "vorn/snapgen/options.hpp"

namespace vorn::golden {

// How the command schedules a phase, one mode per option.
enum class Mode : std::uint8_t {
    Plain,               // schedule_exchange_problem
    FirstIterationOnly,  // --first-iteration-only: the snapshot shortened first
    SelectWidths,        // --select-widths: a fresh width selection through the phase's cache
    ReplayCache,         // --select-widths --replay-cache: the cache warmed, then replayed
    RelocateBy,          // ... --relocate-by golden_relocation: warmed, relocated, replayed
};

// The --relocate-by offset of Mode::RelocateBy, as the command suite uses.
inline constexpr std::uint32_t golden_relocation = 4096;

// "plain", "first-iteration-only", "select-widths", "replay-cache",
// "relocate-by-4096".
std::string mode_name(Mode mode);

// A bundled snapshot file, relative to the source directory.
struct ExampleFile {
    std::string path;
};

struct GoldenCase {
    std::string name;  // unique within a suite, no spaces
    std::variant<snapgen::GeneratorOptions, ExampleFile> source;
    std::vector<Mode> modes;
};

enum class SuiteKind : std::uint8_t { Test, Bench };

// "test" or "bench".
tl::expected<SuiteKind, std::string> parse_suite(std::string_view text);
std::string_view suite_name(SuiteKind suite);

std::vector<GoldenCase> golden_suite(SuiteKind suite);

// The cases whose names are listed (all of them for an empty list), in suite
// order; an error naming the first listed name that is not in the suite.
tl::expected<std::vector<GoldenCase>, std::string> select_cases(std::vector<GoldenCase> cases,
                                                                std::span<const std::string> names);

}  // namespace vorn::golden
