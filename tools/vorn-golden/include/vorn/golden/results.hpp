#pragma once
// The golden lines of a case and their comparison with a stored file.
//
// Every phase of a case's snapshot is scheduled in each of the case's modes
// through exactly the calls the command's run loop makes for that mode, then
// validated independently, and described by one line:
//
//   case=NAME mode=MODE phase=ID transfers=... destinations=... horizon=...
//   initialHorizon=... lowerBound=... strategy=... improvements=...
//   rowWords=... maximumRowWords=... rowFingerprint=... activities=...
//   placements=... reused=... events=COUNT:FINGERPRINT invariants=PASS
//
// (one line in the file). `transfers` and `destinations` count the problem as
// it was scheduled (the width selection may pair destinations); `activities`
// is a SipHash-1-3 fingerprint of what the command's repeat check compares
// besides the rows: active tiles, receive bases, tile horizons and every
// activity; `placements` fingerprints how the kept schedule placed every
// transfer (each TransferPlacement, field by field); `events` counts and
// fingerprints every event logged (all targets, every level) while the phase
// was scheduled and validated, without timestamps and without the one field
// that measures time (elapsed_ms). A
// failing validation puts its error text after `invariants=`. A run that
// fails ends its line with `events=...` and `error=` and the error text; a
// failure before any phase (the snapshot itself) has `phase=-`.
//
// Computing the lines installs the process's logging subscriber (it captures
// the events); nothing else in the process may install one.
//
// Lines are keyed by their first three fields (case, mode, phase), so a
// comparison reports each differing, missing and unexpected line once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vorn/golden/suite.hpp"

namespace vorn::golden {

// The lines of one case in its modes' order, phases in snapshot order. An
// example that cannot be read gives an error (a usage problem, not a
// result); everything that goes wrong while scheduling is a line.
tl::expected<std::vector<std::string>, std::string> case_lines(const GoldenCase& golden,
                                                               const std::filesystem::path& source_dir);

// The first three fields of a line ("case=... mode=... phase=..."), or the
// whole line when it has fewer.
std::string_view line_key(std::string_view line);

// The lines of a golden file without its comments (lines starting with '#')
// and empty lines.
std::vector<std::string> result_lines(std::string_view text);

// The file's text: a comment header naming the suite, then every line.
std::string golden_text(SuiteKind suite, std::span<const std::string> lines);

struct LineDifference {
    std::string key;
    std::optional<std::string> expected;  // absent: an unexpected line
    std::optional<std::string> got;       // absent: a missing line
};

// Every key whose line differs, in the expected file's order, then the
// unexpected lines in the order they came. Only lines whose key belongs to
// one of `cases` are compared (all lines when `cases` is empty).
std::vector<LineDifference> compare_lines(std::span<const std::string> expected, std::span<const std::string> got,
                                          std::span<const std::string> cases = {});

// "differs KEY\n  expected: ...\n  got:      ...", "missing: LINE" or
// "unexpected: LINE".
std::string describe(const LineDifference& difference);

}  // namespace vorn::golden
