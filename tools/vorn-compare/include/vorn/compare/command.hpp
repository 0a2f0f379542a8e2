#pragma once
// The vorn-compare command: reads the two sides, prints the comparison,
// writes it as JSON on request and decides the exit status:
//   0  nothing regressed (also --help and --version)
//   1  the contender regressed (see comparison.hpp for what counts)
//   2  a usage error, an unreadable input, or an output that cannot be
//      written; the message is on standard error

namespace vorn::compare {

inline constexpr int regression_status = 1;
inline constexpr int error_status = 2;

int run_command(int argc, const char* const* argv);

}  // namespace vorn::compare
