/*
 * Renders a Comparison as plain text for the terminal: two lines naming the inputs, an aligned
 * table with one row per phase found on both sides, lists of phase ids found on one side only, and
 * a summary. render_table turns each PhaseComparison into eleven cell strings and sizes every
 * column to its widest cell or header. It then picks the gutter and derives each column's start,
 * so the group labels of the first header line can be centred over their columns. join_cells lays
 * out headers and rows with the same widths, which keeps them in line. render_text wraps the table
 * with the input lines, a legend for each verdict method that occurs, the regression lines and the
 * result count.
 */
#include "vorn/compare/text_output.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorn/runtime/utf8.hpp"

namespace vorn::compare {
namespace {

// Right-aligned columns pad on the left and left-aligned ones pad on the right; join_cells chooses
// between them for each column.
enum class Align : std::uint8_t { Left, Right };

struct Column {
    std::string_view header;
    Align align;
};

constexpr std::size_t column_count = 11;
// The order here fixes the index of every cell in Cells, and horizon_group and median_group refer
// to these indices, so inserting a column means moving them as well.
constexpr std::array<Column, column_count> columns = {{
    {"phase", Align::Right},
    {"transfers", Align::Right},
    {"before", Align::Right},  // kept horizon
    {"after", Align::Right},
    {"diff", Align::Right},
    {"gap", Align::Right},
    {"programs", Align::Left},
    {"before", Align::Right},  // median
    {"after", Align::Right},
    {"ratio", Align::Right},
    {"verdict", Align::Left},
}};

// Column ranges under a label on the first header line.
struct Group {
    std::size_t first;
    std::size_t last;
};
// Both ranges are inclusive: columns 2 to 4 are before, after and diff of the kept horizon, and
// columns 7 to 8 are the two medians.
constexpr Group horizon_group{2, 4};
constexpr Group median_group{7, 8};

using Cells = std::array<std::string, column_count>;

// Three decimals, as the command prints milliseconds; past what a run can
// take (hours), three significant decimals with an exponent keep the cell
// narrow.
std::string decimal_text(double value) {
    return std::fabs(value) < 1e7 ? fmt::format("{:.3f}", value) : fmt::format("{:.3e}", value);
}

// Four decimals give e.g. p=0.0079 for 2 / 252; values below 0.0001 would print as zeros, so they
// get a bound instead.
std::string p_value_text(double p) { return p < 0.0001 ? "p<0.0001" : fmt::format("p={:.4f}", p); }

// Rows with a U test show its p-value before the verdict, e.g. "U p=0.0079 slower"; the others
// name the range method, e.g. "range disjoint".
std::string verdict_cell(const PhaseComparison& row) {
    if (row.u_test) {
        return fmt::format("U {} {}", p_value_text(row.u_test->p_value), verdict_name(row.verdict));
    }
    return fmt::format("range {}", verdict_name(row.verdict));
}

Cells row_cells(const PhaseComparison& row) {
    // The transfer count shows once when both sides agree and as "baseline->contender" otherwise,
    // e.g. "5->6".
    const auto transfers = row.baseline.transfers == row.contender.transfers
                               ? fmt::format("{}", row.contender.transfers)
                               : fmt::format("{}->{}", row.baseline.transfers, row.contender.transfers);
    // The "+" flag signs the difference, so 220 to 224 prints "+4" and 224 to 220 prints "-4". The
    // gap column shows only the contender's value, and a missing ratio prints "-".
    return {
        fmt::format("{}", row.phase),
        transfers,
        fmt::format("{}", row.baseline.horizon_cycles),
        fmt::format("{}", row.contender.horizon_cycles),
        fmt::format("{:+}", row.horizon_difference()),
        fmt::format("{}", row.contender.lower_bound_gap_cycles),
        row.programs_changed() ? "changed" : "same",
        decimal_text(row.baseline_time.median_ms),
        decimal_text(row.contender_time.median_ms),
        row.ratio ? decimal_text(*row.ratio) : "-",
        verdict_cell(row),
    };
}

std::string join_cells(const Cells& cells, const std::array<std::size_t, column_count>& widths, std::size_t gutter) {
    std::string line;
    for (std::size_t i = 0; i < column_count; ++i) {
        if (i != 0) {
            line.append(gutter, ' ');
        }
        // This cannot underflow, because render_table makes every width the maximum of its header
        // and all of its cells.
        const std::size_t pad = widths[i] - cells[i].size();
        if (columns[i].align == Align::Right) {
            line.append(pad, ' ');
            line += cells[i];
        } else {
            line += cells[i];
            line.append(pad, ' ');
        }
    }
    // Trailing padding from a left-aligned last column is dropped; a line of spaces only is erased
    // entirely, since find_last_not_of returns npos and npos + 1 wraps to 0.
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    return line;
}

// Writes `label` centred over the columns of `group`, never left of `from`;
// returns the column after it.
std::size_t place_label(std::string& line, std::string_view label, Group group,
                        const std::array<std::size_t, column_count>& starts,
                        const std::array<std::size_t, column_count>& widths, std::size_t from) {
    // The span runs from the start of the first column to the end of the last, with the gutters
    // between them included.
    const std::size_t begin = starts[group.first];
    const std::size_t end = starts[group.last] + widths[group.last];
    std::size_t at = begin;
    // A shorter label starts half the slack to the right; a longer one starts half its excess to
    // the left, and min keeps `at` from going below column 0. For example, a 21-character label
    // over a 17-wide span starts 2 to the left.
    if (end - begin > label.size()) {
        at += (end - begin - label.size()) / 2;
    } else {
        at -= std::min(at, (label.size() - (end - begin)) / 2);
    }
    // Keeps the second label from running over the first when centring would make them overlap.
    at = std::max(at, from);
    if (line.size() < at) {
        line.append(at - line.size(), ' ');
    }
    line += label;
    // Returning one past the end leaves at least one space before a following label.
    return line.size() + 1;
}

// "{prefix}: 3 7 12", wrapped before table_width_limit with the ids
// continued under an indent.
std::string id_list(std::string_view prefix, const std::vector<std::uint32_t>& ids) {
    std::string text = fmt::format("{}:", prefix);
    std::size_t line_start = 0;
    for (const std::uint32_t id : ids) {
        const std::string item = fmt::format(" {}", id);
        // The current line is measured from line_start, so the two-space indent of a continuation
        // line counts toward the limit.
        if (text.size() - line_start + item.size() > table_width_limit) {
            text += '\n';
            line_start = text.size();
            text += "  ";
        }
        text += item;
    }
    text += '\n';
    return text;
}

std::string side_line(std::string_view label, const RunSide& side) {
    // A plural "s" is added unless the count is exactly one, e.g. "(2 files, 3 phases)"; the path
    // passes through lossy_utf8 before printing.
    return fmt::format("{}{} ({} file{}, {} phase{})\n", label, runtime::lossy_utf8(side.path), side.files.size(),
                       side.files.size() == 1 ? "" : "s", side.phases.size(), side.phases.size() == 1 ? "" : "s");
}

}  // namespace

std::string render_table(const Comparison& comparison) {
    // With no shared phase there is neither a table nor a group line, only this sentence.
    if (comparison.phases.empty()) {
        return "no phase found on both sides\n";
    }
    std::vector<Cells> rows;
    rows.reserve(comparison.phases.size());
    for (const auto& phase : comparison.phases) {
        rows.push_back(row_cells(phase));
    }
    std::array<std::size_t, column_count> widths{};
    for (std::size_t i = 0; i < column_count; ++i) {
        // Each width starts at its header length, so a column with short values still fits its
        // header.
        widths[i] = columns[i].header.size();
        for (const Cells& cells : rows) {
            widths[i] = std::max(widths[i], cells[i].size());
        }
    }
    std::size_t total = 0;
    for (const std::size_t width : widths) {
        total += width;
    }
    // Two spaces go between columns when the whole table then fits table_width_limit, otherwise
    // one. For example, widths totalling 90 plus 10 gutters of 2 need 110, so a limit of 100 would
    // give gutter 1.
    const std::size_t gutter = total + 2 * (column_count - 1) <= table_width_limit ? 2 : 1;
    std::array<std::size_t, column_count> starts{};
    // starts[0] stays 0, and each later start adds the previous width and one gutter, matching how
    // join_cells spaces the cells.
    for (std::size_t i = 1; i < column_count; ++i) {
        starts[i] = starts[i - 1] + widths[i - 1] + gutter;
    }

    std::string groups;
    // The median label may start no earlier than one space after the end of the horizon label.
    const std::size_t next = place_label(groups, "kept horizon (cycles)", horizon_group, starts, widths, 0);
    place_label(groups, fmt::format("{} median (ms)", time_key(comparison.options.time)), median_group, starts, widths,
                next);
    // The group line is built separately and is not right-trimmed; it sits above the column
    // headers.
    std::string text = groups + '\n';
    Cells headers;
    for (std::size_t i = 0; i < column_count; ++i) {
        headers[i] = columns[i].header;
    }
    text += join_cells(headers, widths, gutter);
    for (const Cells& cells : rows) {
        text += join_cells(cells, widths, gutter);
    }
    return text;
}

std::string render_text(const Comparison& comparison, const RunSide& baseline, const RunSide& contender) {
    // The order is the two input lines, a blank line, then the table.
    std::string text = side_line("baseline:  ", baseline) + side_line("contender: ", contender) + '\n';
    text += render_table(comparison);
    if (!comparison.baseline_only.empty()) {
        text += id_list("only in the baseline (missing from the contender)", comparison.baseline_only);
    }
    if (!comparison.contender_only.empty()) {
        text += id_list("only in the contender", comparison.contender_only);
    }
    const auto time = time_key(comparison.options.time);
    if (comparison.geometric_mean_ratio) {
        text += fmt::format("geometric mean of the {} median ratios: {:.3f} over {} phase{}\n", time,
                            *comparison.geometric_mean_ratio, comparison.geometric_mean_phases,
                            comparison.geometric_mean_phases == 1 ? "" : "s");
    }
    // Both flags can be true when some phases had enough runs for the test and others did not, and
    // then both legend lines appear.
    const bool u_tests = std::any_of(comparison.phases.begin(), comparison.phases.end(),
                                     [](const PhaseComparison& row) { return row.u_test.has_value(); });
    const bool ranges = std::any_of(comparison.phases.begin(), comparison.phases.end(),
                                    [](const PhaseComparison& row) { return !row.u_test.has_value(); });
    if (u_tests) {
        text += fmt::format("U: two-sided Mann-Whitney U test of the {} runs, significant when p < {}\n", time,
                            comparison.options.alpha);
    }
    if (ranges) {
        text += fmt::format(
            "range: under {} runs a side: no test, only whether the min..max ranges overlap; never significant\n",
            min_u_test_runs);
    }
    for (const auto& regression : comparison.regressions) {
        text += fmt::format("regression: {}\n", regression.message);
    }
    const std::size_t count = comparison.regressions.size();
    text += count == 0 ? std::string("result: no regression\n")
                       : fmt::format("result: {} regression{}\n", count, count == 1 ? "" : "s");
    return text;
}

}  // namespace vorn::compare
