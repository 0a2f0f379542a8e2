/*
 * Holds a run's optional schedule views and writes them: the explanation of each viewed phase, one
 * trace file covering all phases, and one picture file per selected phase in a plot directory.
 * prepare checks the arguments and keeps the trace target and plot directory. prepare_pictures
 * then makes one picture file per selected phase, and begin opens the trace stream. draw adds each
 * viewed phase to the trace and writes its picture, and finish closes the trace. draw and finish
 * do nothing for a view that was not set up, so callers can make every call whatever options were
 * given.
 */
#include "vorn/driver/schedule_views.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vorn/driver/svg_plot.hpp"

namespace vorn::driver {
namespace {

constexpr std::string_view same_as_report_text = "it is also the --json report";

// Whether two targets name one file (neither needs to exist yet).
bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    const auto first = std::filesystem::weakly_canonical(a, error);
    if (error) {
        return a == b;
    }
    const auto second = std::filesystem::weakly_canonical(b, error);
    return error ? a == b : first == second;
}

}  // namespace

tl::expected<ScheduleViews, Failure> ScheduleViews::prepare(const Arguments& arguments, const ReportFile* report) {
    ScheduleViews views;
    views.explain_ = arguments.explain;
    views.snapshot_ = arguments.snapshot;
    if (arguments.trace) {
        auto file = ReportFile::prepare(*arguments.trace, arguments.snapshot);
        if (!file) {
            return tl::make_unexpected(std::move(file.error()));
        }
        // A trace naming the report's own file is refused before the trace target is kept, with
        // the trace's shown name as context.
        if (report != nullptr && same_file(file->target(), report->target())) {
            return tl::make_unexpected(
                Failure(std::string(same_as_report_text)).context(fmt::format("create {}", file->shown())));
        }
        views.trace_file_.emplace(std::move(*file));
    }
    if (arguments.plot) {
        if (auto made = prepare_directory(*arguments.plot); !made) {
            return tl::make_unexpected(std::move(made.error()));
        }
        views.plot_ = arguments.plot;
    }
    return views;
}

tl::expected<void, Failure> ScheduleViews::prepare_pictures(const codegen::ExchangeScheduleSnapshot& snapshot,
                                                            std::span<const std::size_t> selected) {
    if (!plot_) {
        return {};
    }
    for (const std::size_t index : selected) {
        const codegen::ExchangePhaseId phase = snapshot.phases[index].phase;
        // Each picture's path is the plot directory plus a name made from the phase ID, so
        // pictures_ holds one file per selected phase.
        auto file = ReportFile::prepare(*plot_ + "/" + plot_file_name(phase), snapshot_);
        if (!file) {
            return tl::make_unexpected(std::move(file.error()));
        }
        pictures_.emplace(phase, std::move(*file));
    }
    return {};
}

tl::expected<void, Failure> ScheduleViews::begin(const TraceContext& context) {
    if (!trace_file_) {
        return {};
    }
    auto stream = trace_file_->open_stream();
    if (!stream) {
        return tl::make_unexpected(std::move(stream.error()));
    }
    trace_.emplace(std::move(*stream), context);
    return {};
}

tl::expected<PhaseExplanation, Failure> ScheduleViews::explain(std::uint16_t tile_count,
                                                               const codegen::ExchangeScheduleProblem& scheduled,
                                                               const codegen::PhysicalExchangePhase& first_run) const {
    return explain_phase(tile_count, scheduled, first_run);
}

tl::expected<void, Failure> ScheduleViews::draw(const ViewedPhase& viewed) {
    if (trace_) {
        trace_->add_phase(viewed);
    }
    const auto picture = pictures_.find(viewed.phase.phase);
    if (picture == pictures_.end()) {
        return {};
    }
    auto stream = picture->second.open_stream();
    if (!stream) {
        return tl::make_unexpected(std::move(stream.error()));
    }
    write_phase_plot(*stream, viewed);
    // commit's result is returned, so a failed picture write fails the phase's views.
    return std::move(*stream).commit();
}

tl::expected<void, Failure> ScheduleViews::finish() {
    if (!trace_) {
        return {};
    }
    // finish consumes the trace; reset then empties the optional, so a second finish returns
    // success without touching the file again.
    auto finished = std::move(*trace_).finish();
    trace_.reset();
    return finished;
}

}  // namespace vorn::driver
