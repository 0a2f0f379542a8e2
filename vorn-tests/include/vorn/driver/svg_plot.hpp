#pragma once
// The picture of a scheduled phase (--plot DIR): one SVG document per phase,
// DIR/phase-{id}.svg, that any browser opens.
//
// Active tiles are rows, in tile order; cycles from the phase start run
// along the x axis, with ticks. Each row has two lanes: the time the tile
// sends (its own sends and the paired sends that borrow its transmitter) on
// top, the time it receives below, in two colours. Busy intervals of a lane
// are merged where they touch or lie less than a pixel apart, so the file
// grows with the picture's size rather than with the transfers. When there
// are more active tiles than rows fit on the picture, each row stands for a
// group of consecutive active tiles and shows when any of them is busy; the
// picture says so above the rows. The critical chain is drawn over the bars
// (its activities outlined and one line from the phase start to the
// horizon), with the horizon and the endpoint lower bound as vertical lines,
// a legend, and a title with the phase's figures.
//
// Every row's bars are one group <g class="row">, so a reader (or a test)
// finds one group per row.

#include <string>

#include "vorn/driver/report_file.hpp"
#include "vorn/driver/viewed_phase.hpp"

namespace vorn::driver {

// The most rows a picture shows; more active tiles are grouped.
inline constexpr std::size_t plot_max_rows = 96;

// "phase-{id}.svg"
std::string plot_file_name(codegen::ExchangePhaseId phase);

// Writes the whole document for the phase.
void write_phase_plot(ReportStream& out, const ViewedPhase& viewed);

}  // namespace vorn::driver
