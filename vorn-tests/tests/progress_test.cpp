// The progress line's text and what it writes; the terminal side (drawing
// on a real terminal, erasing before report lines) is checked on the
// command under a pseudo-terminal in command_test.cpp.

#include "vorn/driver/progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::driver {
namespace {

using namespace std::chrono_literals;

TEST(ShortDuration, SecondsThenMinutesThenHours) {
    struct Case {
        RunDuration duration;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0ns, "0.0s"},   {40ms, "0.0s"},    {50ms, "0.1s"},   {4200ms, "4.2s"}, {59940ms, "59.9s"}, {59960ms, "1m00s"},
        {185s, "3m05s"}, {3599s, "59m59s"}, {3600s, "1h00m"}, {3720s, "1h02m"}, {100h, "100h00m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_duration(c.duration), c.text) << c.duration.count();
    }
}

TEST(ProgressText, NamesPhaseStepAndTimes) {
    ProgressState state{.phase_number = 2,
                        .phase_count = 4,
                        .phase = 7,
                        .transfers = 10000,
                        .step = ProgressStep::Timed,
                        .step_number = 3,
                        .step_count = 5,
                        .elapsed = 12400ms,
                        .remaining = 8s};
    EXPECT_EQ(progress_text(state, 200), "phase 2/4 (id 7, 10000 transfers) timed run 3/5 | 12.4s elapsed, ~8.0s left");
    state.remaining.reset();
    state.step = ProgressStep::Warmup;
    EXPECT_EQ(progress_text(state, 200), "phase 2/4 (id 7, 10000 transfers) warm-up 3/5 | 12.4s elapsed");
    state.step = ProgressStep::CacheWarmup;
    EXPECT_EQ(progress_text(state, 200), "phase 2/4 (id 7, 10000 transfers) recipe warm-up | 12.4s elapsed");
    state.step = ProgressStep::Footprint;
    EXPECT_EQ(progress_text(state, 200), "phase 2/4 (id 7, 10000 transfers) storage estimate | 12.4s elapsed");
    // Cut to the width the terminal has.
    EXPECT_EQ(progress_text(state, 9), "phase 2/4");
    EXPECT_EQ(progress_text(state, 0), "");
}

// Everything written to the read end of a pipe so far.
std::string drain(int fd) {
    std::string bytes;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(ProgressLine, DrawsInPlaceAndErasesOnlyWhatItDrew) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    {
        ProgressLine line(pipe_fds[1]);
        ASSERT_TRUE(line.enabled());
        line.erase();  // nothing drawn yet: nothing to erase
        EXPECT_EQ(drain(pipe_fds[0]), "");
        line.plan(ProgressPlan{.phase_transfers = {3, 5}, .runs_per_phase = 2});
        line.start_phase(0, 9);
        // The first step is always drawn: back to the line start, the text,
        // then clear what a longer line left.
        line.start_step(ProgressStep::Timed, 1, 2);
        const std::string drawn = drain(pipe_fds[0]);
        EXPECT_TRUE(drawn.starts_with("\rphase 1/2 (id 9, 3 transfers) timed run 1/2 | ")) << drawn;
        EXPECT_TRUE(drawn.ends_with(" elapsed\x1b[K")) << drawn;  // nothing known to estimate from yet
        line.erase();
        EXPECT_EQ(drain(pipe_fds[0]), "\r\x1b[K");
        line.erase();
        EXPECT_EQ(drain(pipe_fds[0]), "");
        line.start_step(ProgressStep::Timed, 2, 2);
    }
    // Going away erases whatever is shown (the second step may have been
    // drawn or skipped by the rate limit; either way the line ends erased).
    const std::string last = drain(pipe_fds[0]);
    EXPECT_TRUE(last.empty() || last.ends_with("\r\x1b[K")) << last;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace vorn::driver
