/*
 * Wraps the runtime's standard-output writes so that their errors become driver Failures prefixed
 * with what was being written, and reports failures on standard error. write_text asks the runtime
 * to flush at once. Error reporting never throws: if rendering a failure runs out of memory, it
 * falls back to a fixed message written in pieces.
 */
#include "vorn/driver/output.hpp"

#include <cstdio>
#include <new>
#include <string>

#include "vorn/runtime/standard_output.hpp"

namespace vorn::driver {

namespace {

constexpr std::string_view write_failure_context = "write standard output: ";

// Turns an output error into a Failure whose text starts with the context, e.g. "write standard
// output: " followed by the error's own description.
tl::expected<void, Failure> checked(const tl::expected<void, runtime::OutputError>& written) {
    if (!written) {
        return tl::make_unexpected(Failure(std::string(write_failure_context) + written.error().describe()));
    }
    return {};
}

}  // namespace

tl::expected<void, Failure> write_line(std::string_view line) {
    return checked(runtime::write_standard_output_line(line));
}

tl::expected<void, Failure> write_text(std::string_view text) {
    return checked(runtime::write_standard_output(text, runtime::Flush::Now));
}

tl::expected<void, Failure> flush_output() { return checked(runtime::flush_standard_output()); }

void write_error_text(std::string_view text) noexcept {
    // Flushes straight after writing so that each piece reaches stderr before any later output.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void report_failure(const Failure& failure) noexcept {
    try {
        write_error_text("Error: " + failure.render() + "\n");
    } catch (const std::bad_alloc&) {
        report_out_of_memory();  // no memory left to render the report
    }
}

void report_out_of_memory() noexcept {
    // In pieces: building the line could need memory there is none of.
    write_error_text("Error: ");
    write_error_text(out_of_memory_message);
    write_error_text("\n");
}

}  // namespace vorn::driver
