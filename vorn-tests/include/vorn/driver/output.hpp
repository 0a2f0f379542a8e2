#pragma once
// The command's two output streams.
//
// Standard output carries the header line, the report lines of the run loop
// and the parser's help and version texts, all written here so that every
// write and flush is checked (log lines take the same checked path in the
// runtime, and a failure there shows at the next line written here). A
// failed write ends the run as a failure, "write standard output: " and the
// system's error text, after which nothing more reaches standard output.
//
// Standard error carries the failure report. Nothing is left to tell when it
// cannot be written, so its writes are not checked, and they never throw:
// the exit status still says the run failed.

#include <string_view>

#include <tl/expected.hpp>

#include "vorn/driver/failure.hpp"

namespace vorn::driver {

// The report of an allocation failure that nothing else caught.
inline constexpr std::string_view out_of_memory_message = "out of memory";

// `line` and a line feed, flushed at once, so that what was printed stays
// visible whatever ends the process afterwards.
tl::expected<void, Failure> write_line(std::string_view line);

// `text` as it is, flushed.
tl::expected<void, Failure> write_text(std::string_view text);

// Flushes what log lines left buffered: the last check of a successful run.
tl::expected<void, Failure> flush_output();

// "Error: " and the failure's rendering on standard error.
void report_failure(const Failure& failure) noexcept;

// "Error: out of memory" on standard error, without allocating.
void report_out_of_memory() noexcept;

// Writes `text` to standard error as it is.
void write_error_text(std::string_view text) noexcept;

}  // namespace vorn::driver
