#pragma once
// The progress line: while the phases run and standard error is a terminal,
// one status line on it, redrawn in place: the phase (k of n, its id and
// transfer count), the step (recipe warm-up, warm-up or timed run i of m,
// or the views of the phase),
// the time elapsed and, once one scheduling run has finished, an estimate of
// what remains.
//
// It never gets in the way of what the command measures or prints. The run
// loop moves it on only between its timed intervals, so a redraw never falls
// inside one; it is erased before every line the command writes to standard
// output and when it goes away; and redraws are rate-limited: the line is
// drawn again only when the previous drawing is a tenth of a second old, or
// when the coming step is expected to take that long (or cannot be
// estimated yet). Disabled, every operation returns at once and nothing is
// ever written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/driver/report.hpp"

namespace vorn::driver {

enum class ProgressStep : std::uint8_t {
    Footprint,    // the storage estimate of the phase
    CacheWarmup,  // populating the recipe cache (--replay-cache)
    Warmup,
    Timed,
    Views,  // the trace, picture and explanation of the phase
};

// What the line shows at one moment.
struct ProgressState {
    std::size_t phase_number = 0;  // from 1
    std::size_t phase_count = 0;
    codegen::ExchangePhaseId phase = 0;
    std::uint64_t transfers = 0;
    ProgressStep step = ProgressStep::Footprint;
    std::uint64_t step_number = 0;  // from 1, for warm-up and timed runs
    std::uint64_t step_count = 0;
    RunDuration elapsed{};
    std::optional<RunDuration> remaining;
};

// The line's text, cut to at most `width` bytes (it is ASCII):
// "phase 2/4 (id 7, 10000 transfers) timed run 3/5 | 12.4s elapsed, ~8.0s left".
std::string progress_text(const ProgressState& state, std::size_t width);

// A duration as a person reads it: "4.2s" below a minute, then "3m05s",
// then "1h02m".
std::string short_duration(RunDuration duration);

// The phases the run will go through, for the estimate of what remains.
struct ProgressPlan {
    std::vector<std::uint64_t> phase_transfers;  // per phase to run, in run order
    std::uint64_t runs_per_phase = 0;            // scheduling runs per phase (0: footprints only)
};

class ProgressLine {
public:
    // A line that never draws.
    ProgressLine() = default;
    // Draws on the terminal open as `fd`.
    explicit ProgressLine(int fd);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    // Standard error is a terminal that understands the erase sequence
    // (TERM is not "dumb"), and no log line can land on the same terminal
    // while the line is shown (logging writes to standard output, so with
    // logging enabled standard output must not be a terminal).
    static bool wanted_on_stderr(bool logging_enabled);

    bool enabled() const { return fd_ >= 0; }

    void plan(ProgressPlan plan);
    // The phase at `index` of the plan starts; its id is `phase`.
    void start_phase(std::size_t index, codegen::ExchangePhaseId phase);
    // A step of the current phase is about to start (before its clock starts).
    void start_step(ProgressStep step, std::uint64_t number, std::uint64_t count);
    // Removes the line from the terminal, if shown.
    void erase();

private:
    using Clock = std::chrono::steady_clock;

    void close_step(Clock::time_point now);
    std::optional<RunDuration> expected_step_time() const;
    std::optional<RunDuration> remaining_time() const;
    void draw(Clock::time_point now);
    void write_all(const std::string& bytes);

    int fd_ = -1;
    ProgressPlan plan_;
    ProgressState state_;
    std::size_t phase_index_ = 0;
    Clock::time_point start_{};
    Clock::time_point last_draw_{};
    bool shown_ = false;
    bool drawn_once_ = false;
    // The scheduling step under way (warm-up or timed), timed to the next
    // mark for the estimate; the footprint step is not counted.
    std::optional<Clock::time_point> open_step_;
    std::uint64_t closed_in_phase_ = 0;  // scheduling steps finished in the current phase
    RunDuration time_in_phase_{};
    std::uint64_t closed_work_ = 0;  // sum over finished steps of their phase's transfers (at least 1)
    RunDuration closed_time_{};
};

}  // namespace vorn::driver
