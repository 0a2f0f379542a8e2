#include "vorn/tests/command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vorn/tests/arguments.hpp"
#include "vorn/tests/failure.hpp"
#include "vorn/tests/host_info.hpp"
#include "vorn/tests/json_report.hpp"
#include "vorn/tests/progress.hpp"
#include "vorn/tests/report_file.hpp"
#include "vorn/tests/run_loop.hpp"
#include "vorn/tests/schedule_views.hpp"
#include "vorn/tests/startup.hpp"
#include "vorn/codegen/exchange/snapshot_validation.hpp"
#include "vorn/runtime/logging.hpp"

namespace vorn::tests {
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
    fmt::print(stdout, "{}\n", header_line(arguments, snapshot, selected->size()));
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

}  // namespace

int run_command(int argc, const char* const* argv) {
    auto parsed = parse_arguments(argc, argv);
    if (auto* exit = std::get_if<ParserExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        std::fflush(stdout);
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
    std::fflush(stdout);
    if (!outcome.result) {
        fmt::print(stderr, "Error: {}\n", outcome.result.error().render());
    }
    // A trace or report that could not be written is a failure of its own,
    // reported after the run's.
    for (const Failure& failure : outcome.file_failures) {
        fmt::print(stderr, "Error: {}\n", failure.render());
    }
    return outcome.result && outcome.file_failures.empty() ? 0 : failure_status;
}

}  // namespace vorn::tests
