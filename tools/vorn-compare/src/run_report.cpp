// Report reader on simdjson's DOM: a report is small (a few entries per
// timed run), so the whole document is parsed and checked before any value
// is used, and a document that is not valid JSON is rejected as a whole.

#include "vorn/compare/run_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <simdjson.h>

#include "vorn/runtime/file_descriptor.hpp"
#include "vorn/runtime/utf8.hpp"

namespace vorn::compare {
namespace {

namespace dom = simdjson::dom;

// Upper bound for the phase id and for each figure, although the figures are stored in 64-bit
// fields.
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Top-level context values kept; "options" is kept key by key.
constexpr std::array<std::string_view, 8> kept_context = {
    "date",
    "host_name",
    "executable",
    "library_build_type",
    "vorn_tests_version",
    "vorn_tests_commit",
    "snapshot",
    "snapshot_fingerprint",
};
// These keys, together with every "options." key except "options.shard", are the context entries
// that context_must_agree requires to match.
constexpr std::array<std::string_view, 3> agreeing_context = {"snapshot_fingerprint", "library_build_type",
                                                              "host_name"};
constexpr std::string_view options_prefix = "options.";

// Paths need not be valid UTF-8, so messages show them through lossy_utf8.
std::string shown(const std::string& path) { return runtime::lossy_utf8(path); }

Error path_error(const std::string& path, std::string_view detail) {
    return Error(fmt::format("{}: {}", shown(path), detail));
}

// Messages read like "runs/a.json: benchmarks[3]: ", followed by the detail. The index is the
// entry's position in the "benchmarks" array.
Error entry_error(const std::string& path, std::size_t index, std::string_view detail) {
    return Error(fmt::format("{}: benchmarks[{}]: {}", shown(path), index, detail));
}

// The whole text of a regular file. Opening does not block, and anything
// but a regular file (a FIFO, a device, a folder) is refused before it is
// read, so reading never hangs.
tl::expected<std::string, Error> read_text(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The file type is
    // checked afterwards on the same descriptor, so the file that was checked is the one that is
    // read.
    const runtime::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        return tl::make_unexpected(path_error(path, fmt::format(error_text::cannot_open, std::strerror(errno))));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return tl::make_unexpected(path_error(path, fmt::format(error_text::cannot_read, std::strerror(errno))));
    }
    if (!S_ISREG(status.st_mode)) {
        return tl::make_unexpected(path_error(path, error_text::not_regular_file));
    }
    std::string text;
    // st_size is only a capacity hint. Reading continues until read returns 0, so a file that
    // grows or shrinks meanwhile is still read to its end.
    text.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, 65536> buffer{};
    while (true) {
        // A read interrupted by a signal is retried. Any other error ends the read with that
        // errno.
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::make_unexpected(path_error(path, fmt::format(error_text::cannot_read, std::strerror(errno))));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// Any JSON number becomes a double, so integers above 2^53 may lose precision. A value that is not
// a number gives nullopt.
std::optional<double> number_of(dom::element value) {
    switch (value.type()) {
    case dom::element_type::INT64:
        return static_cast<double>(value.get_int64().value_unsafe());
    case dom::element_type::UINT64:
        return static_cast<double>(value.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
        return value.get_double().value_unsafe();
    default:
        return std::nullopt;
    }
}

// Accepts only whole numbers in [0, max], whatever their JSON form. With max_u32: -1 gives
// nullopt, 4294967296 gives nullopt, 196.0 gives 196, and 196.5 gives nullopt.
std::optional<std::uint64_t> whole_number_of(dom::element value, std::uint64_t max) {
    switch (value.type()) {
    case dom::element_type::INT64: {
        const std::int64_t number = value.get_int64().value_unsafe();
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(number);
    }
    case dom::element_type::UINT64: {
        const std::uint64_t number = value.get_uint64().value_unsafe();
        return number <= max ? std::optional(number) : std::nullopt;
    }
    case dom::element_type::DOUBLE: {
        // 196.0 and 1.96e2 are whole numbers too.
        const double number = value.get_double().value_unsafe();
        // The comparison is written negated so that NaN is rejected as well. The floor test
        // rejects fractional values.
        if (!(number >= 0.0) || number > static_cast<double>(max) || std::floor(number) != number) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(number);
    }
    default:
        return std::nullopt;
    }
}

// Exactly 16 lowercase hex digits. Uppercase digits or any other length are refused.
bool is_fingerprint(std::string_view text) {
    return text.size() == 16 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the values of one benchmark entry; every failure names the entry.
class EntryReader {
public:
    // Keeps a reference to path and a simdjson view into the parser's document, so a reader must
    // not outlive either of them.
    EntryReader(const std::string& path, std::size_t index, dom::object entry)
        : path_(path), index_(index), entry_(entry) {}

    Error error(std::string_view detail) const { return entry_error(path_, index_, detail); }

    // A missing key becomes a key_missing error that names the entry.
    tl::expected<dom::element, Error> field(std::string_view key) const {
        dom::element value;
        if (entry_.at_key(key).get(value) != simdjson::SUCCESS) {
            return tl::make_unexpected(error(fmt::format(error_text::key_missing, key)));
        }
        return value;
    }

    tl::expected<std::string_view, Error> text(std::string_view key) const {
        return field(key).and_then([&](dom::element value) -> tl::expected<std::string_view, Error> {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS) {
                return tl::make_unexpected(error(fmt::format(error_text::not_string, key)));
            }
            return text;
        });
    }

    // The value must be whole and within max, as whole_number_of checks. Otherwise the error names
    // the key and the bound.
    tl::expected<std::uint64_t, Error> count(std::string_view key, std::uint64_t max) const {
        return field(key).and_then([&](dom::element value) -> tl::expected<std::uint64_t, Error> {
            const auto number = whole_number_of(value, max);
            if (!number) {
                return tl::make_unexpected(error(fmt::format(error_text::not_count, key, max)));
            }
            return *number;
        });
    }

    // A duration must be a finite number that is not negative. Zero is accepted.
    tl::expected<double, Error> time(std::string_view key) const {
        return field(key).and_then([&](dom::element value) -> tl::expected<double, Error> {
            const auto number = number_of(value);
            if (!number || !std::isfinite(*number) || *number < 0.0) {
                return tl::make_unexpected(error(fmt::format(error_text::not_time, key)));
            }
            return *number;
        });
    }

private:
    const std::string& path_;
    std::size_t index_;
    dom::object entry_;
};

// One iteration entry: its phase id, figures and time.
struct Sample {
    std::uint32_t phase = 0;
    PhaseFigures figures;
    double time_ms = 0;
};

// Checks are made in this order, and the first failure is returned: phase id, time_unit, which
// must be exactly "ms", the duration under the key chosen by time ("cpu_time" or "real_time"), the
// three counts, and the fingerprint.
tl::expected<Sample, Error> read_sample(const EntryReader& entry, TimeKind time) {
    Sample sample;
    const auto phase = entry.count("phase", max_u32);
    if (!phase) {
        return tl::make_unexpected(phase.error());
    }
    sample.phase = static_cast<std::uint32_t>(*phase);
    const auto unit = entry.text("time_unit");
    if (!unit) {
        return tl::make_unexpected(unit.error());
    }
    if (*unit != "ms") {
        return tl::make_unexpected(entry.error(fmt::format(error_text::wrong_time_unit, runtime::lossy_utf8(*unit))));
    }
    const auto duration = entry.time(time_key(time));
    if (!duration) {
        return tl::make_unexpected(duration.error());
    }
    sample.time_ms = *duration;
    // Each count is written straight into its field of sample.figures through the target pointer.
    const struct {
        std::string_view key;
        std::uint64_t max;
        std::uint64_t* target;
    } counts[] = {
        {"transfers", max_u32, &sample.figures.transfers},
        {"horizon_cycles", max_u32, &sample.figures.horizon_cycles},
        {"lower_bound_gap_cycles", max_u32, &sample.figures.lower_bound_gap_cycles},
    };
    for (const auto& count : counts) {
        const auto value = entry.count(count.key, count.max);
        if (!value) {
            return tl::make_unexpected(value.error());
        }
        *count.target = *value;
    }
    const auto fingerprint = entry.text("row_fingerprint");
    if (!fingerprint) {
        return tl::make_unexpected(fingerprint.error());
    }
    if (!is_fingerprint(*fingerprint)) {
        return tl::make_unexpected(entry.error(error_text::bad_fingerprint));
    }
    sample.figures.row_fingerprint = std::string(*fingerprint);
    return sample;
}

// A missing context, or one that is not an object, gives an empty context. Only the kept keys
// present are stored, each as its minified JSON text, so an absent key stays absent and later
// shows as "absent" in warnings.
RunContext read_context(dom::element root) {
    RunContext context;
    dom::object object;
    if (root["context"].get_object().get(object) != simdjson::SUCCESS) {
        return context;
    }
    for (const std::string_view key : kept_context) {
        dom::element value;
        if (object.at_key(key).get(value) == simdjson::SUCCESS) {
            context.emplace(key, simdjson::to_string(value));
        }
    }
    dom::object options;
    if (object["options"].get_object().get(options) == simdjson::SUCCESS) {
        // Every option is copied under its prefixed name, for example "options.shard". Its key is
        // made lossy UTF-8.
        for (const auto field : options) {
            context.emplace(fmt::format("{}{}", options_prefix, runtime::lossy_utf8(field.key)),
                            simdjson::to_string(field.value));
        }
    }
    return context;
}

// The message of a top-level "error"; its JSON text when it has no
// "message" string. A null "error" is no failure.
std::optional<std::string> read_failure(dom::object root) {
    dom::element error;
    if (root.at_key("error").get(error) != simdjson::SUCCESS || error.is_null()) {
        return std::nullopt;
    }
    std::string_view message;
    // A "message" string is used as it is. Otherwise the whole value is serialized, so "error":
    // "boom" becomes the quoted text "\"boom\"".
    if (error["message"].get_string().get(message) == simdjson::SUCCESS) {
        return runtime::lossy_utf8(message);
    }
    return std::string(simdjson::to_string(error));
}

}  // namespace

// Maps the time kind to the report key read for each sample's duration: Cpu reads "cpu_time" and
// any other kind reads "real_time".
std::string_view time_key(TimeKind kind) { return kind == TimeKind::Cpu ? "cpu_time" : "real_time"; }

// For example, "options.shard" gives false, "options.repetitions" true, "host_name" true, and
// "date" false.
bool context_must_agree(std::string_view name) {
    if (name.starts_with(options_prefix)) {
        return name != "options.shard";
    }
    return std::find(agreeing_context.begin(), agreeing_context.end(), name) != agreeing_context.end();
}

// The root must be an object with a "benchmarks" array. Every entry must be an object with a
// string "run_type", including the entries that are skipped. Samples are grouped by phase id in a
// std::map, so report.phases comes out sorted by id.
tl::expected<ReportFile, Error> parse_report(const std::string& path, std::string_view text, TimeKind time) {
    dom::parser parser;
    dom::element root;
    // The parser needs readable padding after the text: copy into a padded
    // buffer (a report is small).
    const simdjson::padded_string padded(text);
    if (const auto code = parser.parse(padded).get(root); code != simdjson::SUCCESS) {
        return tl::make_unexpected(
            path_error(path, fmt::format(error_text::invalid_json, simdjson::error_message(code))));
    }
    dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return tl::make_unexpected(path_error(path, error_text::not_object));
    }
    dom::array entries;
    if (object["benchmarks"].get_array().get(entries) != simdjson::SUCCESS) {
        return tl::make_unexpected(path_error(path, error_text::no_benchmarks));
    }

    ReportFile report;
    report.path = path;
    report.context = read_context(root);
    report.failure = read_failure(object);
    std::map<std::uint32_t, PhaseRecord> phases;
    std::size_t index = 0;
    for (const dom::element item : entries) {
        dom::object entry_object;
        if (item.get_object().get(entry_object) != simdjson::SUCCESS) {
            return tl::make_unexpected(entry_error(path, index, error_text::entry_not_object));
        }
        const EntryReader entry(path, index, entry_object);
        // The reader already holds this entry's index, so incrementing here keeps indices matching
        // array positions, with skipped entries counted too.
        ++index;
        const auto run_type = entry.text("run_type");
        if (!run_type) {
            return tl::make_unexpected(run_type.error());
        }
        if (*run_type != "iteration") {
            continue;  // aggregates are derived from the samples
        }
        auto sample = read_sample(entry, time);
        if (!sample) {
            return tl::make_unexpected(std::move(sample.error()));
        }
        // For a phase that appears more than once, each sample's time is appended, but the figures
        // are replaced, so the last sample's figures are the ones kept.
        PhaseRecord& record = phases[sample->phase];
        record.phase = sample->phase;
        record.figures = std::move(sample->figures);
        record.times_ms.push_back(sample->time_ms);
        // The source file is kept so that a duplicate phase across files can name both files.
        record.file = path;
    }
    for (auto& [id, record] : phases) {
        report.phases.push_back(std::move(record));
    }
    return report;
}

// A regular file is read alone. A folder yields its non-hidden ".json" files sorted by name, and
// an empty list is an error. The first file's context is the reference, and later mismatches are
// only warnings. Every phase id must be unique across the whole side.
tl::expected<RunSide, Error> load_run_side(const std::string& path, TimeKind time) {
    struct stat status {};
    // stat follows symbolic links, so a link to a file or folder is treated as its target.
    if (::stat(path.c_str(), &status) != 0) {
        return tl::make_unexpected(path_error(path, fmt::format(error_text::cannot_open, std::strerror(errno))));
    }
    RunSide side;
    side.path = path;
    if (S_ISREG(status.st_mode)) {
        side.files.push_back(path);
    } else if (S_ISDIR(status.st_mode)) {
        std::error_code error;
        std::filesystem::directory_iterator folder(path, error);
        std::vector<std::string> names;
        // The loop ends on the first listing error, which is reported after the loop, so a partial
        // listing is never used.
        for (; !error && folder != std::filesystem::directory_iterator(); folder.increment(error)) {
            std::string name = folder->path().filename().string();
            if (!name.starts_with('.') && name.ends_with(".json")) {
                names.push_back(std::move(name));
            }
        }
        if (error) {
            return tl::make_unexpected(path_error(path, fmt::format(error_text::cannot_list, error.message())));
        }
        if (names.empty()) {
            return tl::make_unexpected(path_error(path, error_text::empty_folder));
        }
        // Sorting fixes the read order, and with it which file is the context reference, whatever
        // order the directory listing gives.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            side.files.push_back((std::filesystem::path(path) / name).string());
        }
    } else {
        return tl::make_unexpected(path_error(path, error_text::not_file_or_folder));
    }

