#pragma once
// Why a comparison could not be made. An unreadable input, an option value
// out of range or an output that cannot be written is one Error; the tool
// prints "Error: " and its message on standard error and exits with status
// 2, so a script can tell "could not compare" (2) from "regressed" (1).
//
// A message starts with the file it is about, then says what is wrong:
//   runs/new/shard-2.json: benchmarks[14]: "cpu_time" is missing
// The fixed wording of every message is a constant below; the code that
// raises one formats that constant, so a message is never spelt twice.

#include <string>
#include <string_view>
#include <utility>

namespace vorn::compare {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
};

namespace error_text {

// Paths. Each is preceded by "{path}: ".
inline constexpr std::string_view cannot_open = "cannot open: {}";  // the system's error text
inline constexpr std::string_view cannot_read = "cannot read: {}";
inline constexpr std::string_view cannot_list = "cannot list the folder: {}";
inline constexpr std::string_view not_file_or_folder = "not a regular file or folder";
inline constexpr std::string_view not_regular_file = "not a regular file";
inline constexpr std::string_view empty_folder = "the folder holds no *.json file";

// Documents. Each is preceded by "{path}: ".
inline constexpr std::string_view invalid_json = "not readable JSON: {}";  // the parser's message
inline constexpr std::string_view not_object = "the document is not a JSON object";
inline constexpr std::string_view no_benchmarks = "no \"benchmarks\" array";

// Benchmark entries. Each is preceded by "{path}: benchmarks[{index}]: ".
inline constexpr std::string_view entry_not_object = "not an object";
inline constexpr std::string_view key_missing = "\"{}\" is missing";
inline constexpr std::string_view not_string = "\"{}\" is not a string";
inline constexpr std::string_view not_time = "\"{}\" is not a number of milliseconds from 0";
inline constexpr std::string_view not_count = "\"{}\" is not a whole number from 0 to {}";
inline constexpr std::string_view wrong_time_unit = "\"time_unit\" is \"{}\", expected \"ms\"";
inline constexpr std::string_view bad_fingerprint = "\"row_fingerprint\" is not 16 lower-case hexadecimal digits";

// Sides.
inline constexpr std::string_view duplicate_phase = "phase {} is in both {} and {}";

// Output and options.
inline constexpr std::string_view cannot_write = "cannot write {}: {}";
inline constexpr std::string_view alpha_range = "--alpha: {} is not a number between 0 and 1 (both excluded)";
inline constexpr std::string_view slowdown_range = "--max-slowdown: {} is not a percentage from 0";

}  // namespace error_text
}  // namespace vorn::compare
