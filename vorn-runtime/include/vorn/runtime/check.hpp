#pragma once
// Stopping on a broken internal invariant: a caller broke a precondition the
// program's own steps guarantee, and going on would compute nonsense or read
// out of range. The process prints where and what, then aborts. Each caller
// keeps its message text; this is the one place that prints and stops.

#include <string_view>

namespace vorn::runtime {

// Prints "{file}:{line}: internal invariant violated: {message}" on standard
// error and aborts.
[[noreturn]] void check_failed(const char* file, int line, std::string_view message) noexcept;

}  // namespace vorn::runtime

#define VORN_CHECK(condition, message) \
    ((condition) ? (void)0 : ::vorn::runtime::check_failed(__FILE__, __LINE__, (message)))
