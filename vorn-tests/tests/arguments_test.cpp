/*
 * Tests the command-line parser. They check the default and fully set arguments, that every kind
 * of usage error exits with status 2 and a message only on standard error, the k/n shard syntax
 * and its text form, and that help and version print to standard output with status 0.
 */
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "vorn/driver/arguments.hpp"

namespace vorn::driver {
namespace {

// Puts the program name in front of the words, as a real argv would have. The pointers stay valid
// because words lives until parse_arguments returns.
ParseOutcome parse(std::vector<std::string> words) {
    std::vector<const char*> argv{"vorn-tests"};
    for (const auto& word : words) {
        argv.push_back(word.c_str());
    }
    return parse_arguments(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseArguments, DefaultsAndEveryOption) {
    const auto plain = parse({"s.json"});
    ASSERT_TRUE(std::holds_alternative<Arguments>(plain));
    Arguments expected;
    expected.snapshot = "s.json";
    EXPECT_EQ(std::get<Arguments>(plain), expected);

    // Options may come before and after the snapshot. Repeated --phase values accumulate in order,
    // and each number may reach the largest value of its type.
    const auto full = parse({"--phase",
                             "7",
                             "s.json",
                             "--phase",
                             "4294967295",
                             "--footprint-only",
                             "--warmup",
                             "3",
                             "--iterations",
                             "18446744073709551615",
                             "--first-iteration-only",
                             "--select-widths",
                             "--replay-cache",
                             "--relocate-by",
                             "4096",
                             "--dump-tile",
                             "5",
                             "--json",
                             "out.json",
                             "--shard",
                             "2/3"});
    ASSERT_TRUE(std::holds_alternative<Arguments>(full));
    expected.phases = {7, 4294967295u};
    expected.footprint_only = true;
    expected.warmup = 3;
    expected.iterations = 18446744073709551615ull;
    expected.first_iteration_only = true;
    expected.select_widths = true;
    expected.replay_cache = true;
    expected.relocate_by = 4096;
    expected.dump_tile = 5;
    expected.json = "out.json";
    expected.shard = Shard{2, 3};
    EXPECT_EQ(std::get<Arguments>(full), expected);

    // --iterations 0 is the command's own check, not a parser error.
    const auto zero = parse({"--iterations", "0", "s.json"});
    ASSERT_TRUE(std::holds_alternative<Arguments>(zero));
    EXPECT_EQ(std::get<Arguments>(zero).iterations, 0u);

    // The relocation needs the replay cache only when it is given.
    const auto option_equals = parse({"--select-widths", "--replay-cache", "--relocate-by=0", "s.json"});
    ASSERT_TRUE(std::holds_alternative<Arguments>(option_equals));
}

TEST(ParseArguments, UsageErrorsExitWithTwo) {
    // The cases cover a missing or second snapshot and unknown options. They also cover numbers
    // with a sign, hex digits, spaces, a fraction, nothing at all, or one past the type's range,
    // and options given twice. Dependencies are broken too: --replay-cache without --select-widths
    // and --relocate-by without both. In --json s.json the snapshot is taken as the output file.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.json", "b.json"},
        {"--unknown", "s.json"},
        {"--warmup", "-1", "s.json"},
        {"--warmup", "0x10", "s.json"},
        {"--warmup", " 1", "s.json"},
        {"--warmup", "1.0", "s.json"},
        {"--warmup", "", "s.json"},
        {"--warmup", "18446744073709551616", "s.json"},
        {"--phase", "4294967296", "s.json"},
        {"--phase", "+3", "s.json"},
        {"--relocate-by", "4294967296", "--select-widths", "--replay-cache", "s.json"},
        {"--dump-tile", "x", "s.json"},
        {"--phase", "1", "2", "s.json"},
        {"--warmup", "1", "--warmup", "2", "s.json"},
        {"--footprint-only", "--footprint-only", "s.json"},
        {"--replay-cache", "s.json"},
        {"--relocate-by", "0", "s.json"},
        {"--relocate-by", "8", "--select-widths", "s.json"},
        {"--warmup"},
        {"--json", "", "s.json"},
        {"--json", "a.json", "--json", "b.json", "s.json"},
        {"--json", "s.json"},
        {"--shard", "2/2", "s.json"},
        {"--shard", "0/0", "s.json"},
        {"--shard", "1", "s.json"},
        {"--shard", "x/2", "s.json"},
        {"--shard", "0/1", "--shard", "0/1", "s.json"},
    };
    for (const auto& words : cases) {
        const auto outcome = parse(words);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(outcome)) << testing::PrintToString(words);
        const auto& exit = std::get<ParserExit>(outcome);
        EXPECT_EQ(exit.status, 2) << testing::PrintToString(words);
        EXPECT_TRUE(exit.out.empty()) << testing::PrintToString(words);
        EXPECT_FALSE(exit.err.empty()) << testing::PrintToString(words);
    }
}

TEST(ParseShard, KOfNWithKBelowN) {
    struct Case {
        std::string_view text;
        std::optional<Shard> shard;
    };
    // A shard must be k/n with k below n. Both parts are plain decimal numbers within 64 bits,
    // with no sign, spaces, hex, empty part or third part.
    const std::vector<Case> cases = {
        {"0/1", Shard{0, 1}},
        {"3/4", Shard{3, 4}},
        {"18446744073709551614/18446744073709551615", Shard{18446744073709551614ull, 18446744073709551615ull}},
        {"4/4", std::nullopt},
        {"5/4", std::nullopt},
        {"0/0", std::nullopt},
        {"1", std::nullopt},
        {"1/", std::nullopt},
        {"/2", std::nullopt},
        {"-1/2", std::nullopt},
        {"+1/2", std::nullopt},
        {"1/2/3", std::nullopt},
        {" 1/2", std::nullopt},
        {"1 /2", std::nullopt},
        {"0x1/2", std::nullopt},
        {"1/18446744073709551616", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_shard(c.text), c.shard) << c.text;
    }
    // shard_text gives back the same k/n form that parse_shard reads.
    EXPECT_EQ(shard_text(Shard{3, 4}), "3/4");
}

TEST(ParseArguments, HelpAndVersionGoToStandardOutput) {
    // Help also wins when it comes after a snapshot.
    for (const auto& words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"s.json", "--help"}}) {
        const auto outcome = parse(words);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(outcome));
        const auto& exit = std::get<ParserExit>(outcome);
        EXPECT_EQ(exit.status, 0);
        EXPECT_TRUE(exit.err.empty());
        EXPECT_NE(exit.out.find(command_about), std::string::npos) << exit.out;
    }
    const auto version = parse({"--version"});
    ASSERT_TRUE(std::holds_alternative<ParserExit>(version));
    EXPECT_EQ(std::get<ParserExit>(version).status, 0);
    EXPECT_EQ(std::get<ParserExit>(version).out, "vorn-tests 0.1.0\n");
}

}  // namespace
}  // namespace vorn::driver
