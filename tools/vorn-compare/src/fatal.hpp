#pragma once
// Aborting on a broken internal invariant: a caller passed what the tool's
// own steps never produce (an empty sample, a non-finite duration).

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

namespace vorn::compare::detail {

[[noreturn]] inline void fatal_invariant(std::string_view message) {
    fmt::print(stderr, "vorn-compare: internal invariant violated: {}\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vorn::compare::detail
