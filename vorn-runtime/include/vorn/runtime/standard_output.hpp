#pragma once
// Standard output, with every write and flush checked.
//
// Report lines and log lines share the process's standard output, through
// one stdio stream so that they never interleave within a line. Both are
// written here, and every write and flush is checked: a full disk, a closed
// descriptor or any other write error is a failure the command reports,
// never an exception and never a silent loss.
//
// The stream is one for the whole process, and so is its failure: the first
// one is kept, what was buffered and not yet written is dropped (no partial
// line reaches the output later, not even at exit), and every later write
// or flush fails at once with the same error and writes nothing. A log line
// that cannot be written, which the logging sink has nobody to tell about,
// therefore shows at the next report line or at the final flush.
//
// When the reader of a pipe has gone, the write raises SIGPIPE, whose usual
// action ends the process at once, as a command-line tool is expected to
// end. Only when SIGPIPE is ignored does the write fail, with EPIPE, like
// any other.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vorn::runtime {

// A failed write to standard output: the system's error number.
struct OutputError {
    int code = 0;

    // The system's error text, e.g. "No space left on device".
    std::string describe() const;

    friend bool operator==(const OutputError&, const OutputError&) = default;
};

enum class Flush : bool { Later, Now };

// Writes `text` to standard output, flushing it with Flush::Now. Fails with
// this write's error, or with the earlier failure of standard output.
tl::expected<void, OutputError> write_standard_output(std::string_view text, Flush flush) noexcept;

// `line` and a line feed, flushed.
tl::expected<void, OutputError> write_standard_output_line(std::string_view line) noexcept;

// Flushes what earlier writes left buffered; fails as the writes do.
tl::expected<void, OutputError> flush_standard_output() noexcept;

}  // namespace vorn::runtime
