#include "vorn/compare/json_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "vorn/runtime/json_text.hpp"
#include "vorn/runtime/utf8.hpp"

namespace vorn::compare {
namespace {

// Appends JSON values to one document.
class JsonText {
public:
    void raw(std::string_view text) { text_ += text; }
    void string(std::string_view text) { runtime::append_json_string(text_, text); }
    void key(std::string_view name) {
        string(name);
        text_ += ": ";
    }
    void number(double value) {
        if (std::isfinite(value)) {
            fmt::format_to(std::back_inserter(text_), "{}", value);
        } else {
            text_ += "null";
        }
    }
    void number(std::uint64_t value) { fmt::format_to(std::back_inserter(text_), "{}", value); }
    void number(std::int64_t value) { fmt::format_to(std::back_inserter(text_), "{}", value); }
    void optional_number(const std::optional<double>& value) {
        if (value) {
            number(*value);
        } else {
            text_ += "null";
        }
    }
    void boolean(bool value) { text_ += value ? "true" : "false"; }

    // {"baseline": a, "contender": b}
    template <class Value>
    void pair(std::string_view name, const Value& baseline, const Value& contender) {
        key(name);
        text_ += "{\"baseline\": ";
        put(baseline);
        text_ += ", \"contender\": ";
        put(contender);
        text_ += '}';
    }

    std::string take() && { return std::move(text_); }

private:
    void put(const std::string& value) { string(value); }
    void put(double value) { number(value); }
    void put(std::uint64_t value) { number(value); }

