#include "vorn/runtime/json_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AppendJsonString, EscapesWhatJsonRequires) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"runs/a.json", R"("runs/a.json")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"line\nfeed\ttab\x01", R"("line\u000afeed\u0009tab\u0001")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        // Starting from "[" shows the call appends rather than overwrites.
        std::string out = "[";
        vorn::runtime::append_json_string(out, c.text);
        EXPECT_EQ(out, "[" + c.json) << c.text;
    }
}

}  // namespace
