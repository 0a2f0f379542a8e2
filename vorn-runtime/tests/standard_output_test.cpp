// The checked standard output: what a failure does to later writes, to what
// stdio still buffers and to log lines. Each case runs in a child process,
// whose standard output it may break, and reports through its exit status;
// the parent collects what reached a pipe behind the child's descriptor 1.

#include "vorn/runtime/standard_output.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vorn/runtime/logging.hpp"

namespace {

using vorn::runtime::Flush;
using vorn::runtime::OutputError;

struct ChildResult {
    int status = -1;     // the child's exit status
    std::string output;  // what reached the pipe
};

// Runs `body` in a child whose standard output is a pipe the parent reads;
// `body` may move descriptor 1 elsewhere and back with `pipe_end`. The
// child then flushes stdio, as a normal exit does.
ChildResult run_in_child(const std::function<int(int pipe_end)>& body) {
    std::fflush(stdout);
    int ends[2];
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        const int status = body(ends[1]);
        std::fflush(stdout);
        ::_exit(status);
    }
    ::close(ends[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Points descriptor 1 at /dev/full.
void standard_output_to_full() {
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, STDOUT_FILENO);
    ::close(full);
}

// Exit statuses of the children: 0 when every expectation held, else the
// number of the first one that did not.
int first_failed(std::initializer_list<bool> expectations) {
    int number = 1;
    for (const bool held : expectations) {
        if (!held) {
            return number;
        }
        ++number;
    }
    return 0;
}

TEST(StandardOutput, WritesLinesAndText) {
    const ChildResult result = run_in_child([](int) {
        return first_failed({vorn::runtime::write_standard_output_line("one").has_value(),
                             vorn::runtime::write_standard_output("two ", Flush::Later).has_value(),
                             vorn::runtime::write_standard_output("three\n", Flush::Now).has_value(),
                             vorn::runtime::flush_standard_output().has_value()});
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "one\ntwo three\n");
}

// The first failure is kept: once standard output works again, nothing more
// is written, and the same error is given every time.
TEST(StandardOutput, TheFirstFailureStaysAndNothingMoreIsWritten) {
    const ChildResult result = run_in_child([](int pipe_end) {
        ::close(STDOUT_FILENO);
        const auto first = vorn::runtime::write_standard_output_line("lost");
        ::dup2(pipe_end, STDOUT_FILENO);
        const auto later = vorn::runtime::write_standard_output_line("after");
        const auto flushed = vorn::runtime::flush_standard_output();
        return first_failed({!first && first.error() == OutputError{EBADF},
                             !later && later.error() == OutputError{EBADF},
                             !flushed && flushed.error() == OutputError{EBADF}});
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
}

// What was buffered when the flush failed never reaches the output, not
// even when the process exits normally and stdio flushes its streams.
TEST(StandardOutput, WhatWasBufferedIsDroppedAtTheFailure) {
    const ChildResult result = run_in_child([](int pipe_end) {
        const bool buffered = vorn::runtime::write_standard_output("half a line", Flush::Later).has_value();
        standard_output_to_full();
        const auto flushed = vorn::runtime::flush_standard_output();
        ::dup2(pipe_end, STDOUT_FILENO);
        return first_failed({buffered, !flushed && flushed.error() == OutputError{ENOSPC}});
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
}

// A log line that cannot be written is not lost without a word: the next
// report line fails with its error, even once standard output works again.
// (A line longer than stdio's buffer is written, and fails, at once.)
TEST(StandardOutput, ALogLineThatFailsShowsAtTheNextReportLine) {
    const ChildResult result = run_in_child([](int pipe_end) {
        standard_output_to_full();
        vorn::runtime::standard_output_line_writer()(std::string(std::size_t{1} << 16, 'x') + "\n");
        ::dup2(pipe_end, STDOUT_FILENO);
        const auto report = vorn::runtime::write_standard_output_line("report");
        return first_failed({!report && report.error() == OutputError{ENOSPC}});
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
}

}  // namespace
