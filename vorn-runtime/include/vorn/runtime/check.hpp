#pragma once
// Internal checks: the one way the program stops on a broken invariant.
//
// A check guards what only a programming error can break (an index outside
// a table the caller sized, a promise of another part that did not hold);
// continuing would read or write out of range. Data errors are never checked
// this way: they are values of the caller's error type. VORN_CHECK evaluates
// its condition once and, only when it is false, its message (a text naming
// the broken invariant, often formatted with the values at hand), then
// prints "{file}:{line}: internal check failed: {message}" on standard error
// and aborts.

#include <string_view>

namespace vorn::runtime {

[[noreturn, gnu::cold]] void check_failed(const char* file, int line, std::string_view message) noexcept;
// The same for a message that is a literal: one register fewer at every
// check, which keeps the small hot functions that check their arguments
// small enough to inline.
[[noreturn, gnu::cold]] void check_failed(const char* file, int line, const char* message) noexcept;

}  // namespace vorn::runtime

// Usable in constexpr functions: the failure branch is only taken at run
// time.
#define VORN_CHECK(condition, message)                           \
    (__builtin_expect(static_cast<bool>(condition), 1) ? (void)0 \
                                                       : ::vorn::runtime::check_failed(__FILE__, __LINE__, (message)))
