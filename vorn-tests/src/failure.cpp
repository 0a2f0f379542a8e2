/*
 * Failure holds a top message and a list of cause messages, outermost first. context wraps an
 * existing failure under a new message, and render writes the whole list as a "Caused by:" report.
 */
#include "vorn/driver/failure.hpp"

#include <string_view>

#include <fmt/format.h>

namespace vorn::driver {

// The new message becomes the top, and the old top becomes the first cause, ahead of the old
// causes. For example, "b" with causes [c] wrapped by "a" gives "a" with causes [b, c]. The old
// failure is left moved-from.
Failure Failure::context(std::string message) && {
    Failure wrapped(std::move(message));
    wrapped.causes_.reserve(causes_.size() + 1);
    wrapped.causes_.push_back(std::move(message_));
    for (auto& cause : causes_) {
        wrapped.causes_.push_back(std::move(cause));
    }
    return wrapped;
}

namespace {

// The prefix goes before the first line and spaces of the same width before each later line, so
// continuation lines align; every line, including the last and an empty text, ends with a line
// feed.
void append_indented(std::string& out, std::string_view prefix, std::string_view text) {
    const std::string continuation(prefix.size(), ' ');
    bool first = true;
    while (true) {
        const auto newline = text.find('\n');
        out += first ? prefix : std::string_view(continuation);
        out += text.substr(0, newline);
        out += '\n';
        first = false;
        if (newline == std::string_view::npos) {
            break;
        }
        text.remove_prefix(newline + 1);
    }
}

}  // namespace

std::string Failure::render() const {
    std::string out = message_;
    if (causes_.empty()) {
        return out;
    }
    out += "\n\nCaused by:\n";
    // A single cause is indented four spaces. Several causes are numbered from 0, right-aligned in
    // five columns, as in "    0: ".
    if (causes_.size() == 1) {
        append_indented(out, "    ", causes_.front());
    } else {
        for (std::size_t i = 0; i < causes_.size(); ++i) {
            append_indented(out, fmt::format("{:>5}: ", i), causes_[i]);
        }
    }
    out.pop_back();  // the caller ends the report with its own line feed
    return out;
}

}  // namespace vorn::driver