    for (std::size_t i = 0; i < side.files.size(); ++i) {
        const std::string& file = side.files[i];
        auto text = read_text(file);
        if (!text) {
            return tl::make_unexpected(std::move(text.error()));
        }
        auto report = parse_report(file, *text, time);
        if (!report) {
            return tl::make_unexpected(std::move(report.error()));
        }
        if (i == 0) {
            side.context = report->context;
        } else {
            // For example: "b.json: host_name is "y", a.json has "x"". The values are JSON texts,
            // so strings keep their quotes.
            for (const auto& difference : context_differences(side.context, report->context)) {
                side.warnings.push_back(fmt::format("{}: {} is {}, {} has {}", shown(file), difference.name,
                                                    difference.second.value_or("absent"), shown(side.files.front()),
                                                    difference.first.value_or("absent")));
            }
        }
        // A report with a top-level error is recorded as a failure, but its phases are still
        // merged.
        if (report->failure) {
            side.failures.push_back({file, *report->failure});
        }
        for (auto& record : report->phases) {
            // try_emplace moves the record only when it is inserted. On a duplicate id, the
            // existing entry gives the first file's name for the error.
            const auto [found, inserted] = side.phases.try_emplace(record.phase, std::move(record));
            if (!inserted) {
                return tl::make_unexpected(Error(
                    fmt::format(error_text::duplicate_phase, found->first, shown(found->second.file), shown(file))));
            }
        }
    }
    return side;
}

// Compares the union of both contexts' names in sorted order, considering only the names that must
// agree. A side that lacks a name gives nullopt. For example, {host_name: "\"a\""} against an
// empty context yields one difference: host_name, "\"a\"", nullopt.
std::vector<ContextDifference> context_differences(const RunContext& first, const RunContext& second) {
    std::set<std::string> names;
    for (const auto& [name, value] : first) {
        names.insert(name);
    }
    for (const auto& [name, value] : second) {
        names.insert(name);
    }
    const auto value_of = [](const RunContext& context, const std::string& name) -> std::optional<std::string> {
        const auto found = context.find(name);
        return found == context.end() ? std::nullopt : std::optional(found->second);
    };
    std::vector<ContextDifference> differences;
    for (const auto& name : names) {
        if (!context_must_agree(name)) {
            continue;
        }
        auto a = value_of(first, name);
        auto b = value_of(second, name);
        if (a != b) {
            differences.push_back({name, std::move(a), std::move(b)});
        }
    }
    return differences;
}

}  // namespace vorn::compare
