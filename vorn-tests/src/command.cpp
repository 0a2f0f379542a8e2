#include "vorn/tests/command.hpp"

#include <new>
#include <variant>

#include "vorn/tests/arguments.hpp"
#include "vorn/tests/failure.hpp"
#include "vorn/tests/output.hpp"
#include "vorn/tests/run_loop.hpp"
#include "vorn/tests/startup.hpp"
#include "vorn/codegen/exchange/snapshot_validation.hpp"
#include "vorn/runtime/logging.hpp"
#include "vorn/runtime/standard_output.hpp"

namespace vorn::tests {
namespace {

constexpr int failure_status = 1;

tl::expected<void, Failure> run(const Arguments& arguments) {
    if (arguments.iterations == 0) {
        return tl::make_unexpected(Failure("--iterations must be nonzero"));
    }
    auto snapshot = load_snapshot(arguments.snapshot);
    if (!snapshot) {
        return tl::make_unexpected(std::move(snapshot.error()));
    }
    // Validation sees the snapshot as written, before any option changes it.
    if (const auto valid = codegen::validate_snapshot(*snapshot); !valid) {
        return tl::make_unexpected(Failure(valid.error().to_string()));
    }
    if (arguments.first_iteration_only) {
        keep_first_iteration_only(*snapshot);
    }
    const auto selected = select_phases(*snapshot, arguments.phases);
    if (!selected) {
        return tl::make_unexpected(selected.error());
    }
    if (auto printed = write_line(header_line(arguments, *snapshot, selected->size())); !printed) {
        return printed;
    }
    if (auto ran = run_phases(arguments, *snapshot, *selected); !ran) {
        return ran;
    }
    // Log lines are not flushed one by one; the last of them must be written
    // too before the run counts as a success.
    return flush_output();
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
    if (runtime::log_filter_from_environment()) {
        runtime::init_tracing();
    }
    const auto result = run(arguments);
    if (!result) {
        // Log lines written before the failure come before its report.
        static_cast<void>(runtime::flush_standard_output());
        report_failure(result.error());
        return failure_status;
    }
    return 0;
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

}  // namespace vorn::tests
