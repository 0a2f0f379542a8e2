#include "vorn/runtime/check.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace vorn::runtime {

void check_failed(const char* file, int line, std::string_view message) noexcept {
    fmt::print(stderr, "{}:{}: internal invariant violated: {}\n", file, line, message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vorn::runtime
