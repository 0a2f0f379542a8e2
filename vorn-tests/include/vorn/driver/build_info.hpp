#pragma once
// Where this build of the command comes from: the commit, the compiler and
// whether assertions are compiled out, for the JSON report's context.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::driver {

// The full hash of the git commit the build was made from; nothing when the
// sources were not a git checkout (or git was missing) at build time.
std::optional<std::string_view> build_commit();

// "GCC 12.2.0" or "clang 14.0.6".
std::string compiler_text();

// "release" when built with NDEBUG, else "debug" (as Google Benchmark names
// its own build type).
std::string_view build_type();

}  // namespace vorn::driver
