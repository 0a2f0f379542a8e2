/*
 * Table tests of EventFilter. parse turns a comma-separated list of directives, each a level or
 * target=level, into a filter or an empty result. parse_or_info falls back to the single directive
 * "info" when the text is rejected. enabled(level, target) decides each event. A last test pins
 * parse_level_filter, which reads a level name in any letter case.
 */
#include "vorn/runtime/logging.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using vorn::runtime::EventFilter;
using vorn::runtime::Level;
using vorn::runtime::LevelFilter;

// One row: the directive text, an event's level and target, and whether the filter built from that
// text lets the event pass.
struct FilterCase {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool enabled;
};

// parse_or_info, as init_tracing applies it.
constexpr FilterCase filter_cases[] = {
    {"debug", Level::Debug, "vorn_codegen::exchange", true},
    {"debug", Level::Trace, "vorn_codegen::exchange", false},
    {"DEBUG", Level::Debug, "anything", true},
    {"Warn", Level::Warn, "anything", true},
    {"Warn", Level::Info, "anything", false},
    {"trace", Level::Trace, "vorn_exchange", true},
    // A target covers itself and its "::" descendants only.
    {"vorn_exchange=debug,warn", Level::Debug, "vorn_exchange", true},
    {"vorn_exchange=debug,warn", Level::Debug, "vorn_exchange::diagnostic", true},
    {"vorn_exchange=debug,warn", Level::Trace, "vorn_exchange", false},
    {"vorn_exchange=debug,warn", Level::Debug, "vorn_exchange_x", false},
    {"vorn_exchange=debug,warn", Level::Debug, "vorn_codegen::exchange", false},
    {"vorn_exchange=debug,warn", Level::Info, "vorn_codegen::exchange", false},
    {"vorn_exchange=debug,warn", Level::Warn, "vorn_codegen::exchange", true},
    {"vorn=debug", Level::Debug, "vorn_exchange", false},
    {"vorn=debug", Level::Debug, "vorn::exchange", true},
    {"vorn_exchange::diagnostic=debug", Level::Debug, "vorn_exchange", false},
    // An unparsable value is the single directive "info".
    {"garbage", Level::Info, "vorn_codegen", true},
    {"garbage", Level::Debug, "vorn_codegen", false},
    {"vorn_exchange=debug,garbage", Level::Debug, "vorn_exchange", false},
    {"vorn_exchange=debug,garbage", Level::Info, "vorn_exchange", true},
    // No directives: ERROR only.
    {"", Level::Error, "vorn_codegen", true},
    {"", Level::Warn, "vorn_codegen", false},
    {" , ,", Level::Error, "vorn_codegen", true},
    {" , ,", Level::Warn, "vorn_codegen", false},
    {"vorn_exchange=debug", Level::Warn, "vorn_codegen", false},
    {"vorn_exchange=debug", Level::Error, "vorn_codegen", true},
    {"off", Level::Error, "vorn_codegen", false},
    {"OFF", Level::Error, "vorn_codegen", false},
    {"info,vorn_exchange=off", Level::Error, "vorn_exchange::diagnostic", false},
    {"info,vorn_exchange=off", Level::Info, "vorn_codegen", true},
    // The longest matching target wins, whatever the order of the items.
    {"vorn_codegen=warn,vorn_codegen::exchange=debug", Level::Debug, "vorn_codegen::exchange", true},
    {"vorn_codegen=warn,vorn_codegen::exchange=debug", Level::Debug, "vorn_codegen::exchange::order", true},
    {"vorn_codegen=warn,vorn_codegen::exchange=debug", Level::Debug, "vorn_codegen", false},
    {"vorn_codegen=warn,vorn_codegen::exchange=debug", Level::Info, "vorn_codegen::storage", false},
    {"vorn_codegen=warn,vorn_codegen::exchange=debug", Level::Warn, "vorn_codegen::storage", true},
    {"vorn_codegen=warn,vorn_codegen::exchange=debug", Level::Warn, "vorn_exchange", false},
    {"vorn_codegen::exchange=debug,vorn_codegen=warn", Level::Debug, "vorn_codegen::exchange::reuse", true},
    {"vorn_codegen::exchange=debug,vorn_codegen=warn", Level::Info, "vorn_codegen", false},
    {"vorn_codegen::exchange=error,vorn_codegen=trace", Level::Warn, "vorn_codegen::exchange", false},
    {"vorn_codegen::exchange=error,vorn_codegen=trace", Level::Trace, "vorn_codegen::estimate", true},
    // Repeated levels and targets: the last one counts.
    {"trace,warn", Level::Info, "vorn_codegen", false},
    {"vorn_exchange=debug,vorn_exchange=error", Level::Debug, "vorn_exchange", false},
    {"vorn_exchange=debug,vorn_exchange=error", Level::Error, "vorn_exchange", true},
    // Blanks around items and around '=' are ignored.
    {" vorn_exchange = DEBUG , info ", Level::Debug, "vorn_exchange", true},
    {" vorn_exchange = DEBUG , info ", Level::Info, "vorn_codegen", true},
    {" vorn_exchange = DEBUG , info ", Level::Debug, "vorn_codegen", false},
};

