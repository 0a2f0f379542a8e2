#include "vorn/runtime/standard_output.hpp"

#include <stdio_ext.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorn::runtime {

namespace {

// The error number of the first failure of standard output in this process,
// 0 while there is none. It belongs to the stream, which is process-wide.
std::atomic<int> first_failure{0};

tl::expected<void, OutputError> earlier_failure() noexcept {
    if (const int code = first_failure.load(std::memory_order_acquire); code != 0) {
        return tl::make_unexpected(OutputError{code});
    }
    return {};
}

// Keeps the failure (the first one, should two race) and drops what stdio
// still holds, so that nothing of it is written later, at exit included.
tl::expected<void, OutputError> failed(int code) noexcept {
    int none = 0;
    first_failure.compare_exchange_strong(none, code != 0 ? code : EIO, std::memory_order_acq_rel);
    __fpurge(stdout);
    return earlier_failure();
}

}  // namespace

std::string OutputError::describe() const { return std::strerror(code); }

tl::expected<void, OutputError> write_standard_output(std::string_view text, Flush flush) noexcept {
    if (auto earlier = earlier_failure(); !earlier) {
        return earlier;
    }
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        return failed(errno);
    }
    if (flush == Flush::Now && std::fflush(stdout) != 0) {
        return failed(errno);
    }
    return {};
}

tl::expected<void, OutputError> write_standard_output_line(std::string_view line) noexcept {
    if (auto written = write_standard_output(line, Flush::Later); !written) {
        return written;
    }
    return write_standard_output("\n", Flush::Now);
}

tl::expected<void, OutputError> flush_standard_output() noexcept { return write_standard_output({}, Flush::Now); }

}  // namespace vorn::runtime
