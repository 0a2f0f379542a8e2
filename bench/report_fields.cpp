// Reads figures out of the command's JSON report (vorn-tests --json) for the
// command suite's tables, so that the suite needs no JSON tool of its own.
//
//   bench-report-fields REPORT [--aggregate NAME] KEY...
//
// Prints one line per phase of the report, in report order: the values of
// the given keys of the phase's aggregate entry NAME (default "median"),
// separated by tabs. Integers and strings print as they are; other numbers
// with three decimals, like the report lines' milliseconds; null as "-".
// Exit status: 0 printed, 1 the report cannot be read or lacks a key,
// 2 usage error.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

namespace {

constexpr int failure_status = 1;
constexpr int usage_status = 2;

constexpr std::string_view usage = "usage: bench-report-fields REPORT [--aggregate NAME] KEY...\n";

std::string value_text(simdjson::dom::element value) {
    switch (value.type()) {
    case simdjson::dom::element_type::INT64:
        return fmt::format("{}", std::int64_t(value));
    case simdjson::dom::element_type::UINT64:
        return fmt::format("{}", std::uint64_t(value));
    case simdjson::dom::element_type::DOUBLE:
        return fmt::format("{:.3f}", double(value));
    case simdjson::dom::element_type::STRING:
        return std::string(std::string_view(value));
    case simdjson::dom::element_type::BOOL:
        return bool(value) ? "true" : "false";
    case simdjson::dom::element_type::NULL_VALUE:
        return "-";
    case simdjson::dom::element_type::ARRAY:
    case simdjson::dom::element_type::OBJECT:
        return simdjson::minify(value);
    }
    return "-";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.empty()) {
        std::fputs(usage.data(), stderr);
        return usage_status;
    }
    const std::string path(words.front());
    words.erase(words.begin());
    std::string aggregate = "median";
    if (words.size() >= 2 && words.front() == "--aggregate") {
        aggregate = std::string(words[1]);
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) {
        std::fputs(usage.data(), stderr);
        return usage_status;
    }

    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (const auto error = parser.load(path).get(root); error != simdjson::SUCCESS) {
        fmt::print(stderr, "bench-report-fields: {}: {}\n", path, simdjson::error_message(error));
        return failure_status;
    }
    simdjson::dom::array benchmarks;
    if (root["benchmarks"].get(benchmarks) != simdjson::SUCCESS) {
        fmt::print(stderr, "bench-report-fields: {}: no benchmarks array\n", path);
        return failure_status;
    }
    for (const simdjson::dom::element entry : benchmarks) {
        std::string_view name;
        if (entry["aggregate_name"].get(name) != simdjson::SUCCESS || name != aggregate) {
            continue;
        }
        std::string line;
        for (const std::string_view key : words) {
            simdjson::dom::element value;
            if (entry[key].get(value) != simdjson::SUCCESS) {
                fmt::print(stderr, "bench-report-fields: {}: an entry has no {}\n", path, key);
                return failure_status;
            }
            if (!line.empty()) {
                line += '\t';
            }
            line += value_text(value);
        }
        fmt::print("{}\n", line);
    }
    return 0;
}
