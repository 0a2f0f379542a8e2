/*
 * Builds the comparison report as one JSON text and writes it to disk under a temporary name that
 * is renamed over the target only at the end, so the target is replaced only by a complete file.
 * comparison_json walks the Comparison and both RunSides through a JsonWriter that places commas,
 * spaces and line breaks itself; side_json, phase_json and id_array each write one member or row
 * into it. write_file_atomically chains create, write_all and commit on a TemporaryFile and stops
 * at the first errno. The TemporaryFile destructor removes the temporary name whenever commit did
 * not finish.
 */
#include "vorn/compare/json_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vorn/runtime/file_descriptor.hpp"
#include "vorn/runtime/json_text.hpp"
#include "vorn/runtime/utf8.hpp"

namespace vorn::compare {
namespace {

// Writes one JSON document. Keys and array elements get their separating
// commas by themselves; `Break` puts one on a new line, indented by its
// depth, so that chosen values (a phase row, a regression) take one line
// each.
class JsonWriter {
public:
    // Break starts the item on a new line indented two spaces per open container. Inline separates
    // it from an earlier sibling with ", ".
    enum class Place : std::uint8_t { Inline, Break };

    void begin_object(Place place = Place::Inline) { open('{', place); }
    // With Break, the closing bracket goes on its own line only if the container received
    // something, so an empty container still closes as "{}" or "[]".
    void end_object(Place place = Place::Inline) { close('}', place); }
    void begin_array(Place place = Place::Inline) { open('[', place); }
    void end_array(Place place = Place::Inline) { close(']', place); }

    // Starts a member of the current object.
    void key(std::string_view name, Place place = Place::Inline) {
        // Setting after_key_ makes the next value's separate() return at once, so no comma or line
        // break comes between a key and its value.
        separate(place);
        runtime::append_json_string(text_, name);
        text_ += ": ";
        after_key_ = true;
    }

    void string(std::string_view value, Place place = Place::Inline) {
        separate(place);
        runtime::append_json_string(text_, value);
    }
    void number(double value) {
        separate(Place::Inline);
        // JSON has no NaN or infinity, so such doubles are written as null rather than as text
        // that no JSON reader accepts.
        if (std::isfinite(value)) {
            fmt::format_to(std::back_inserter(text_), "{}", value);
        } else {
            text_ += "null";
        }
    }
    void number(std::uint64_t value) {
        separate(Place::Inline);
        fmt::format_to(std::back_inserter(text_), "{}", value);
    }
    void number(std::int64_t value) {
        separate(Place::Inline);
        fmt::format_to(std::back_inserter(text_), "{}", value);
    }
    void null() {
        separate(Place::Inline);
        text_ += "null";
    }
    void boolean(bool value) {
        separate(Place::Inline);
        text_ += value ? "true" : "false";
    }
    // A value that is JSON text already.
    void json(std::string_view value) {
        separate(Place::Inline);
        text_ += value;
    }

    // Value must have a number overload (double, std::uint64_t or std::int64_t). An empty optional
    // is written as null.
    template <class Value>
    void optional(const std::optional<Value>& value) {
        if (value) {
            number(*value);
        } else {
            null();
        }
    }

    // "name": {"baseline": a, "contender": b}
    template <class Value>
    void pair(std::string_view name, const Value& baseline, const Value& contender) {
        key(name);
        begin_object();
        key("baseline");
        put(baseline);
        key("contender");
        put(contender);
        end_object();
    }

    // Callable only on an rvalue: it moves the text out and adds the final newline, leaving the
    // writer empty. It does not check that every container was closed.
    std::string finish() && {
        text_ += '\n';
        return std::move(text_);
    }

private:
    void put(const std::string& value) { string(value); }
    void put(double value) { number(value); }
    void put(std::uint64_t value) { number(value); }

    // Example: after begin_object, key("tool", Break) finds first_.back() true, writes no comma,
    // clears the flag and starts a new line indented by 2 spaces. A following key("version")
    // writes ", " and stays on that line. A value at top level, where first_ is empty, gets no
    // comma.
    void separate(Place place) {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) {
                text_ += ',';
                if (place == Place::Inline) {
                    text_ += ' ';
                }
            }
            first_.back() = false;
        }
        if (place == Place::Break) {
            new_line();
        }
    }
    void open(char bracket, Place place) {
        // The bracket is separated as an item of the enclosing container before its own depth is
        // pushed, so its indent and comma belong to the parent.
        separate(place);
        text_ += bracket;
        first_.push_back(true);
    }
    void close(char bracket, Place place) {
        const bool empty = first_.back();
        // The depth is popped before new_line, so the closing bracket is indented to its parent's
        // depth, one level less than its contents.
        first_.pop_back();
        if (place == Place::Break && !empty) {
            new_line();
        }
        text_ += bracket;
    }
    void new_line() {
        text_ += '\n';
        text_.append(2 * first_.size(), ' ');
    }

