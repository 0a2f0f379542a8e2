#pragma once
// The views of the scheduled phases that the command makes on request: the
// trace (--trace FILE), a picture per phase (--plot DIR) and the
// explanation of each horizon (--explain, whose lines the run loop prints
// after the phase's report line).
//
// Every file is checked before anything runs, as the JSON report's is: the
// trace file and the picture directory before the snapshot is read (the
// directory is created when it does not exist), each phase's picture file
// once the phases are selected, before the header line. The views of a
// phase are made once its last timed run is done, from its first timed run,
// outside every timed interval. The trace is opened when the run loop
// starts and finished, with the phases that completed, when it ends,
// whether the run succeeded or not; a picture is written when its phase
// completes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "vorn/codegen/exchange/physical_phase.hpp"
#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/driver/arguments.hpp"
#include "vorn/driver/critical_chain.hpp"
#include "vorn/driver/failure.hpp"
#include "vorn/driver/report_file.hpp"
#include "vorn/driver/trace_writer.hpp"
#include "vorn/driver/viewed_phase.hpp"

namespace vorn::driver {

class ScheduleViews {
public:
    // No views: every operation does nothing.
    ScheduleViews() = default;

    // Checks the trace file (it must not be `report`, the JSON report's
    // target, nor the snapshot) and makes sure the picture directory takes
    // files. Fails with "create {path}" over the reason.
    static tl::expected<ScheduleViews, Failure> prepare(const Arguments& arguments, const ReportFile* report);

    // Checks the picture file of every selected phase.
    tl::expected<void, Failure> prepare_pictures(const codegen::ExchangeScheduleSnapshot& snapshot,
                                                 std::span<const std::size_t> selected);

    // Whether the run loop must keep each phase's first timed run.
    bool wanted() const { return explain_ || trace_file_ || plot_; }
    bool explains() const { return explain_; }

    // Opens the trace, when one is wanted.
    tl::expected<void, Failure> begin(const TraceContext& context);

    // The explanation of one completed phase, from its first timed run.
    // Fails only when the phase cannot be converted again.
    tl::expected<PhaseExplanation, Failure> explain(std::uint16_t tile_count,
                                                    const codegen::ExchangeScheduleProblem& scheduled,
                                                    const codegen::PhysicalExchangePhase& first_run) const;

    // The phase's events in the trace and its picture. `number` is the
    // phase's position in this run. Fails when the picture cannot be
    // written ("write {path}").
    tl::expected<void, Failure> draw(const ViewedPhase& viewed);

    // Finishes the trace with the phases added so far and puts it in place.
    tl::expected<void, Failure> finish();

private:
    bool explain_ = false;
    std::optional<ReportFile> trace_file_;
    std::optional<TraceWriter> trace_;
    std::optional<std::string> plot_;                          // the directory as given
    std::map<codegen::ExchangePhaseId, ReportFile> pictures_;  // per selected phase
    std::string snapshot_;                                     // kept from being overwritten
};

}  // namespace vorn::driver
