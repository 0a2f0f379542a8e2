#include "vorn/driver/command.hpp"

#include <unistd.h>

#include <chrono>
#include <new>
#include <optional>
#include <variant>
#include <vector>

#include "vorn/codegen/exchange/snapshot_validation.hpp"
#include "vorn/driver/arguments.hpp"
#include "vorn/driver/failure.hpp"
#include "vorn/driver/host_info.hpp"
#include "vorn/driver/json_report.hpp"
#include "vorn/driver/output.hpp"
#include "vorn/driver/progress.hpp"
#include "vorn/driver/report_file.hpp"
#include "vorn/driver/run_loop.hpp"
#include "vorn/driver/schedule_views.hpp"
#include "vorn/driver/startup.hpp"
#include "vorn/runtime/logging.hpp"
#include "vorn/runtime/standard_output.hpp"

namespace vorn::driver {
namespace {

constexpr int failure_status = 1;

// How a run ended: the run's own failure, if any, and separately the
// failures to write its trace and its JSON report afterwards.
struct RunOutcome {
    tl::expected<void, Failure> result;
    std::vector<Failure> file_failures;
};

RunOutcome failed(Failure failure) { return RunOutcome{tl::make_unexpected(std::move(failure)), {}}; }

RunOutcome run(const Arguments& arguments, const char* executable, bool logging) {
    if (arguments.iterations == 0) {
        return failed(Failure("--iterations must be nonzero"));
    }
    // A report file that cannot be written fails before anything is read.
    std::optional<ReportFile> report_file;
    if (arguments.json) {
        auto prepared = ReportFile::prepare(*arguments.json, arguments.snapshot);
        if (!prepared) {
            return failed(std::move(prepared.error()));
        }
        report_file.emplace(std::move(*prepared));
    }
    auto views = ScheduleViews::prepare(arguments, report_file ? &*report_file : nullptr);
    if (!views) {
        return failed(std::move(views.error()));
    }
    auto loaded = load_snapshot(arguments.snapshot, report_file.has_value());
    if (!loaded) {
        return failed(std::move(loaded.error()));
    }
    codegen::ExchangeScheduleSnapshot& snapshot = loaded->snapshot;
    // Validation sees the snapshot as written, before any option changes it.
    if (const auto valid = codegen::validate_snapshot(snapshot); !valid) {
        return failed(Failure(valid.error().to_string()));
    }
    if (arguments.first_iteration_only) {
        keep_first_iteration_only(snapshot);
    }
    auto selected = select_phases(snapshot, arguments.phases);
    if (!selected) {
        return failed(selected.error());
    }
    if (arguments.shard) {
        *selected = shard_phases(std::move(*selected), *arguments.shard);
    }
    if (auto pictures = views->prepare_pictures(snapshot, *selected); !pictures) {
        return failed(std::move(pictures.error()));
    }
    if (auto printed = write_line(header_line(arguments, snapshot, selected->size())); !printed) {
        return failed(std::move(printed.error()));
    }
    if (auto begun = views->begin(TraceContext{arguments.snapshot, snapshot.tile_count}); !begun) {
        return failed(std::move(begun.error()));
    }

    std::optional<ReportContext> context;
    if (report_file) {
        context = ReportContext{.host = read_host_facts(std::chrono::system_clock::now()),
                                .executable = executable,
                                .arguments = arguments,
                                .snapshot_file = loaded->file,
                                .tile_count = snapshot.tile_count};
    }
    RunRecord record;
    RunOutcome outcome;
    {
        // Gone, and so erased, before the caller reports a failure.
        ProgressLine progress = ProgressLine::wanted_on_stderr(logging) ? ProgressLine(STDERR_FILENO) : ProgressLine();
        outcome.result = run_phases(arguments, snapshot, *selected, record, progress, *views);
    }
    if (auto finished = views->finish(); !finished) {
        outcome.file_failures.push_back(std::move(finished.error()));
    }
    // Log lines are not flushed one by one; the last of them must be written
    // too before the run counts as a success.
    if (outcome.result) {
        outcome.result = flush_output();
    }
    if (report_file) {
        std::optional<ReportedFailure> failure;
        if (!outcome.result) {
            failure = ReportedFailure{outcome.result.error().render(), failure_status};
        }
        if (auto written = report_file->write(json_report(*context, record, failure)); !written) {
            outcome.file_failures.push_back(std::move(written.error()));
        }
    }
    return outcome;
}

int run_parsed(int argc, const char* const* argv) {
    auto parsed = parse_arguments(argc, argv);
    if (auto* exit = std::get_if<ParserExit>(&parsed)) {
        if (auto written = write_text(exit->out); !written) {
            report_failure(written.error());
            return failure_status;
        }
        write_error_text(exit->err);
        return exit->status;
    }
    const auto& arguments = std::get<Arguments>(parsed);
    // Logging is installed only when asked for, so by default no event is
    // ever formatted.
    const bool logging = runtime::log_filter_from_environment().has_value();
    if (logging) {
        runtime::init_tracing();
    }
    const RunOutcome outcome = run(arguments, argc > 0 ? argv[0] : command_name, logging);
    if (!outcome.result) {
        // Log lines written before the failure come before its report.
        static_cast<void>(runtime::flush_standard_output());
        report_failure(outcome.result.error());
    }
    // A trace or report that could not be written is a failure of its own,
    // reported after the run's.
    for (const Failure& failure : outcome.file_failures) {
        report_failure(failure);
    }
    return outcome.result && outcome.file_failures.empty() ? 0 : failure_status;
}

}  // namespace

int run_command(int argc, const char* const* argv) noexcept {
    // An allocation that fails anywhere ends the run like any failure. What
    // was being built is gone with the unwinding, and the lines printed so
    // far were printed whole.
    try {
        return run_parsed(argc, argv);
    } catch (const std::bad_alloc&) {
        static_cast<void>(runtime::flush_standard_output());
        report_out_of_memory();
        return failure_status;
    }
}

}  // namespace vorn::driver