// The rows expect the most specific target directive covering the event's target to decide, else
// the bare level, else ERROR only. With "vorn_codegen=warn,vorn_codegen::exchange=debug", target
// vorn_codegen::exchange::order matches both, the longer wins and DEBUG passes.
// vorn_codegen::storage falls to warn, so INFO is blocked.
TEST(EventFilter, DirectivesDecideWhichEventsPass) {
    for (const FilterCase& c : filter_cases) {
        // One bad item discards the whole text: "vorn_exchange=debug,garbage" loses its valid item
        // too and blocks DEBUG for vorn_exchange.
        const EventFilter filter = EventFilter::parse_or_info(c.directives);
        // The message names directives, level and target because one test covers every row.
        EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
            << "directives \"" << c.directives << "\", level " << vorn::runtime::level_name(c.level) << ", target "
            << c.target;
    }
}

// parse returns an empty result for any item that is neither a level name nor target=level.
// Targets are letters, digits and underscores joined by single "::". A bare target, an empty side
// of '=', a second '=' or an unknown level name all fail.
TEST(EventFilter, RejectsEveryItemThatIsNotALevelOrTargetLevel) {
    constexpr std::string_view rejected[] = {
        "garbage",
        "debug,garbage",
        "vorn_exchange",
        "=debug",
        "vorn=",
        "vorn=loud",
        "a:b=debug",
        "a::=debug",
        "::a=debug",
        "a::::b=debug",
        "a b=debug",
        "a-b=debug",
        "info=debug=trace",
        "[span]=debug",
        "debug info",
        "warning",
        "vorn_exchange=debug,2",
    };
    for (const std::string_view text : rejected) {
        EXPECT_FALSE(EventFilter::parse(text).has_value()) << "directives \"" << text << "\"";
    }
    // Empty items are skipped, so an empty text, bare commas and a leading or trailing comma still
    // parse.
    constexpr std::string_view accepted[] = {
        "", ",,", "OFF", "a::b::c=TRACE", "a1_B=info", "debug,", ",vorn_exchange=debug",
    };
    for (const std::string_view text : accepted) {
        EXPECT_TRUE(EventFilter::parse(text).has_value()) << "directives \"" << text << "\"";
    }
}

TEST(EventFilter, LevelNamesParseInAnyCase) {
    struct NameCase {
        std::string_view text;
        std::optional<LevelFilter> level;
    };
    // Names must match a whole word, ignoring case. An empty string, a prefix such as "inf", a
    // longer word such as "infos" or a digit give nullopt.
    constexpr NameCase cases[] = {
        {"off", LevelFilter::Off},   {"ERROR", LevelFilter::Error}, {"wArN", LevelFilter::Warn},
        {"Info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"TRACE", LevelFilter::Trace},
        {"", std::nullopt},          {"inf", std::nullopt},         {"infos", std::nullopt},
        {"5", std::nullopt},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(vorn::runtime::parse_level_filter(c.text), c.level) << c.text;
    }
}

}  // namespace
