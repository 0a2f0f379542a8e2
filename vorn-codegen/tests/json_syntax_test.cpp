// The strict JSON syntax checker and token scanners the snapshot reader
// relies on to locate syntax errors and to check values it skips.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/codegen/exchange/detail/json_syntax.hpp"

namespace vorn::codegen::json_syntax {
namespace {

// stop is the offset where scanning ended: the end of the number when it is valid, or the first
// byte that breaks the grammar.
struct NumberCase {
    std::string text;
    bool valid;
    bool negative;
    bool integer;
    std::size_t stop;  // offset of the end or of the offending byte
};

TEST(JsonSyntaxScanNumber, FollowsTheGrammarAndStopsAtTheOffendingByte) {
    // "123," stops at 3 and is valid, because a comma, ']', '}' or space may follow a number.
    // "1E+9\"" is rejected at the quote (offset 4). "01" stops at 1, the digit after a leading
    // zero. "+1" stops at 0.
    const NumberCase cases[] = {
        {"0", true, false, true, 1},
        {"-0", true, true, true, 2},
        {"123,", true, false, true, 3},
        {"1.5]", true, false, false, 3},
        {"1e2 ", true, false, false, 3},
        {"-1.25E-10}", true, true, false, 9},
        {"1E+9\"", false, false, false, 4},
        {"01", false, false, false, 1},
        {"-", false, true, false, 1},
        {"-a", false, true, false, 1},
        {"1.", false, false, false, 2},
        {"1.e3", false, false, false, 2},
        {"1e", false, false, false, 2},
        {"1e+", false, false, false, 3},
        {"1.5.3", false, false, false, 3},
        {"12a", false, false, false, 2},
        {std::string("1\0", 2), false, false, false, 1},
        {"+1", false, false, false, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string& text = c.text;
        // The scanner takes a [begin, end) pointer range, and stop is a pointer into it.
        const NumberToken token = scan_number(text.data(), text.data() + text.size());
        EXPECT_EQ(token.valid, c.valid);
        EXPECT_EQ(token.stop - text.data(), static_cast<std::ptrdiff_t>(c.stop));
        // The sign and integer flags are compared only for valid tokens.
        if (c.valid) {
            EXPECT_EQ(token.negative, c.negative);
            EXPECT_EQ(token.integer, c.integer);
        }
    }
}

// The word must match exactly and be followed by the end of input or a delimiter. "truex" and
// "tru" fail, and "Null" fails on case.
TEST(JsonSyntaxScanLiteral, NeedsTheWholeWordAndADelimiter) {
    const struct {
        std::string text;
        std::string_view word;
        bool matches;
    } cases[] = {
        {"true", "true", true}, {"true,", "true", true},  {"null}", "null", true}, {"false ", "false", true},
        {"tru", "true", false}, {"truex", "true", false}, {"nul", "null", false},  {"Null", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scan_literal(c.text.data(), c.text.data() + c.text.size(), c.word), c.matches);
    }
}

TEST(JsonSyntaxChecker, AcceptsValidDocuments) {
    // The inputs cover surrounding whitespace, every escape including a surrogate pair, raw
    // non-ASCII bytes inside a string, and ten levels of nesting.
    for (const char* text :
         {"0", " [] ", "{}", R"({"a": [1, -2.5e3, true, false, null, "\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"]})",
          "\"\xf4\x8f\xbf\xbf\"", "[[[[[[[[[[]]]]]]]]]]"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(find_json_syntax_error(text), std::nullopt);
    }
}

// A million levels would overflow a recursive descent parser's stack. The unclosed case must
// report its error at offset depth, the end of the input.
TEST(JsonSyntaxChecker, HandlesAnyNestingDepthWithoutRecursion) {
    const std::size_t depth = 1'000'000;
    EXPECT_EQ(find_json_syntax_error(std::string(depth, '[') + std::string(depth, ']')), std::nullopt);
    const auto error = find_json_syntax_error(std::string(depth, '['));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->offset, depth);
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode reads the file's bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The checker decides what the reader calls a syntax error, so it must agree
// with the corpus wherever the corpus is definite.
TEST(JsonSyntaxChecker, AgreesWithTheConformanceCorpus) {
    // The corpus path comes from a build-time macro. The test skips rather than fails when the
    // directory is absent.
    const std::filesystem::path dir = VORN_JSONTESTSUITE_DIR;
    if (!std::filesystem::is_directory(dir)) {
        GTEST_SKIP() << "JSON conformance corpus not found at " << dir << "; skipping";
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Only .json files whose names start with y_ (must be accepted) or n_ (must be rejected)
        // are checked. rfind(prefix, 0) == 0 is a prefix test. Other names are skipped.
        if (entry.path().extension() != ".json" || (name.rfind("y_", 0) != 0 && name.rfind("n_", 0) != 0)) {
            continue;
        }
        SCOPED_TRACE(name);
        const std::string text = read_file(entry.path());
        const auto error = find_json_syntax_error(text);
        if (name[0] == 'y') {
            EXPECT_FALSE(error) << error->message << " at offset " << error->offset;
        } else {
            ASSERT_TRUE(error) << "accepted";
            // A rejected file's error offset must lie within the text, at most its length.
            EXPECT_LE(error->offset, text.size());
        }
    }
}

}  // namespace
}  // namespace vorn::codegen::json_syntax
