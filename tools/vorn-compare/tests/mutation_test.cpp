// Mutated reports: whatever a damaged file holds, reading it either fails
// with a message naming the file, or gives a report that compares, prints
// and writes valid JSON. Run under the sanitizers this also shows that no
// input reads out of bounds.

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "vorn/compare/comparison.hpp"
#include "vorn/compare/json_output.hpp"
#include "vorn/compare/run_report.hpp"
#include "vorn/compare/text_output.hpp"

namespace vorn::compare {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VORN_COMPARE_DATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One random edit: a byte replaced by a JSON-significant one, a span
// removed, or a span repeated.
std::string mutate(std::string text, std::mt19937_64& random) {
    constexpr std::string_view bytes = "{}[]\",:-+.eE0123456789 nul\\\xff";
    std::uniform_int_distribution<std::size_t> position(0, text.size() - 1);
    std::uniform_int_distribution<std::size_t> length(1, 64);
    const std::size_t at = position(random);
    switch (random() % 3) {
    case 0:
        text[at] = bytes[random() % bytes.size()];
        break;
    case 1:
        text.erase(at, length(random));
        break;
    default:
        text.insert(at, text.substr(at, length(random)));
        break;
    }
    return text;
}

RunSide one_file(ReportFile report) {
    RunSide side;
    side.path = report.path;
    side.files = {report.path};
    side.context = report.context;
    for (auto& record : report.phases) {
        side.phases.emplace(record.phase, std::move(record));
    }
    return side;
}

TEST(MutatedReports, FailCleanlyOrCompare) {
    const std::string original = fixture("run-b.json");
    const auto baseline = parse_report("run-a.json", fixture("run-a.json"), TimeKind::Cpu);
    ASSERT_TRUE(baseline);
    const RunSide before = one_file(*baseline);
    std::mt19937_64 random(15);
    std::size_t read = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string text = original;
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            text = mutate(std::move(text), random);
        }
        auto report = parse_report("m.json", text, TimeKind::Cpu);
        if (!report) {
            EXPECT_TRUE(report.error().message().starts_with("m.json: ")) << report.error().message();
            continue;
        }
        ++read;
        const RunSide after = one_file(std::move(*report));
        CompareOptions options;
        options.max_slowdown_percent = 1.0;
        const Comparison comparison = compare_runs(before, after, options);
        EXPECT_FALSE(render_text(comparison, before, after).empty());
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        EXPECT_EQ(parser.parse(simdjson::padded_string(comparison_json(comparison, before, after))).get(root),
                  simdjson::SUCCESS);
    }
    // The edits must leave enough documents readable to exercise the rest.
    EXPECT_GT(read, 100U);
}

}  // namespace
}  // namespace vorn::compare
