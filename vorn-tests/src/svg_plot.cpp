/*
 * Draws one exchange phase as a standalone SVG timeline, with cycles on the x axis and one row per
 * active tile, or per group of consecutive active tiles when there are too many to fit. plan_rows
 * decides which tiles get rows and how they are grouped. Picture then derives the tick step, the x
 * scale and the row height from the phase's horizon and lower bound. Picture::write emits the
 * title and legend, the axis, the busy bars, the critical chain and the horizon and bound lines,
 * in that order, so that later parts paint over earlier ones. All output goes through the shared
 * ReportStream buffer, which is flushed whenever it is full.
 */
#include "vorn/driver/svg_plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorn::driver {
namespace {

using codegen::ExchangeActivity;
using codegen::ExchangeActivityKind;

// The layout, in pixels.
constexpr double picture_width = 1200;
constexpr double left_margin = 112;  // row labels
constexpr double right_margin = 36;
constexpr double title_height = 124;  // title, figures, legend, grouping, line labels
constexpr double axis_height = 52;    // ticks, their labels and the axis title
// Leaves 1052 pixels of plot between the margins.
constexpr double plot_width = picture_width - left_margin - right_margin;
constexpr double tallest_row = 16;
constexpr double lowest_row = 5;
// The rows keep the tallest height until more than 40 of them share this space. Beyond that they
// shrink, but never below lowest_row.
constexpr double rows_height = 640;   // what the rows may take before they shrink
// With 5-pixel rows, only every second row gets a label.
constexpr double label_spacing = 10;  // the least height between two row labels

constexpr std::string_view send_colour = "#4e79a7";
constexpr std::string_view receive_colour = "#f28e2b";
constexpr std::string_view chain_colour = "#d62728";
constexpr std::string_view horizon_colour = "#222222";
constexpr std::string_view bound_colour = "#2e8b3e";

// A busy interval [start, stop) in cycles.
struct Busy {
    std::uint32_t start = 0;
    std::uint32_t stop = 0;
};

// How rows map to tiles: `per_row` consecutive active tiles per row.
struct RowPlan {
    std::vector<std::uint16_t> active;  // ascending
    // How many consecutive active tiles share one row; 1 means each active tile has a row of its
    // own.
    std::size_t per_row = 1;
    std::size_t rows = 0;
    // Sized to every tile of the phase, so it can be indexed by tile number; inactive tiles keep
    // row 0.
    std::vector<std::size_t> row_of_tile;  // per tile; meaningful for active tiles

    // Uses at(), so a tile number beyond the phase's activities throws instead of reading past the
    // table.
    std::size_t row(std::uint16_t tile) const { return row_of_tile.at(tile); }
};

// Counts a tile as active if it is flagged active or if it has any activity, so a tile with work
// but no flag still gets a row. Tiles are kept in ascending order. The per-row count is the
// smallest that keeps the rows within plot_max_rows.
RowPlan plan_rows(const codegen::PhysicalExchangePhase& phase) {
    RowPlan plan;
    const std::size_t tiles = phase.activities.size();
    plan.row_of_tile.assign(tiles, 0);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        // The active flags may be shorter than the activities, so tiles past their end count as
        // inactive.
        const bool active = tile < phase.active.size() && phase.active[tile];
        if (active || !phase.activities[tile].empty()) {
            plan.active.push_back(static_cast<std::uint16_t>(tile));
        }
    }
    // Rounds up. With 250 active tiles and a cap of 100 rows, this gives 3 tiles per row. The max
    // keeps it at 1 when no tile is active.
    plan.per_row = std::max<std::size_t>(1, (plan.active.size() + plot_max_rows - 1) / plot_max_rows);
    // Continuing the example, (250 + 2) / 3 = 84 rows, and the last row holds only one tile.
    plan.rows = (plan.active.size() + plan.per_row - 1) / plan.per_row;
    for (std::size_t i = 0; i < plan.active.size(); ++i) {
        plan.row_of_tile[plan.active[i]] = i / plan.per_row;
    }
    return plan;
}

// 1, 2 or 5 times a power of ten, the smallest such step that gives at most
// `most` intervals up to `span`.
std::uint64_t tick_step(std::uint64_t span, std::uint64_t most) {
    // Tries 1, 2, 5, 10, 20, 50, and so on. For a span of 4300 and at most 10 intervals, it goes
    // through 1 to 200 and returns 500, since 4300 / 500 = 8.
    for (std::uint64_t power = 1;; power *= 10) {
        for (const std::uint64_t factor : {1, 2, 5}) {
            const std::uint64_t step = factor * power;
            // This is integer division, so a span of 4300 with step 500 counts as 8 intervals. The
            // tick loop in write_axis still draws up to x_max_.
            if (span / step <= most) {
                return step;
            }
        }
    }
}

