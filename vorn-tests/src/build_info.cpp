/*
 * Answers what the JSON report states about the build. The commit is the generated value, or none
 * when it was generated as a null pointer. The compiler comes from its predefined version macros,
 * and release or debug depends on NDEBUG.
 */
#include "vorn/driver/build_info.hpp"

#include <fmt/format.h>

#include "vorn/driver/build_commit.hpp"  // generated at build time

namespace vorn::driver {

std::optional<std::string_view> build_commit() {
    if (generated::build_commit == nullptr) {
        return std::nullopt;
    }
    return std::string_view(generated::build_commit);
}

std::string compiler_text() {
#if defined(__clang__)
    // Clang is tested first because it also defines __GNUC__.
    return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "unknown";
#endif
}

std::string_view build_type() {
#if defined(NDEBUG)
    return "release";
#else
    return "debug";
#endif
}

}  // namespace vorn::driver
