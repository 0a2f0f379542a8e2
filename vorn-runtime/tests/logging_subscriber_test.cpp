// The subscriber, the process-wide installation and init_tracing. The tests
// that fork run first: they need a process in which nothing is installed yet,
// and the last test of this file installs a subscriber for good.

#include "vorn/runtime/logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "json_check.hpp"

namespace {

using vorn::runtime::EventFilter;
using vorn::runtime::Level;
using vorn::runtime::LogConfig;
using vorn::runtime::LogFormat;
using vorn::runtime::Subscriber;

// The shape of a timestamp: 'd' a decimal digit, anything else itself.
constexpr std::string_view timestamp_shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";

// Reports whether the 27-character timestamp shape matches `text` starting at `at`; a digit slot
// accepts any of 0 to 9, and every other slot accepts only its own character.
bool timestamp_at(std::string_view text, std::size_t at) {
    // Every caller passes `at` below the size, so the subtraction cannot wrap; with 30 characters
    // and `at` at 5, only 25 remain, and the check fails before any character is read.
    if (text.size() - at < timestamp_shape.size()) {
        return false;
    }
    for (std::size_t k = 0; k < timestamp_shape.size(); ++k) {
        const char c = text[at + k];
        const bool fits = timestamp_shape[k] == 'd' ? (c >= '0' && c <= '9') : c == timestamp_shape[k];
        if (!fits) {
            return false;
        }
    }
    return true;
}

// Copies the text but replaces each run that fits the shape with "TS" and skips all 27 of its
// characters, so expected lines can be written without knowing the clock.
std::string without_timestamps(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (timestamp_at(text, at)) {
            out += "TS";
            at += timestamp_shape.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// Lines captured from a LineWriter, one entry per call.
using Captured = std::shared_ptr<std::vector<std::string>>;

// The lambda holds its own copy of the shared pointer, so the vector lives as long as either the
// test or the writer; each writer call adds one entry, which lets tests count calls.
vorn::runtime::LineWriter capture_into(const Captured& captured) {
    return [captured](std::string_view line) { captured->emplace_back(line); };
}

// An empty optional unsets the variable instead of setting it empty; the cases rely on this, since
// an empty filter and an empty NO_COLOR behave differently from absent ones.
void set_variable(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Each member left empty means that variable is absent in the child.
struct Environment {
    std::optional<std::string> filter;
    std::optional<std::string> format;
    std::optional<std::string> no_colour;
};

// Runs `body` in a child process whose standard output is captured, with the
// given environment, and returns that output with timestamps replaced by TS.
std::string run_in_child(const Environment& environment, const std::function<void()>& body) {
    // The child inherits a copy of stdio's buffers and flushes stdout before it exits, so anything
    // still buffered here would also appear in the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    // In the child, descriptor 1 becomes the pipe's write end and the spare descriptors are
    // closed, so no write end stays open in the child once it exits.
    if (child == 0) {
        ::close(pipe_ends[0]);
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[1]);
        // The variables change only in the child, so the parent's environment stays as it was for
        // later tests.
        set_variable("VORN_LOG", environment.filter);
        set_variable("VORN_LOG_FORMAT", environment.format);
        set_variable("NO_COLOR", environment.no_colour);
        body();
        // _exit skips stdio's flushing and the test framework's exit handlers, so this flush is
        // what delivers report lines that are still buffered.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    // The parent closed its own write end just above; without that, read would never see end of
    // file.
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    // The pipe is drained before waitpid, because a child that writes more than the pipe holds
    // would block and never exit.
    while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashes or exits nonzero fails the test, but its partial output is still
    // returned for comparison.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return without_timestamps(output);
}

// Report lines through stdio with events of every level in between, as the
// command interleaves them.
void emit_sample_events() {
    // Report lines go through stdio and events go through the logging macros to the same standard
    // output, so the expected strings check that each log line lands between the report lines in
    // call order.
    fmt::print(stdout, "report 1\n");
    VORN_EVENT(Level::Error, "vorn_test", "error event", VORN_FIELD(n, 1));
    VORN_EVENT(Level::Warn, "vorn_test", "warn event", VORN_FIELD(n, 2));
    fmt::print(stdout, "report 2\n");
    VORN_EVENT(Level::Info, "vorn_test", "info event", VORN_FIELD(text, "a b"));
    VORN_EVENT(Level::Debug, "vorn_test", "debug event", VORN_FIELD(flag, true));
    VORN_EVENT(Level::Trace, "vorn_test", "trace event");
    // The list field is printed as [1, 2, 3] in plain lines, and as that same text inside a JSON
    // string.
    VORN_EVENT(Level::Debug, "vorn_test::inner", "inner debug event", VORN_FIELD(list, std::vector<int>{1, 2, 3}));
    VORN_EVENT(Level::Warn, "other", "other warn event");
    fmt::print(stdout, "report 3\n");
}

bool nothing_installed() { return vorn::runtime::installed_subscriber() == nullptr; }

// Each case runs in a fresh child, so an installation there never reaches this process; the skip
// covers a process that already has a subscriber, which every child would inherit.
TEST(InitTracing, EnvironmentDecidesWhatReachesStandardOutput) {
    if (!nothing_installed()) {
        GTEST_SKIP() << "a subscriber is already installed in this process";
    }
    struct Case {
        std::string_view name;
        Environment environment;
        bool call_init;
        std::string expected;
    };
    // Traced against the sample events: "garbage" falls back to info and keeps error, warn and
    // info for vorn_test plus the warn for other; "vorn_test=debug,warn" keeps debug for vorn_test
    // and vorn_test::inner but drops trace, and "JSON" in capitals still gives plain lines;
    // "debug,other=off" drops trace and the event for other; the empty filter keeps only the
    // error, coloured because NO_COLOR is empty.
    const Case cases[] = {
        {"not installed", {std::nullopt, "json", "1"}, false, "report 1\nreport 2\nreport 3\n"},
        {"unparsable filter is info",
         {"garbage", std::nullopt, "1"},
         true,
         "report 1\n"
         "TS ERROR vorn_test: error event n=1\n"
         "TS  WARN vorn_test: warn event n=2\n"
         "report 2\n"
         "TS  INFO vorn_test: info event text=\"a b\"\n"
         "TS  WARN other: other warn event\n"
         "report 3\n"},
        {"upper-case JSON is plain; target at debug, rest at warn",
         {"vorn_test=debug,warn", "JSON", "1"},
         true,
         "report 1\n"
         "TS ERROR vorn_test: error event n=1\n"
         "TS  WARN vorn_test: warn event n=2\n"
         "report 2\n"
         "TS  INFO vorn_test: info event text=\"a b\"\n"
         "TS DEBUG vorn_test: debug event flag=true\n"
         "TS DEBUG vorn_test::inner: inner debug event list=[1, 2, 3]\n"
         "TS  WARN other: other warn event\n"
         "report 3\n"},
        {"json lines, never coloured",
         {"debug,other=off", "json", std::nullopt},
         true,
         "report 1\n"
         R"({"timestamp":"TS","level":"ERROR","fields":{"message":"error event","n":1},"target":"vorn_test"})"
         "\n"
         R"({"timestamp":"TS","level":"WARN","fields":{"message":"warn event","n":2},"target":"vorn_test"})"
         "\n"
         "report 2\n"
         R"({"timestamp":"TS","level":"INFO","fields":{"message":"info event","text":"a b"},"target":"vorn_test"})"
         "\n"
         R"({"timestamp":"TS","level":"DEBUG","fields":{"message":"debug event","flag":true},"target":"vorn_test"})"
         "\n"
         R"({"timestamp":"TS","level":"DEBUG","fields":{"message":"inner debug event","list":"[1, 2, 3]"},"target":"vorn_test::inner"})"
         "\n"
         "report 3\n"},
        {"empty filter is error only; empty NO_COLOR keeps colour",
         {"", std::nullopt, ""},
         true,
         "report 1\n"
         "\x1b[2mTS\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvorn_test:\x1b[0m error event n=1\n"
         "report 2\n"
         "report 3\n"},
    };
    for (const Case& c : cases) {
        // The flag is copied so the lambda carries its own value into the child.
        const bool call_init = c.call_init;
        const std::string output = run_in_child(c.environment, [call_init] {
            if (call_init) {
                vorn::runtime::init_tracing();
            }
            emit_sample_events();
        });
        // The case name is streamed so that a mismatch says which case failed.
        EXPECT_EQ(output, c.expected) << c.name;
    }
}

TEST(InitTracing, JsonLinesOnStandardOutputAreValidJson) {
    if (!nothing_installed()) {
        GTEST_SKIP() << "a subscriber is already installed in this process";
    }
    // A trace filter lets both events through; the text field is 14 bytes with an embedded NUL, a
    // byte that is never UTF-8 and an escape character, so its length is given explicitly instead
    // of stopping at the NUL.
    const std::string output = run_in_child({"trace", "json", std::nullopt}, [] {
        vorn::runtime::init_tracing();
        VORN_EVENT(Level::Debug, "vorn_test", "awkward \"values\"",
                   VORN_FIELD(text, std::string_view("tab\there\0nul\xFF\x1b", 14)),
                   VORN_FIELD(names, std::vector<std::string>{"q\"", "back\\"}), VORN_FIELD(negative, -17),
                   VORN_FIELD(big, ~std::uint64_t{0}));
        VORN_EVENT(Level::Trace, "vorn_test", "no fields");
    });
    std::size_t lines = 0;
    std::size_t start = 0;
    // Splits on line feeds; every line, the last included, must end with one, and each line must
    // parse as JSON on its own.
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        const std::string_view line(output.data() + start, end - start);
        EXPECT_TRUE(vorn::runtime::testing::is_valid_json(line)) << line;
        ++lines;
        start = end + 1;
    }
    // One line per event: the debug event and the field-less trace event.
    EXPECT_EQ(lines, 2U);
}

TEST(InitTracing, SecondCallChangesNothing) {
    if (!nothing_installed()) {
        GTEST_SKIP() << "a subscriber is already installed in this process";
    }
    // Between the two calls the filter is set to off and the format is unset; the single JSON line
    // at info shows that the second init_tracing kept the first configuration.
    const std::string output = run_in_child({"info", "json", std::nullopt}, [] {
        vorn::runtime::init_tracing();
        ::setenv("VORN_LOG", "off", 1);
        ::unsetenv("VORN_LOG_FORMAT");
        vorn::runtime::init_tracing();
        VORN_EVENT(Level::Info, "vorn_test", "still json");
    });
    EXPECT_EQ(output, R"({"timestamp":"TS","level":"INFO","fields":{"message":"still json"},"target":"vorn_test"})"
                      "\n");
}

// The subscriber is used directly and never installed, so this test works whether or not a
// subscriber is already in place.
TEST(Subscriber, WritesEachEventAsOneWholeLineWithTheCurrentTime) {
    const Captured captured = std::make_shared<std::vector<std::string>>();
    const Subscriber subscriber(LogConfig{EventFilter::parse_or_info("vorn_test=debug"), LogFormat::Plain, false},
                                capture_into(captured));
    // The directive for vorn_test also covers vorn_test::inner, while a target the filter does not
    // name is not enabled at info.
    EXPECT_TRUE(subscriber.enabled(Level::Debug, "vorn_test::inner"));
    EXPECT_FALSE(subscriber.enabled(Level::Info, "vorn_codegen"));

    const vorn::runtime::Field fields[] = {VORN_FIELD(count, 3), VORN_FIELD(name, "x")};
    const auto before = std::chrono::system_clock::now();
    // Each emit makes one writer call that holds the whole line and its line feed.
    subscriber.emit({Level::Debug, "vorn_test", "first", fields});
    subscriber.emit({Level::Warn, "vorn_test", "second", {}});
    const auto after = std::chrono::system_clock::now();

    ASSERT_EQ(captured->size(), 2U);
    EXPECT_EQ(without_timestamps((*captured)[0]), "TS DEBUG vorn_test: first count=3 name=\"x\"\n");
    // The level is right-aligned in five characters, so WARN gets a leading space; an event
    // without fields ends right after its message.
    EXPECT_EQ(without_timestamps((*captured)[1]), "TS  WARN vorn_test: second\n");
    // Timestamps of one format sort as text, so the line's time lies between.
    const std::string stamp = (*captured)[0].substr(0, 27);
    // 27 is the length of the timestamp shape, so `stamp` is exactly the leading timestamp of the
    // first line.
    EXPECT_LE(vorn::runtime::rfc3339_timestamp(before), stamp);
    EXPECT_GE(vorn::runtime::rfc3339_timestamp(after), stamp);
}

// Installs a subscriber for the rest of this test process.
TEST(GlobalSubscriber, FieldsAreEvaluatedOnlyForEventsThatPass) {
    // Installation lasts for the rest of the process, so this test runs only where nothing is
    // installed yet.
    if (!nothing_installed()) {
        GTEST_SKIP() << "a subscriber is already installed in this process";
    }
    int evaluations = 0;
    // Counts how often a field expression runs, so the test can tell whether the macros evaluated
    // it.
    const auto counted = [&evaluations](int value) {
        ++evaluations;
        return value;
    };

    // With nothing installed, the event is dropped before its fields are evaluated.
    VORN_EVENT(Level::Error, "vorn_test", "nothing installed", VORN_FIELD(n, counted(1)));
    EXPECT_EQ(evaluations, 0);

    const Captured captured = std::make_shared<std::vector<std::string>>();
    auto subscriber = std::make_unique<Subscriber>(
        LogConfig{EventFilter::parse_or_info("vorn_test=info"), LogFormat::Plain, false}, capture_into(captured));
    // The raw pointer is taken before ownership moves, so the installed subscriber's identity can
    // be checked afterwards.
    const Subscriber* const installed = subscriber.get();
    ASSERT_TRUE(vorn::runtime::install_subscriber(std::move(subscriber)));
    EXPECT_EQ(vorn::runtime::installed_subscriber(), installed);

    // One event is below info for vorn_test and the other has a target the filter does not name;
    // neither one evaluates its field or writes.
    VORN_EVENT(Level::Debug, "vorn_test", "level filtered out", VORN_FIELD(n, counted(2)));
    VORN_EVENT(Level::Info, "vorn_codegen", "target filtered out", VORN_FIELD(n, counted(3)));
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(captured->empty());

    // vorn_test::inner passes under the vorn_test directive, so its field runs once and the line
    // is written.
    VORN_EVENT(Level::Info, "vorn_test::inner", "passes", VORN_FIELD(n, counted(4)));
    EXPECT_EQ(evaluations, 1);
    ASSERT_EQ(captured->size(), 1U);
    EXPECT_EQ(without_timestamps(captured->back()), "TS  INFO vorn_test::inner: passes n=4\n");

    // Later installations change nothing.
    EXPECT_FALSE(vorn::runtime::install_subscriber(std::make_unique<Subscriber>(
        LogConfig{EventFilter::parse_or_info("trace"), LogFormat::Json, false}, capture_into(captured))));
    ::setenv("VORN_LOG", "trace", 1);
    // Calling init_tracing with a trace filter set neither replaces nor reconfigures the installed
    // subscriber.
    vorn::runtime::init_tracing();
    ::unsetenv("VORN_LOG");
    EXPECT_EQ(vorn::runtime::installed_subscriber(), installed);
    // The installed filter is still at info and drops this debug event without evaluating its
    // field.
    VORN_EVENT(Level::Debug, "vorn_test", "still filtered", VORN_FIELD(n, counted(5)));
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(captured->size(), 1U);
}

}  // namespace
