#include "vorn/driver/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorn::driver {
namespace {

using namespace std::chrono_literals;

// Redraws closer together than this are skipped unless the coming step is
// expected to last at least as long.
constexpr RunDuration redraw_interval = 100ms;

// Carriage return, then erase to the end of the line.
constexpr std::string_view erase_line = "\r\x1b[K";

// Columns when the terminal does not tell its width.
constexpr std::size_t default_columns = 80;

std::string_view step_name(ProgressStep step) {
    switch (step) {
    case ProgressStep::Footprint:
        return "storage estimate";
    case ProgressStep::CacheWarmup:
        return "recipe warm-up";
    case ProgressStep::Warmup:
        return "warm-up";
    case ProgressStep::Timed:
        return "timed run";
    case ProgressStep::Views:
        return "views";
    }
    return "";
}

// The terminal's width less one column: writing into the last column makes
// some terminals wrap at once, which would leave the line behind on erase.
std::size_t usable_columns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return static_cast<std::size_t>(size.ws_col) - 1;
    }
    return default_columns - 1;
}

RunDuration scaled(RunDuration time, std::uint64_t numerator, std::uint64_t denominator) {
    return std::chrono::duration_cast<RunDuration>(std::chrono::duration<double, std::nano>(
        static_cast<double>(time.count()) * static_cast<double>(numerator) / static_cast<double>(denominator)));
}

}  // namespace

std::string short_duration(RunDuration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    if (seconds < 59.95) {
        return fmt::format("{:.1f}s", std::max(seconds, 0.0));
    }
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    if (whole < 3600) {
        return fmt::format("{}m{:02}s", whole / 60, whole % 60);
    }
    return fmt::format("{}h{:02}m", whole / 3600, whole % 3600 / 60);
}

std::string progress_text(const ProgressState& state, std::size_t width) {
    std::string text = fmt::format("phase {}/{} (id {}, {} transfers) {}", state.phase_number, state.phase_count,
                                   state.phase, state.transfers, step_name(state.step));
    if (state.step == ProgressStep::Warmup || state.step == ProgressStep::Timed) {
        text += fmt::format(" {}/{}", state.step_number, state.step_count);
    }
    text += fmt::format(" | {} elapsed", short_duration(state.elapsed));
    if (state.remaining) {
        text += fmt::format(", ~{} left", short_duration(*state.remaining));
    }
    if (text.size() > width) {
        text.resize(width);
    }
    return text;
}

ProgressLine::ProgressLine(int fd) : fd_(fd), start_(Clock::now()) {}

ProgressLine::~ProgressLine() { erase(); }

bool ProgressLine::wanted_on_stderr(bool logging_enabled) {
    if (::isatty(STDERR_FILENO) == 0) {
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") {
        return false;
    }
    return !(logging_enabled && ::isatty(STDOUT_FILENO) != 0);
}

void ProgressLine::plan(ProgressPlan plan) {
    if (!enabled()) {
        return;
    }
    plan_ = std::move(plan);
    state_.phase_count = plan_.phase_transfers.size();
    start_ = Clock::now();
}

void ProgressLine::start_phase(std::size_t index, codegen::ExchangePhaseId phase) {
    if (!enabled()) {
        return;
    }
    close_step(Clock::now());
    phase_index_ = index;
    closed_in_phase_ = 0;
    time_in_phase_ = {};
    state_.phase_number = index + 1;
    state_.phase = phase;
    state_.transfers = index < plan_.phase_transfers.size() ? plan_.phase_transfers[index] : 0;
}

void ProgressLine::start_step(ProgressStep step, std::uint64_t number, std::uint64_t count) {
    if (!enabled()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    close_step(now);
    // Only scheduling runs count towards the estimate of what remains.
    const bool scheduling = step != ProgressStep::Footprint && step != ProgressStep::Views;
    if (scheduling) {
        open_step_ = now;
    }
    state_.step = step;
    state_.step_number = number;
    state_.step_count = count;
    // A step that is expected to be long (or cannot be estimated yet) is
    // always shown; short ones only as often as the redraw interval allows.
    const std::optional<RunDuration> expected =
        scheduling ? expected_step_time() : std::optional<RunDuration>(RunDuration{});
    if (!drawn_once_ || now - last_draw_ >= redraw_interval || !expected || *expected >= redraw_interval) {
        draw(now);
    }
}

void ProgressLine::erase() {
    if (!shown_) {
        return;
    }
    shown_ = false;
    write_all(std::string(erase_line));
}

void ProgressLine::close_step(Clock::time_point now) {
    if (!open_step_) {
        return;
    }
    const auto took = std::chrono::duration_cast<RunDuration>(now - *open_step_);
    open_step_.reset();
    ++closed_in_phase_;
    time_in_phase_ += took;
    closed_work_ += std::max<std::uint64_t>(state_.transfers, 1);
    closed_time_ += took;
}

// The coming scheduling step of the current phase: the mean of its finished
// steps, or before the first of them the time per transfer seen so far.
std::optional<RunDuration> ProgressLine::expected_step_time() const {
    if (closed_in_phase_ > 0) {
        return time_in_phase_ / closed_in_phase_;
    }
    if (closed_work_ > 0) {
        return scaled(closed_time_, std::max<std::uint64_t>(state_.transfers, 1), closed_work_);
    }
    return std::nullopt;
}

std::optional<RunDuration> ProgressLine::remaining_time() const {
    const std::optional<RunDuration> per_step = expected_step_time();
    if (!per_step || plan_.runs_per_phase == 0) {
        return std::nullopt;
    }
    const std::uint64_t steps_left =
        plan_.runs_per_phase > closed_in_phase_ ? plan_.runs_per_phase - closed_in_phase_ : 0;
    RunDuration remaining = *per_step * static_cast<std::int64_t>(steps_left);
    std::uint64_t later_work = 0;
    for (std::size_t i = phase_index_ + 1; i < plan_.phase_transfers.size(); ++i) {
        later_work += std::max<std::uint64_t>(plan_.phase_transfers[i], 1) * plan_.runs_per_phase;
    }
    if (later_work > 0) {
        remaining += scaled(closed_time_, later_work, closed_work_);
    }
    return remaining;
}

void ProgressLine::draw(Clock::time_point now) {
    state_.elapsed = std::chrono::duration_cast<RunDuration>(now - start_);
    state_.remaining = remaining_time();
    std::string bytes(erase_line.substr(0, 1));  // back to the start of the line
    bytes += progress_text(state_, usable_columns(fd_));
    bytes += erase_line.substr(1);  // and clear what a longer line left
    write_all(bytes);
    shown_ = enabled();
    drawn_once_ = true;
    last_draw_ = now;
}

// A terminal that fails a write is given up on: the line is a courtesy,
// never a reason to stop the run.
void ProgressLine::write_all(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fd_ = -1;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace vorn::driver
