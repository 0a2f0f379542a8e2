#pragma once

namespace vorn::driver {

// The whole benchmark command: parses the command line, starts up and runs.
// Returns the process exit status: 0 on success, 1 after a reported failure
// (also a failed write to standard output, or memory exhausted anywhere), 2
// for a command-line usage error.
int run_command(int argc, const char* const* argv) noexcept;

}  // namespace vorn::driver
