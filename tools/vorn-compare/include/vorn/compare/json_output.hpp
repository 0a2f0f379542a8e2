#pragma once
// The comparison as one JSON document, for `--json OUT`: the options, both
// inputs, a row per phase found on both sides with every figure of the
// table (and the samples' minimum and maximum, the U statistic and the
// method of the test), the phases found on one side only, the geometric
// mean, the regressions and the exit status. A number that is not finite
// (a ratio against a median of 0) is written as null. Each phase row and
// each regression is on a line of its own, so the file reads and diffs line
// by line.
//
// The file is written whole or not at all: the text goes to a temporary
// file beside OUT (".{name}.{pid}.tmp", hidden from a *.json glob), which
// is flushed to disk and renamed over OUT.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vorn/compare/comparison.hpp"
#include "vorn/compare/error.hpp"
#include "vorn/compare/run_report.hpp"

namespace vorn::compare {

inline constexpr std::string_view tool_name = "vorn-compare";
inline constexpr std::string_view tool_version = "0.1.0";

std::string comparison_json(const Comparison& comparison, const RunSide& baseline, const RunSide& contender);

// The error names the file and the system's reason.
tl::expected<void, Error> write_file_atomically(const std::string& path, std::string_view text);

}  // namespace vorn::compare
