#pragma once
// What the tool prints on standard output: the two inputs, the table of the
// phases found on both sides, then the summary lines.
//
//   baseline:  runs/before.json (1 file, 3 phases)
//   contender: runs/after (2 files, 3 phases)
//
//                    kept horizon (cycles)          cpu_time median (ms)
//   phase  transfers  before  after  diff   gap  programs  before  after  ratio  verdict
//       0          5     196    196    +0   160  same       0.045  0.049  1.089  U p=0.3095 noise
//
// Columns are as wide as their widest cell; the gutters shrink from two
// spaces to one when the table would pass table_width_limit columns, which
// it then only does for values far beyond a real run (horizons of nine
// digits, medians of a thousand seconds). The summary lines follow: the
// phases found on one side only, the geometric mean of the median ratios,
// a legend of the verdicts shown, one "regression: " line per regression
// and a last "result: " line.

#include <cstddef>
#include <string>

#include "vorn/compare/comparison.hpp"
#include "vorn/compare/run_report.hpp"

namespace vorn::compare {

inline constexpr std::size_t table_width_limit = 100;

// The table alone: two header lines and a line per phase; "no phase found
// on both sides\n" when there is none. Every line ends with a line feed.
std::string render_table(const Comparison& comparison);

// Everything for standard output, the table included.
std::string render_text(const Comparison& comparison, const RunSide& baseline, const RunSide& contender);

}  // namespace vorn::compare