    std::string text_;
};

void side_json(JsonText& json, std::string_view name, const RunSide& side) {
    json.raw(",\n  ");
    json.key(name);
    json.raw("{");
    json.key("path");
    json.string(side.path);
    json.raw(", ");
    json.key("files");
    json.raw("[");
    for (std::size_t i = 0; i < side.files.size(); ++i) {
        json.raw(i == 0 ? "" : ", ");
        json.string(side.files[i]);
    }
    json.raw("], ");
    json.key("phases");
    json.number(std::uint64_t{side.phases.size()});
    json.raw(", ");
    json.key("failures");
    json.raw("[");
    for (std::size_t i = 0; i < side.failures.size(); ++i) {
        json.raw(i == 0 ? "{" : ", {");
        json.key("file");
        json.string(side.failures[i].file);
        json.raw(", ");
        json.key("message");
        json.string(side.failures[i].message);
        json.raw("}");
    }
    json.raw("], ");
    // The context values are JSON texts the reader checked.
    json.key("context");
    json.raw("{");
    bool first = true;
    for (const auto& [key, value] : side.context) {
        json.raw(first ? "" : ", ");
        first = false;
        json.key(key);
        json.raw(value);
    }
    json.raw("}}");
}

void phase_json(JsonText& json, const PhaseComparison& row) {
    json.raw("{");
    json.key("phase");
    json.number(std::uint64_t{row.phase});
    json.raw(", ");
    json.pair("transfers", row.baseline.transfers, row.contender.transfers);
    json.raw(", ");
    json.pair("horizon_cycles", row.baseline.horizon_cycles, row.contender.horizon_cycles);
    json.raw(", ");
    json.key("horizon_difference");
    json.number(row.horizon_difference());
    json.raw(", ");
    json.pair("lower_bound_gap_cycles", row.baseline.lower_bound_gap_cycles, row.contender.lower_bound_gap_cycles);
    json.raw(", ");
    json.pair("row_fingerprint", row.baseline.row_fingerprint, row.contender.row_fingerprint);
    json.raw(", ");
    json.key("programs_changed");
    json.boolean(row.programs_changed());
    json.raw(", ");
    json.pair("runs", std::uint64_t{row.baseline_time.runs}, std::uint64_t{row.contender_time.runs});
    json.raw(", ");
    json.pair("min_ms", row.baseline_time.min_ms, row.contender_time.min_ms);
    json.raw(", ");
    json.pair("median_ms", row.baseline_time.median_ms, row.contender_time.median_ms);
    json.raw(", ");
    json.pair("max_ms", row.baseline_time.max_ms, row.contender_time.max_ms);
    json.raw(", ");
    json.key("ratio");
    json.optional_number(row.ratio);
    json.raw(", ");
    json.key("test");
    json.string(row.u_test ? "mann-whitney-u" : "range");
    json.raw(", ");
    json.key("u_test");
    if (row.u_test) {
        json.raw("{");
        json.key("method");
        json.string(u_test_method_name(row.u_test->method));
        json.raw(", ");
        json.key("u1");
        json.number(row.u_test->u1);
        json.raw(", ");
        json.key("p_value");
        json.number(row.u_test->p_value);
        json.raw("}");
    } else {
        json.raw("null");
    }
    json.raw(", ");
    json.key("verdict");
    json.string(verdict_name(row.verdict));
    json.raw("}");
}

void id_array(JsonText& json, std::string_view name, const std::vector<std::uint32_t>& ids) {
    json.raw(",\n  ");
    json.key(name);
    json.raw("[");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        json.raw(i == 0 ? "" : ", ");
        json.number(std::uint64_t{ids[i]});
    }
    json.raw("]");
}

class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    // Creates a new file beside `target`; the system's error on failure.
    tl::expected<void, int> create(const std::string& target) {
        const std::filesystem::path path(target);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto name = fmt::format(".{}.{}{}.tmp", path.filename().string(), ::getpid(),
                                          attempt == 0 ? std::string() : fmt::format("-{}", attempt));
            std::string candidate = (path.parent_path() / name).string();
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = std::move(candidate);
                return {};
            }
            if (errno != EEXIST) {
                return tl::make_unexpected(errno);
            }
        }
        return tl::make_unexpected(EEXIST);
    }

    tl::expected<void, int> write_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t written = ::write(fd_, text.data(), text.size());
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

    // Flushes, closes and renames the file over `target`; it is then no
    // longer removed.
    tl::expected<void, int> commit(const std::string& target) {
        if (::fsync(fd_) != 0) {
            return tl::make_unexpected(errno);
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return tl::make_unexpected(errno);
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return tl::make_unexpected(errno);
        }
        path_.clear();
        return {};
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

std::string comparison_json(const Comparison& comparison, const RunSide& baseline, const RunSide& contender) {
    JsonText json;
    json.raw("{\n  ");
    json.key("tool");
    json.string(tool_name);
    json.raw(", ");
    json.key("version");
    json.string(tool_version);
    json.raw(",\n  ");
    json.key("time");
    json.string(time_key(comparison.options.time));
    json.raw(", ");
    json.key("alpha");
    json.number(comparison.options.alpha);
    json.raw(", ");
    json.key("max_slowdown_percent");
    json.optional_number(comparison.options.max_slowdown_percent);
    json.raw(", ");
    json.key("expect_identical");
    json.boolean(comparison.options.expect_identical);
    json.raw(", ");
    json.key("min_u_test_runs");
    json.number(std::uint64_t{min_u_test_runs});
    side_json(json, "baseline", baseline);
    side_json(json, "contender", contender);
    json.raw(",\n  ");
    json.key("phases");
    json.raw("[");
    for (std::size_t i = 0; i < comparison.phases.size(); ++i) {
        json.raw(i == 0 ? "\n    " : ",\n    ");
        phase_json(json, comparison.phases[i]);
    }
    json.raw(comparison.phases.empty() ? "]" : "\n  ]");
    id_array(json, "baseline_only", comparison.baseline_only);
    id_array(json, "contender_only", comparison.contender_only);
    json.raw(",\n  ");
    json.key("geometric_mean_ratio");
    json.optional_number(comparison.geometric_mean_ratio);
    json.raw(", ");
    json.key("geometric_mean_phases");
    json.number(std::uint64_t{comparison.geometric_mean_phases});
    json.raw(",\n  ");
    json.key("regressions");
    json.raw("[");
    for (std::size_t i = 0; i < comparison.regressions.size(); ++i) {
        const Regression& regression = comparison.regressions[i];
        json.raw(i == 0 ? "\n    {" : ",\n    {");
        json.key("kind");
        json.string(regression_kind_name(regression.kind));
        json.raw(", ");
        json.key("phase");
        if (regression.phase) {
            json.number(std::uint64_t{*regression.phase});
        } else {
            json.raw("null");
        }
        json.raw(", ");
        json.key("message");
        json.string(regression.message);
        json.raw("}");
    }
    json.raw(comparison.regressions.empty() ? "]" : "\n  ]");
    json.raw(",\n  ");
    json.key("exit_status");
    json.number(std::int64_t{comparison.exit_status()});
    json.raw("\n}\n");
    return std::move(json).take();
}

tl::expected<void, Error> write_file_atomically(const std::string& path, std::string_view text) {
    TemporaryFile file;
    const auto written = file.create(path)
                             .and_then([&] { return file.write_all(text); })
                             .and_then([&] { return file.commit(path); });
    if (!written) {
        return tl::make_unexpected(
            Error(fmt::format(error_text::cannot_write, runtime::lossy_utf8(path), std::strerror(written.error()))));
    }
    return {};
}

}  // namespace vorn::compare