// Merges intervals that overlap, touch or lie closer than `gap` cycles.
std::vector<Busy> merged(std::vector<Busy> busy, double gap) {
    // Sorting by start lets one pass merge everything. With a gap of 3, [0,10) and [12,20) become
    // [0,20), because 12 ≤ 10 + 3.
    std::sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) { return a.start < b.start; });
    std::vector<Busy> result;
    for (const Busy& interval : busy) {
        if (!result.empty() && static_cast<double>(interval.start) <= static_cast<double>(result.back().stop) + gap) {
            // The max keeps the longer stop when an earlier interval already covers the new one.
            result.back().stop = std::max(result.back().stop, interval.stop);
        } else {
            result.push_back(interval);
        }
    }
    return result;
}

// Where an activity's bar ends: its completion (for a partner's loan, the
// end of the send that borrowed its transmitter).
std::uint32_t bar_stop(const ExchangeActivity& activity) { return std::max(activity.start, activity.completion); }

// Holds references to the report stream and the viewed phase, so it must not outlive either.
// write_phase_plot builds it and uses it within one call.
class Picture {
public:
    Picture(ReportStream& out, const ViewedPhase& viewed)
        : out_(out), viewed_(viewed), phase_(viewed.phase), plan_(plan_rows(viewed.phase)) {
        // The scale covers both the horizon and the lower bound, whichever is later. The floor of
        // 1 keeps the step and scale above zero for an empty phase.
        const std::uint64_t latest =
            std::max<std::uint64_t>({phase_.horizon_cycles, phase_.endpoint_lower_bound_cycles, std::uint64_t{1}});
        step_ = tick_step(latest, 10);
        // Adds 2% slack on the right, so a line at the latest cycle stays inside the plot. For a
        // latest cycle of 1000 the plot spans 1020 cycles.
        x_max_ = static_cast<double>(latest) * 1.02;
        // For example, 10 rows give floor(640/10) = 64, clamped to 16. 200 rows give 3, raised to
        // 5. With no rows the height stays at 16.
        row_height_ = plan_.rows == 0 ? tallest_row
                                      : std::clamp(std::floor(rows_height / static_cast<double>(plan_.rows)),
                                                   lowest_row, tallest_row);
        // The floor of two tall rows keeps a visible plot area, and room for the chain and bound
        // lines, when there are no rows.
        plot_height_ = std::max(row_height_ * static_cast<double>(plan_.rows), 2 * tallest_row);
    }

    // The order matters because SVG paints later elements on top. Grid lines go under the bars,
    // the chain outlines go over them, and the horizon and bound lines go over everything.
    void write() {
        const double height = title_height + plot_height_ + axis_height;
        text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{:.0f}" height="{:.0f}" viewBox="0 0 {:.0f} {:.0f}" )"
               R"(font-family="sans-serif" font-size="12">)"
               "\n",
               picture_width, height, picture_width, height);
        format(
            "<style>.send{{fill:{}}} .receive{{fill:{}}} .critical{{fill:none;stroke:{};stroke-width:1.5}}"
            " .grid{{stroke:#dddddd;stroke-width:1}} .label{{fill:#333333}}</style>\n",
            send_colour, receive_colour, chain_colour);
        format(R"(<rect x="0" y="0" width="{:.0f}" height="{:.0f}" fill="#ffffff"/>)"
               "\n",
               picture_width, height);
        write_title();
        write_axis();
        write_rows();
        write_chain();
        write_lines();
        text("</svg>\n");
    }