    std::string text_;
    // One entry per open container, innermost last. Its size also sets the indent depth.
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

using Place = JsonWriter::Place;

// The side's key starts a line and all of its contents stay on that line. "phases" gives only the
// number of distinct phase ids, not the rows themselves.
void side_json(JsonWriter& json, std::string_view name, const RunSide& side) {
    json.key(name, Place::Break);
    json.begin_object();
    json.key("path");
    json.string(side.path);
    json.key("files");
    json.begin_array();
    for (const auto& file : side.files) {
        json.string(file);
    }
    json.end_array();
    json.key("phases");
    json.number(std::uint64_t{side.phases.size()});
    json.key("failures");
    json.begin_array();
    for (const auto& failure : side.failures) {
        json.begin_object();
        json.key("file");
        json.string(failure.file);
        json.key("message");
        json.string(failure.message);
        json.end_object();
    }
    json.end_array();
    // The context values are JSON texts the reader checked.
    json.key("context");
    json.begin_object();
    for (const auto& [key, value] : side.context) {
        json.key(key);
        // Each context value is already JSON text, so it is inserted without quoting. A string
        // value keeps its own quotes.
        json.json(value);
    }
    json.end_object();
    json.end_object();
}

// Each row object starts on its own line. The "test" member names the test chosen by whether
// u_test is set. When it is not set, "u_test" is null and the row is described as a range
// comparison.
void phase_json(JsonWriter& json, const PhaseComparison& row) {
    json.begin_object(Place::Break);
    json.key("phase");
    json.number(std::uint64_t{row.phase});
    json.pair("transfers", row.baseline.transfers, row.contender.transfers);
    json.pair("horizon_cycles", row.baseline.horizon_cycles, row.contender.horizon_cycles);
    json.key("horizon_difference");
    json.number(row.horizon_difference());
    json.pair("lower_bound_gap_cycles", row.baseline.lower_bound_gap_cycles, row.contender.lower_bound_gap_cycles);
    json.pair("row_fingerprint", row.baseline.row_fingerprint, row.contender.row_fingerprint);
    json.key("programs_changed");
    json.boolean(row.programs_changed());
    // runs is widened to std::uint64_t so that pair resolves to a put overload.
    json.pair("runs", std::uint64_t{row.baseline_time.runs}, std::uint64_t{row.contender_time.runs});
    json.pair("min_ms", row.baseline_time.min_ms, row.contender_time.min_ms);
    json.pair("median_ms", row.baseline_time.median_ms, row.contender_time.median_ms);
    json.pair("max_ms", row.baseline_time.max_ms, row.contender_time.max_ms);
    json.key("ratio");
    // An unset ratio is written as null.
    json.optional(row.ratio);
    json.key("test");
    json.string(row.u_test ? "mann-whitney-u" : "range");
    json.key("u_test");
    if (row.u_test) {
        json.begin_object();
        json.key("method");
        json.string(u_test_method_name(row.u_test->method));
        json.key("u1");
        json.number(row.u_test->u1);
        json.key("p_value");
        json.number(row.u_test->p_value);
        json.end_object();
    } else {
        json.null();
    }
    json.key("verdict");
    json.string(verdict_name(row.verdict));
    json.end_object();
}

// Writes the key on a new line and then all ids inline, for example "baseline_only": [3, 7].
void id_array(JsonWriter& json, std::string_view name, const std::vector<std::uint32_t>& ids) {
    json.key(name, Place::Break);
    json.begin_array();
    for (const std::uint32_t id : ids) {
        json.number(std::uint64_t{id});
    }
    json.end_array();
}

// A new file beside a target, removed again unless renamed over the target.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // The descriptor is closed before the name is removed. path_ is still set only when create
    // succeeded and commit did not reach its final step, so a committed file is never unlinked.
    ~TemporaryFile() {
        file_.reset();
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    // Creates ".{name}.{pid}.tmp" beside `target` (a number added when that
    // is taken), with the permissions the umask gives a new file.
    tl::expected<void, int> create(const std::string& target) {
        const std::filesystem::path path(target);
        // Tries up to 100 names. For target "out/r.json" and pid 4242, these are
        // "out/.r.json.4242.tmp", then "out/.r.json.4242-1.tmp", and so on. Only EEXIST moves on
        // to the next name; any other errno is returned at once, and EEXIST is returned after the
        // last attempt.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto name = fmt::format(".{}.{}{}.tmp", path.filename().string(), ::getpid(),
                                          attempt == 0 ? std::string() : fmt::format("-{}", attempt));
            // For a bare file name, parent_path is empty, so the candidate is a bare name in the
            // working directory, beside the target. A rename across filesystems would fail.
            std::string candidate = (path.parent_path() / name).string();
            // O_EXCL makes an existing file count as taken instead of being truncated. The 0666
            // mode is reduced by the process umask.
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file_.emplace(fd);
                path_ = std::move(candidate);
                return {};
            }
            if (errno != EEXIST) {
                return tl::make_unexpected(errno);
            }
        }
        return tl::make_unexpected(EEXIST);
    }

    // Precondition: create succeeded, so file_ holds a descriptor. write may write only part of
    // the text, so the loop continues from what is left, and a write interrupted by a signal is
    // retried.
    tl::expected<void, int> write_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t written = ::write(file_->get(), text.data(), text.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return tl::make_unexpected(errno);
            }
            text.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Flushes the file to disk, closes it and renames it over `target`.
    tl::expected<void, int> commit(const std::string& target) {
        // fsync comes before rename so that the target name never points at data not yet on disk.
        if (::fsync(file_->get()) != 0) {
            return tl::make_unexpected(errno);
        }
        // release() hands the descriptor to close here so that FileDescriptor does not close it a
        // second time. If close fails, path_ is still set and the destructor removes the temporary
        // file.
        if (::close(file_->release()) != 0) {
            return tl::make_unexpected(errno);
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return tl::make_unexpected(errno);
        }
        // The renamed file is now the target, so clearing path_ stops the destructor from
        // unlinking it.
        path_.clear();
        return {};
    }

