// vorn-golden: writes or checks the golden results of a suite. Exit status 0
// when written or identical, 1 when the results differ from the file, 2 for
// usage errors and files that cannot be read or written.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "vorn/golden/results.hpp"
#include "vorn/golden/suite.hpp"

namespace {

using namespace vorn::golden;

// Returned only when --check finds at least one differing, missing or unexpected line.
constexpr int differ_status = 1;
constexpr int usage_status = 2;

// Prints the message on stderr and returns the usage status, so each caller can write `return
// usage_error(...)`.
int usage_error(const std::string& message) {
    fmt::print(stderr, "vorn-golden: {}\n", message);
    return usage_status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Schedules a fixed suite of snapshots in every mode of the command and writes or checks\n"
        "one line of results per case, mode and phase.",
        "vorn-golden"};
    // A single-valued option given twice is a parse error instead of the last value winning;
    // --case overrides this below to collect every value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    std::string suite_text;
    std::string write_path;
    std::string check_path;
    std::vector<std::string> case_names;
    std::string source_dir = ".";
    app.add_option("--suite", suite_text, "test (every test run) or bench (make bench)")
        ->type_name("SUITE")
        ->required();
    auto* write = app.add_option("--write", write_path, "Write the results to FILE")->type_name("FILE");
    auto* check = app.add_option("--check", check_path, "Compare the results with FILE")->type_name("FILE");
    // Giving both options fails the parse. Giving neither is caught after parsing.
    write->excludes(check);
    app.add_option("--case", case_names,
                   "Run only this case (repeat the option for several); with --check only "
                   "their lines are compared")
        ->type_name("NAME")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--source-dir", source_dir, "Directory holding examples/ [default: .]")->type_name("DIR");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // `app.exit` prints the help or the error. Help reports 0, and every other parse error
        // becomes the usage status.
        const int status = app.exit(error);
        return status == 0 ? 0 : usage_status;
    }
    if (write->count() == 0 && check->count() == 0) {
        return usage_error("one of --write FILE and --check FILE is required");
    }
    const auto suite = parse_suite(suite_text);
    if (!suite) {
        return usage_error(suite.error());
    }
    // Unknown case names are reported before the --write/--case conflict is checked.
    const auto cases = select_cases(golden_suite(*suite), case_names);
    if (!cases) {
        return usage_error(cases.error());
    }
    // A golden file written from only some cases would lose the lines of every other case.
    if (write->count() != 0 && !case_names.empty()) {
        return usage_error("--case selects part of a suite; a golden file holds the whole suite");
    }

    std::vector<std::string> expected;
    if (check->count() != 0) {
        std::ifstream file(check_path, std::ios::binary);
        std::ostringstream text;
        // Reads the whole file. A file that cannot be opened fails `file`, and inserting no
        // characters sets `text`'s failbit, so an empty file is reported as unreadable too.
        text << file.rdbuf();
        if (!file || text.fail()) {
            return usage_error(fmt::format("cannot read {}", check_path));
        }
        // Drops the '#' header and blank lines, leaving only result lines.
        expected = result_lines(text.str());
    }

    std::vector<std::string> got;
    for (const GoldenCase& golden : *cases) {
        const auto started = std::chrono::steady_clock::now();
        // A case whose snapshot cannot be read or generated stops the run with the usage status,
        // before any file is written.
        auto lines = case_lines(golden, source_dir);
        if (!lines) {
            return usage_error(lines.error());
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        fmt::print(stderr, "vorn-golden: {} ({} lines, {:.1f} s)\n", golden.name, lines->size(), elapsed.count());
        got.insert(got.end(), lines->begin(), lines->end());
    }

    if (write->count() != 0) {
        // Write errors are checked after `close`, which flushes the buffered text.
        std::ofstream file(write_path, std::ios::binary | std::ios::trunc);
        file << golden_text(*suite, got);
        file.close();
        if (!file) {
            return usage_error(fmt::format("cannot write {}", write_path));
        }
        fmt::print(stderr, "vorn-golden: wrote {} lines to {}\n", got.size(), write_path);
        return 0;
    }
    // With --case, only the selected cases' lines are compared; otherwise every other case's
    // expected lines would be reported missing.
    const auto differences = compare_lines(expected, got, case_names);
    for (const LineDifference& difference : differences) {
        // Differences go to stdout, and the counts and progress go to stderr.
        fmt::print("{}\n", describe(difference));
    }
    if (!differences.empty()) {
        fmt::print(stderr, "vorn-golden: {} of the {} suite's results differ from {}\n", differences.size(),
                   suite_name(*suite), check_path);
        return differ_status;
    }
    fmt::print(stderr, "vorn-golden: {} results identical to {}\n", got.size(), check_path);
    return 0;
}