private:
    template <typename... Args>
    void format(fmt::format_string<Args...> pattern, Args&&... args) {
        // Formats straight into the stream's buffer and flushes it when full, so no full picture
        // is held in memory.
        fmt::format_to(std::back_inserter(out_.buffer()), pattern, std::forward<Args>(args)...);
        out_.flush_if_full();
    }
    void text(std::string_view piece) { out_.write(piece); }

    // The space above a row's send lane and below its receive lane, which
    // keeps one tile's receive bars apart from the next tile's send bars.
    double row_gap() const { return std::max(0.5, row_height_ * 0.1); }
    // Maps a cycle linearly onto the plot. With x_max_ 1020, cycle 1000 lands at 112 + 1000 × 1052
    // / 1020 ≈ 1143.4.
    double x(double cycle) const { return left_margin + cycle * plot_width / x_max_; }
    double row_top(std::size_t row) const { return title_height + static_cast<double>(row) * row_height_; }
    // The middle of a tile's lane for a kind of activity.
    double lane_middle(std::uint16_t tile, ExchangeActivityKind kind) const {
        const double top = row_top(plan_.row(tile));
        // Sends sit in the upper half of a row and receives in the lower half, matching the bars
        // drawn by write_rows.
        return kind == ExchangeActivityKind::Receive ? top + row_height_ * 0.75 : top + row_height_ * 0.25;
    }

    void write_title() {
        const codegen::ExchangeScheduleProblem& problem = viewed_.problem;
        // Counts every destination of every transfer, so a transfer with three destinations adds
        // three.
        std::uint64_t destinations = 0;
        for (const auto& transfer : problem.transfers) {
            destinations += transfer.destinations.size();
        }
        format(R"(<text x="{:.0f}" y="24" font-size="16" font-weight="bold">phase {}: {} transfers, {} destinations, )"
               R"(horizon {} cycles, endpoint lower bound {} cycles</text>)"
               "\n",
               left_margin, phase_.phase, problem.transfers.size(), destinations, phase_.horizon_cycles,
               phase_.endpoint_lower_bound_cycles);
        // The breakdown comes from the explanation, but the total printed at the end is the phase
        // horizon.
        const ChainTotals totals = viewed_.explanation.totals();
        format(R"(<text x="{:.0f}" y="44" class="label">{} active tiles, strategy {}; critical chain: {} steps, )"
               R"({} transfer cycles + {} waiting ({} latency, {} alignment, {} hazard shift) = {} cycles</text>)"
               "\n",
               left_margin, plan_.active.size(), phase_.strategy, totals.steps, totals.transfer_cycles,
               totals.wait_cycles, totals.latency_cycles, totals.alignment_cycles, totals.hazard_shift_cycles,
               phase_.horizon_cycles);
        // The legend.
        double at = left_margin;
        const auto swatch = [&](std::string_view fill, std::string_view label) {
            format(R"(<rect x="{:.1f}" y="56" width="14" height="10" fill="{}"/>)"
                   R"(<text x="{:.1f}" y="65" class="label">{}</text>)"
                   "\n",
                   at, fill, at + 19, label);
            // Advances the legend by an estimated 6.6 pixels per label character, plus the swatch
            // and padding.
            at += 26 + 6.6 * static_cast<double>(label.size());
        };
        const auto stroke = [&](std::string_view colour, std::string_view dash, std::string_view label) {
            format(R"(<line x1="{:.1f}" y1="61" x2="{:.1f}" y2="61" stroke="{}" stroke-width="2" {}/>)"
                   R"(<text x="{:.1f}" y="65" class="label">{}</text>)"
                   "\n",
                   at, at + 16, colour, dash, at + 21, label);
            at += 28 + 6.6 * static_cast<double>(label.size());
        };
        swatch(send_colour, "sending (or transmitter lent to a paired send)");
        swatch(receive_colour, "receiving");
        stroke(chain_colour, "", "critical chain");
        stroke(horizon_colour, "", "horizon");
        stroke(bound_colour, R"(stroke-dasharray="6 3")", "endpoint lower bound");
        // The grouping note is printed only when rows are shared. The empty-phase note is printed
        // only when no tile is active at all.
        if (plan_.per_row > 1) {
            format(R"(<text x="{:.0f}" y="84" class="label">{} active tiles in {} rows: each row groups {} )"
                   R"(consecutive active tiles (the last row may hold fewer) and shows when any of them is busy)"
                   R"(</text>)"
                   "\n",
                   left_margin, plan_.active.size(), plan_.rows, plan_.per_row);
        } else if (plan_.active.empty()) {
            format(R"(<text x="{:.0f}" y="84" class="label">no tile takes part in this phase</text>)"
                   "\n",
                   left_margin);
        }
    }

    void write_axis() {
        const double bottom = title_height + plot_height_;
        text("<g class=\"axis\">\n");
        // Ticks run from 0 through the last multiple of step_ that is not beyond x_max_. Each tick
        // gets a grid line across the plot, a short mark below it and a cycle label.
        for (std::uint64_t tick = 0; static_cast<double>(tick) <= x_max_; tick += step_) {
            const double at = x(static_cast<double>(tick));
            format(R"(<line class="grid" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)"
                   R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="#333333"/>)"
                   R"(<text x="{:.1f}" y="{:.1f}" text-anchor="middle" class="label">{}</text>)"
                   "\n",
                   at, title_height, at, bottom, at, bottom, at, bottom + 5, at, bottom + 18, tick);
        }
        format(R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="#333333"/>)"
               R"(<text x="{:.1f}" y="{:.1f}" text-anchor="middle" class="label">cycles from the phase start</text>)"
               "\n</g>\n",
               left_margin, bottom, left_margin + plot_width, bottom, left_margin + plot_width / 2, bottom + 40);
    }

    void write_rows() {
        // Per row and lane, the busy intervals, merged below a pixel.
        std::vector<std::vector<Busy>> sends(plan_.rows);
        // Activities of all tiles in a row go into that row's two lanes, so a grouped row shows
        // when any of its tiles is busy.
        std::vector<std::vector<Busy>> receives(plan_.rows);
        for (const std::uint16_t tile : plan_.active) {
            for (const ExchangeActivity& activity : phase_.activities[tile]) {
                // Every kind other than Receive, including a transmitter lent to a paired send, is
                // drawn in the send lane.
                auto& lane = activity.kind == ExchangeActivityKind::Receive ? receives : sends;
                lane[plan_.row(tile)].push_back(Busy{activity.start, bar_stop(activity)});
            }
        }
        // The number of cycles one pixel spans. Merging with this gap joins bars that would be
        // drawn less than a pixel apart.
        const double pixel = x_max_ / plot_width;
        const double half = row_height_ / 2;
        text("<g class=\"labels\">\n");
        // Ceiling of label_spacing over the row height. At 16-pixel rows every row is labelled; at
        // 5-pixel rows every second one is.
        const auto label_every = static_cast<std::size_t>(std::ceil(label_spacing / row_height_));
        for (std::size_t row = 0; row < plan_.rows; row += label_every) {
            const std::uint16_t first = plan_.active[row * plan_.per_row];
            // The min caps the last row at the last active tile, since it may hold fewer than
            // per_row.
            const std::uint16_t last = plan_.active[std::min(plan_.active.size(), (row + 1) * plan_.per_row) - 1];
            // Adds 4 pixels so that the 12-pixel text sits roughly centred on the row rather than
            // hanging from its middle.
            const double middle = row_top(row) + row_height_ / 2 + 4;
            if (first == last) {
                format(R"(<text x="{:.0f}" y="{:.1f}" text-anchor="end" class="label">tile {}</text>)"
                       "\n",
                       left_margin - 6, middle, first);
            } else {
                format(R"(<text x="{:.0f}" y="{:.1f}" text-anchor="end" class="label">tiles {}–{}</text>)"
                       "\n",
                       left_margin - 6, middle, first, last);
            }
        }
        text("</g>\n");
        for (std::size_t row = 0; row < plan_.rows; ++row) {
            const std::uint16_t first = plan_.active[row * plan_.per_row];
            format(R"(<g class="row" data-first-tile="{}">)", first);
            // Shades every odd row, so neighbouring rows stay apart when they are thin.
            if (row % 2 == 1) {
                format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="#f4f4f4"/>)", left_margin,
                       row_top(row), plot_width, row_height_);
            }
            // Each row's lanes are used only once, so they are moved into merged rather than
            // copied.
            for (const Busy& busy : merged(std::move(sends[row]), pixel)) {
                // Send bars run from the row gap down to the middle of the row. Receive bars run
                // from the middle down to one gap above the next row, so two tiles' bars never
                // touch.
                bar("send", busy, row_top(row) + row_gap(), half - row_gap());
            }
            for (const Busy& busy : merged(std::move(receives[row]), pixel)) {
                bar("receive", busy, row_top(row) + half, half - row_gap());
            }
            text("</g>\n");
        }
    }

    void bar(std::string_view kind, const Busy& busy, double top, double height) {
        const double left = x(busy.start);
        // A width of at least 0.6 pixels keeps zero-length and very short activities visible.
        const double width = std::max(x(busy.stop) - left, 0.6);
        format(R"(<rect class="{}" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)", kind, left, top, width,
               height);
    }

    // The chain over the bars: its activities outlined, and a line that
    // waits on a tile from the completion a step names to its start, then
    // follows the step's transfer to where the next step waits.
    void write_chain() {
        const PhaseExplanation& explanation = viewed_.explanation;
        // With no chain steps, nothing is drawn, not even the critical outlines.
        if (explanation.chain.empty()) {
            return;
        }
        text("<g class=\"chain\">\n");
        const double half = row_height_ / 2;
        // Outlines every activity on the key's tile whose transfer and kind match the key, over
        // the bar drawn for it in the matching lane.
        for (const ActivityKey& key : explanation.critical) {
            for (const ExchangeActivity& activity : phase_.activities.at(key.tile)) {
                if (activity.transfer != key.transfer || activity.kind != key.kind) {
                    continue;
                }
                const double top =
                    row_top(plan_.row(key.tile)) + (key.kind == ExchangeActivityKind::Receive ? half : row_gap());
                const double left = x(activity.start);
                format(R"(<rect class="critical" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)"
                       "\n",
                       left, top, std::max(x(bar_stop(activity)) - left, 1.0), half - row_gap());
            }
        }
        std::string points;
        const auto point = [&](double cycle, double y) {
            fmt::format_to(std::back_inserter(points), "{}{:.1f},{:.1f}", points.empty() ? "" : " ", x(cycle), y);
        };
        // Each step adds a flat segment, from the cycle it waits after to its start, in its tile's
        // lane. The polyline then slants to where the next step's wait begins.
        for (const ChainStep& step : explanation.chain) {
            const double y = lane_middle(step.tile, step.activity);
            point(step.after_cycle, y);
            point(step.start, y);
        }
        // When a final activity is named, the line runs on to the horizon in that activity's lane.
        if (explanation.final_activity) {
            point(explanation.horizon_cycles,
                  lane_middle(explanation.final_activity->tile, explanation.final_activity->kind));
        }
        format(R"(<polyline points="{}" fill="none" stroke="{}" stroke-width="1.5" stroke-linejoin="round"/>)"
               "\n",
               points, chain_colour);
        // A dot marks where each step starts after its wait.
        for (const ChainStep& step : explanation.chain) {
            format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="2.5" fill="{}"/>)"
                   "\n",
                   x(step.start), lane_middle(step.tile, step.activity), chain_colour);
        }
        text("</g>\n");
    }

    void write_lines() {
        const double top = title_height - 8;
        const double bottom = title_height + plot_height_;
        // A label runs to the left of its line in the right quarter of the
        // plot, so that it stays on the picture.
        const auto label = [&](double at, double y, std::string_view colour, std::string_view weight,
                               std::string_view what, std::uint32_t cycles) {
            // Lines in the right quarter of the plot get their label on the left side, so the text
            // does not run off the picture.
            const bool leftwards = at > left_margin + plot_width * 0.75;
            format(R"(<text x="{:.1f}" y="{:.1f}" text-anchor="{}" fill="{}" font-weight="{}">{} {}</text>)"
                   "\n",
                   leftwards ? at - 3 : at + 3, y, leftwards ? "end" : "start", colour, weight, what, cycles);
        };
        const double horizon = x(phase_.horizon_cycles);
        const double bound = x(phase_.endpoint_lower_bound_cycles);
        format(R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="{}" stroke-width="2"/>)"
               "\n",
               horizon, top, horizon, bottom, horizon_colour);
        label(horizon, top - 4, horizon_colour, "bold", "horizon", phase_.horizon_cycles);
        // The bound line starts 14 pixels above the horizon line, and its label sits 13 pixels
        // above the horizon's, so the two labels stay apart when the cycles are close.
        format(R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="{}" stroke-width="2" )"
               R"(stroke-dasharray="6 3"/>)"
               "\n",
               bound, top - 14, bound, bottom, bound_colour);
        label(bound, top - 17, bound_colour, "normal", "lower bound", phase_.endpoint_lower_bound_cycles);
    }

    ReportStream& out_;
    const ViewedPhase& viewed_;
    const codegen::PhysicalExchangePhase& phase_;
    RowPlan plan_;
    std::uint64_t step_ = 1;
    double x_max_ = 1;
    double row_height_ = tallest_row;
    double plot_height_ = 0;
};

}  // namespace

// Names the file by the phase id, for example phase-7.svg for phase 7.
std::string plot_file_name(codegen::ExchangePhaseId phase) { return fmt::format("phase-{}.svg", phase); }

void write_phase_plot(ReportStream& out, const ViewedPhase& viewed) { Picture(out, viewed).write(); }

}  // namespace vorn::driver