private:
    std::optional<runtime::FileDescriptor> file_;
    std::string path_;  // while it exists under its temporary name
};

}  // namespace

// Members are written in a fixed order. tool, time, both sides, phases, baseline_only,
// contender_only, geometric_mean_ratio, regressions and exit_status each start a line, and the
// members after them follow on the same line.
std::string comparison_json(const Comparison& comparison, const RunSide& baseline, const RunSide& contender) {
    JsonWriter json;
    json.begin_object();
    json.key("tool", Place::Break);
    json.string(tool_name);
    json.key("version");
    json.string(tool_version);
    json.key("time", Place::Break);
    json.string(time_key(comparison.options.time));
    json.key("alpha");
    json.number(comparison.options.alpha);
    json.key("max_slowdown_percent");
    json.optional(comparison.options.max_slowdown_percent);
    json.key("expect_identical");
    json.boolean(comparison.options.expect_identical);
    json.key("min_u_test_runs");
    json.number(std::uint64_t{min_u_test_runs});
    side_json(json, "baseline", baseline);
    side_json(json, "contender", contender);
    json.key("phases", Place::Break);
    json.begin_array();
    for (const auto& row : comparison.phases) {
        phase_json(json, row);
    }
    // With Break, the closing "]" gets its own line only when there are phase rows.
    json.end_array(Place::Break);
    id_array(json, "baseline_only", comparison.baseline_only);
    id_array(json, "contender_only", comparison.contender_only);
    json.key("geometric_mean_ratio", Place::Break);
    json.optional(comparison.geometric_mean_ratio);
    json.key("geometric_mean_phases");
    json.number(std::uint64_t{comparison.geometric_mean_phases});
    json.key("regressions", Place::Break);
    json.begin_array();
    for (const auto& regression : comparison.regressions) {
        json.begin_object(Place::Break);
        json.key("kind");
        json.string(regression_kind_name(regression.kind));
        json.key("phase");
        // A regression that does not belong to one phase is written with "phase": null.
        if (regression.phase) {
            json.number(std::uint64_t{*regression.phase});
        } else {
            json.null();
        }
        json.key("message");
        json.string(regression.message);
        json.end_object();
    }
    json.end_array(Place::Break);
    json.key("exit_status", Place::Break);
    // exit_status() is widened to std::int64_t to pick the signed number overload.
    json.number(std::int64_t{comparison.exit_status()});
    json.end_object(Place::Break);
    return std::move(json).finish();
}

// Each and_then runs only if the step before it succeeded, so a failed create skips the write and
// the commit. The errno of the first failure becomes one Error that shows the path as lossy UTF-8.
tl::expected<void, Error> write_file_atomically(const std::string& path, std::string_view text) {
    TemporaryFile file;
    const auto written =
        file.create(path).and_then([&] { return file.write_all(text); }).and_then([&] { return file.commit(path); });
    if (!written) {
        return tl::make_unexpected(
            Error(fmt::format(error_text::cannot_write, runtime::lossy_utf8(path), std::strerror(written.error()))));
    }
    return {};
}

}  // namespace vorn::compare
