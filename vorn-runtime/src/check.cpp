/*
 * Prints a failed internal check to standard error as "file:line: internal check failed: message",
 * flushes it so the text is not lost, then aborts; the C-string overload forwards here.
 */
#include "vorn/runtime/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::runtime {

void check_failed(const char* file, int line, std::string_view message) noexcept {
    std::fprintf(stderr, "%s:%d: internal check failed: %.*s\n", file, line, static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    std::abort();
}

void check_failed(const char* file, int line, const char* message) noexcept {
    check_failed(file, line, std::string_view(message));
}

}  // namespace vorn::runtime
