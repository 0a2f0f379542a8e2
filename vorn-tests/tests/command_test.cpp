// Runs the built command as a subprocess and checks its exit status and both
// output streams.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Status holds the child's exit code, or 128 plus the number of the signal that ended it; out and
// err hold the contents of the stdout and stderr files after the child has ended.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// An ifstream that failed to open inserts nothing into the ostringstream, so a path that does not
// exist reads as an empty string. A stream sent to /dev/full, closed or piped therefore shows as
// "" in an Outcome.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any earlier file of the same name. snapshot() depends on that, because several tests
// reuse names such as "missing.json" in the shared suite directory.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Matches an output against an expected text that is literal except for the
// placeholders "{ms}" (a millisecond value with three decimals), "{n}" (a
// decimal integer), "{hex}" (a 16-digit lower-case fingerprint) and
// "{program}" (one or more rendered program lines "word+N cycles=A..B ...").
// Each placeholder consumes what it stands for and nothing more, so no
// backtracking is needed.
class OutputMatcher {
public:
    // Only a view is kept, so the string passed in must outlive the matcher. matches_output meets
    // this by matching inside a single full expression.
    explicit OutputMatcher(std::string_view actual) : actual_(actual) {}

    // Each step consumes either one placeholder or one literal character from both sides. For
    // example, expected "totalMs={ms}\n" against actual "totalMs=0.412\n" matches eight literal
    // characters, then "0", ".", "412", then the line feed.
    bool matches(std::string_view expected) {
        while (!expected.empty()) {
            // Placeholders are tried before the literal comparison. A "{" that starts none of the
            // four names falls through and is compared as an ordinary character.
            if (take_placeholder(expected, "{ms}")) {
                // Example: "12.345" passes as digits "12", then ".", then exactly three digits.
                // "12.34" fails because digits(3) finds only two.
                if (!digits() || !literal(".") || !digits(3)) {
                    return false;
                }
            } else if (take_placeholder(expected, "{n}")) {
                if (!digits()) {
                    return false;
                }
            } else if (take_placeholder(expected, "{hex}")) {
                if (!hex_digits(16)) {
                    return false;
                }
            } else if (take_placeholder(expected, "{program}")) {
                if (!program_line()) {
                    return false;
                }
                // The first line is required. Further lines are taken while the output still
                // starts with "word+", so a following blank line or report line ends the block.
                while (actual_.starts_with("word+")) {
                    if (!program_line()) {
                        return false;
                    }
                }
            } else {
                // Outside placeholders the match is byte for byte. Output that ends before the
                // expected text does fails here.
                if (actual_.empty() || actual_.front() != expected.front()) {
                    return false;
                }
                actual_.remove_prefix(1);
                expected.remove_prefix(1);
            }
        }
        // All of the actual text must be consumed, so extra output after the expected text fails
        // the match.
        return actual_.empty();
    }

private:
    // Works on the expected text only; it advances past the name only when the name is there.
    static bool take_placeholder(std::string_view& expected, std::string_view name) {
        if (!expected.starts_with(name)) {
            return false;
        }
        expected.remove_prefix(name.size());
        return true;
    }
    // Consumes text from actual_ only when all of it is present. On failure nothing is removed.
    bool literal(std::string_view text) {
        if (!actual_.starts_with(text)) {
            return false;
        }
        actual_.remove_prefix(text.size());
        return true;
    }
    // At least one digit, or exactly `count` when given.
    bool digits(std::size_t count = 0) {
        // Counts leading decimal digits and stops at count when one is given. With count 3 and
        // "1234", three digits are consumed and the "4" is left for the next literal, which then
        // fails.
        std::size_t n = 0;
        while (n < actual_.size() && actual_[n] >= '0' && actual_[n] <= '9' && (count == 0 || n < count)) {
            ++n;
        }
        // Zero digits fail in both modes. A fixed count fails when fewer digits are present.
        if (n == 0 || (count != 0 && n != count)) {
            return false;
        }
        actual_.remove_prefix(n);
        return true;
    }
    // Exactly count characters are checked, and only lower-case hex is accepted. Upper-case
    // letters or a shorter remainder fail without consuming anything.
    bool hex_digits(std::size_t count) {
        if (actual_.size() < count) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const char c = actual_[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                return false;
            }
        }
        actual_.remove_prefix(count);
        return true;
    }
    // Example: "word+0 cycles=0..0 Return\n" passes the fixed prefix "word+0 cycles=0..0 ", and
    // the rest of the line is skipped. The space after the cycle range is required.
    bool program_line() {
        if (!literal("word+") || !digits() || !literal(" cycles=") || !digits() || !literal("..") || !digits() ||
            !literal(" ")) {
            return false;
        }
        // The line must end in a line feed. A program line at the very end of the output without
        // one fails.
        const std::size_t end = actual_.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        actual_.remove_prefix(end + 1);
        return true;
    }

    // The part of the actual output that has not been matched yet. It only shrinks from the front.
    std::string_view actual_;
};

// Builds a fresh matcher for each call, so no state carries over between comparisons.
bool matches_output(const std::string& actual, std::string_view expected) {
    return OutputMatcher(actual).matches(expected);
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so a replacement that contains from is not
    // rescanned. For example, replace_all(report4, "reused=false", "reused=true") changes the one
    // occurrence and moves on.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Where an output stream of the command goes.
enum class Stream {
    File,        // a file, read back into the outcome
    Full,        // /dev/full: every write fails with ENOSPC
    Closed,      // no descriptor at all
    ClosedPipe,  // a pipe whose reading end is already closed
};

// The defaults are both streams to files, SIGPIPE at its default action and no address-space
// limit. Case tables write it as {out, err, ignore_sigpipe, address_space}, in member order.
struct Launch {
    Stream out = Stream::File;
    Stream err = Stream::File;
    bool ignore_sigpipe = false;          // otherwise SIGPIPE has its usual action
    std::optional<rlim_t> address_space;  // RLIMIT_AS in bytes
};

class CommandTest : public testing::Test {
protected:
    // mkdtemp replaces the trailing XXXXXX in place, and pattern then holds the created directory.
    // Every test in the suite shares this one directory.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vorn-tests-command-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = new fs::path(pattern);
    }
    // Removes every fixture and output file the tests wrote, then resets the pointer.
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }

    // All fixtures and the stdout/stderr files live in the suite directory. Writing a name again
    // overwrites the earlier file.
    static fs::path path(const std::string& name) { return *dir_ / name; }

    // Returns the path as a string. Tests pass it as the command's argument and expect it back
    // verbatim after "snapshot=" in the header line.
    static std::string snapshot(const std::string& name, const std::string& text) {
        write_file(path(name), text);
        return path(name).string();
    }

    // Makes `fd` of the child what `stream` says; no other descriptor is
    // left open on what it opens (a closed standard output must stay closed).
    static void redirect(Stream stream, int fd, const fs::path& file) {
        // open returns the lowest free descriptor. If stdout was closed just before, opening the
        // stderr file yields 1. That descriptor is duplicated onto 2 and then closed, so 1 stays
        // closed as the Closed case requires.
        const auto open_as = [fd](const char* name, int flags) {
            const int opened = ::open(name, flags, 0600);
            if (opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        };
        // Runs in the child between fork and exec, so none of these changes touch the test
        // process.
        switch (stream) {
        case Stream::File:
            open_as(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case Stream::Full:
            open_as("/dev/full", O_WRONLY);
            break;
        // Nothing is opened, so the command starts with this descriptor absent, and writes to it
        // fail with EBADF.
        case Stream::Closed:
            ::close(fd);
            break;
        // The reading end is closed before the writing end is installed. Any write then fails with
        // EPIPE, or raises SIGPIPE unless it is ignored. Status 126 marks a pipe failure, distinct
        // from 127 for a failed exec.
        case Stream::ClosedPipe: {
            int ends[2];
            if (::pipe(ends) != 0) {
                ::_exit(126);
            }
            ::close(ends[0]);
            ::dup2(ends[1], fd);
            ::close(ends[1]);
            break;
        }
        }
    }

    // Runs the command with the given arguments; output goes to files so that
    // neither stream can block the other. A signal that ends the command
    // shows as status 128 + its number, as a shell reports it.
    static Outcome run(const std::vector<std::string>& words, const Launch& launch = {}) {
        // Every run reuses the same two file names. Removing them first means a stream that is not
        // a file reads back empty, not with an earlier run's output.
        const auto out_path = path("stdout");
        const auto err_path = path("stderr");
        fs::remove(out_path);
        fs::remove(err_path);
        // The child sets up its streams, signal disposition and limit, then replaces itself with
        // the command. Only the parent returns from run.
        const pid_t child = ::fork();
        if (child == 0) {
            // Stdout is redirected before stderr. redirect's handling of a Closed stdout depends
            // on this order.
            redirect(launch.out, 1, out_path);
            redirect(launch.err, 2, err_path);
            // argv[0] is the binary's own path, followed by the words unchanged. The null entry
            // ends the list for execv.
            std::vector<char*> argv{const_cast<char*>(VORN_TESTS_BINARY)};
            for (const auto& word : words) {
                argv.push_back(const_cast<char*>(word.c_str()));
            }
            argv.push_back(nullptr);
            ::unsetenv("VORN_LOG");
            ::signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
            // The limit is applied in the child just before exec, so only the command is
            // constrained. Soft and hard limits are equal, so the command cannot raise its own.
            if (launch.address_space) {
                const rlimit limit{*launch.address_space, *launch.address_space};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ::execv(VORN_TESTS_BINARY, argv.data());
            ::_exit(127);
        }
        // waitpid blocks until the command ends. The output files are read only after that, when
        // they are complete.
        int status = 0;
        ::waitpid(child, &status, 0);
        Outcome outcome;
        // Example: a command ended by SIGPIPE (13 on Linux) gives 141, the value the stream cases
        // expect as 128 + SIGPIPE.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.out = read_file(out_path);
        outcome.err = read_file(err_path);
        return outcome;
    }

    // Null outside the suite. It is set in SetUpTestSuite and cleared in TearDownTestSuite.
    static inline fs::path* dir_ = nullptr;
};

// One Word32 transfer of four words from tile 0, with three source addresses, to tile 1 at address
// 8192. Every phase built by phase() carries it.
const std::string transfer =
    R"({"source": 0, "source_addresses": [4096, 8192, 12288], "destinations": [{"tile": 1, "address": 8192}], "words": 4, "width": "Word32"})";

// phases is spliced in verbatim, so the caller supplies the commas between phase objects.
std::string document(const std::string& phases) {
    return R"({"schema_version": 3, "tile_count": 1472, "phases": [)" + phases + "]}";
}

// Example: phase(5) gives {"phase": 5, "transfers": [transfer]}.
std::string phase(unsigned id) { return "{\"phase\": " + std::to_string(id) + ", \"transfers\": [" + transfer + "]}"; }

// out is a pattern for matches_output. An err of "*" accepts any non-empty standard error, and
// anything else must match exactly.
struct Case {
    std::string name;
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
};

// The start-up cases run with --footprint-only where they succeed: the phase
// run loop then adds only the storage lines, which show what was selected.
TEST_F(CommandTest, StartUpTable) {
    // The phases are written in the order 5, 1, 3. The expected footprint lines follow that file
    // order, not numeric order.
    const auto three = snapshot("three.json", document(phase(5) + "," + phase(1) + "," + phase(3)));
    // The snapshot uses array form. The expected header reads it as 1472 tiles and no phases.
    const auto empty = snapshot("empty.json", "[3, 1472, []]");
    // The header ends at "phases=", so each case appends the count and the run settings it
    // expects.
    const std::string header_three = "snapshot=" + three + " tiles=1472 phases=";
    const std::string footprints_three =
        "phase=5 estimatedMaximumRowBytes=24 footprintMs={ms}\n"
        "phase=1 estimatedMaximumRowBytes=24 footprintMs={ms}\n"
        "phase=3 estimatedMaximumRowBytes=24 footprintMs={ms}\n"
        // Three identical tables on tiles 0 and 1: the later two are shared.
        "estimatedMaximumTableBytes=48 unsharedMaximumTableBytes=72\n"
        "totalMs={ms}\n";
    // This file is never created, so opening it fails.
    const std::string missing = path("missing.json").string();
    const auto old_schema = snapshot("schema2.json", "[2, 0, []]");
    // The second source address, 4098, is 0x1002 in hex. That is the value the expected validation
    // message names.
    const auto bad_transfer = snapshot(
        "bad-transfer.json",
        document(
            R"({"phase": 4, "transfers": [{"source": 0, "source_addresses": [4096, 4098], "destinations": [{"tile": 1, "address": 8192}], "words": 4, "width": "Word32"}]})"));
    // Each case is a separate process over the same fixtures. A failure is reported with the case
    // name and does not stop the remaining cases.
    const std::vector<Case> cases = {
        {"all phases",
         {three, "--footprint-only"},
         0,
         header_three + "3 warmup=0 iterations=1 repeatAware=true\n" + footprints_three,
         ""},
        {"phase order never matters",
         {"--phase", "5", three, "--phase", "1", "--footprint-only"},
         0,
         header_three + "2 warmup=0 iterations=1 repeatAware=true\n"
                        "phase=5 estimatedMaximumRowBytes=24 footprintMs={ms}\n"
                        "phase=1 estimatedMaximumRowBytes=24 footprintMs={ms}\n"
                        "estimatedMaximumTableBytes=40 unsharedMaximumTableBytes=48\n"
                        "totalMs={ms}\n",
         ""},
        {"run counts and first iteration",
         {three, "--warmup", "2", "--iterations", "7", "--first-iteration-only", "--footprint-only"},
         0,
         header_three + "3 warmup=2 iterations=7 repeatAware=false\n" + footprints_three,
         ""},
        {"no phases",
         {empty},
         0,
         "snapshot=" + empty +
             " tiles=1472 phases=0 warmup=0 iterations=1 repeatAware=true\n"
             "estimatedMaximumTableBytes=0 unsharedMaximumTableBytes=0\n"
             "totalMs={ms}\n",
         ""},
        {"zero iterations before anything is read",
         {missing, "--iterations", "0"},
         1,
         "",
         "Error: --iterations must be nonzero\n"},
        {"open failure",
         {missing},
         1,
         "",
         "Error: open " + missing + "\n\nCaused by:\n    No such file or directory\n"},
        {"a directory fails while reading",
         {dir_->string()},
         1,
         "",
         "Error: parse " + dir_->string() + "\n\nCaused by:\n    Is a directory\n"},
        {"validation runs before anything is printed",
         {old_schema},
         1,
         "",
         "Error: invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)\n"},
        {"validation sees every source address, also with --first-iteration-only",
         {bad_transfer, "--first-iteration-only"},
         1,
         "",
         "Error: invalid exchange-schedule snapshot: phase 4 transfer 0 has unaligned source address 0x1002\n"},
        {"duplicate phase",
         {three, "--phase", "3", "--phase", "3"},
         1,
         "",
         "Error: --phase contains a duplicate phase ID\n"},
        {"smallest missing phase",
         {three, "--phase", "9", "--phase", "2"},
         1,
         "",
         "Error: snapshot does not contain phase 2\n"},
        {"replay cache alone is a usage error", {three, "--replay-cache"}, 2, "", "*"},
        {"relocation without the cache is a usage error", {three, "--select-widths", "--relocate-by", "0"}, 2, "", "*"},
        {"relocation at its default is fine",
         {three, "--select-widths", "--replay-cache", "--footprint-only"},
         0,
         header_three + "3 warmup=0 iterations=1 repeatAware=true\n" + footprints_three,
         ""},
        {"missing snapshot", {}, 2, "", "*"},
    };
    // Standard error is printed after the status mismatch, so a failing case shows why the command
    // ended.
    for (const auto& c : cases) {
        const auto outcome = run(c.words);
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        EXPECT_TRUE(matches_output(outcome.out, c.out)) << c.name << "\n" << outcome.out;
        // The exact usage text is not checked here, only that the command reported something.
        if (c.err == "*") {
            EXPECT_FALSE(outcome.err.empty()) << c.name;
        } else {
            EXPECT_EQ(outcome.err, c.err) << c.name;
        }
    }
}

// The snapshot is one line, so the reader's column equals the character index plus one.
TEST_F(CommandTest, ReaderErrorsAppearUnderTheParseContext) {
    std::string text = document(phase(7));
    // Removes the words field from the only transfer and leaves every other field in place.
    const auto words = text.find(R"("words": 4, )");
    text.erase(words, std::string(R"("words": 4, )").size());
    // The index just past "Word32" is the closing brace of the transfer object. The expected error
    // places the missing field there, one-based, hence brace + 1.
    const auto brace = text.find("\"Word32\"}") + std::string("\"Word32\"").size();
    const auto broken = snapshot("no-words.json", text);
    const auto outcome = run({broken});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: parse " + broken + "\n\nCaused by:\n    missing field `words` at line 1 column " +
                               std::to_string(brace + 1) + "\n");
}

TEST_F(CommandTest, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
    // The byte 0xFF never occurs in valid UTF-8. In the expected output it is replaced by U+FFFD,
    // whose UTF-8 bytes are EF BF BD.
    const auto odd = snapshot("odd\xFF.json", "[3, 16, []]");
    const auto shown = path("odd\xEF\xBF\xBD.json").string();
    const auto outcome = run({odd});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(matches_output(outcome.out, "snapshot=" + shown +
                                                " tiles=16 phases=0 warmup=0 iterations=1 repeatAware=true\n"
                                                "estimatedMaximumTableBytes=0 unsharedMaximumTableBytes=0\n"
                                                "totalMs={ms}\n"))
        << outcome.out;

    // This file is not created. The open error names the path with the same replacement.
    const auto gone = path("gone\xFE.json").string();
    const auto failed = run({gone});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Error: open " + path("gone\xEF\xBF\xBD.json").string() +
                              "\n\nCaused by:\n    No such file or directory\n");
}

// Help and version must go to standard output and exit with 0.
TEST_F(CommandTest, HelpListsEveryOptionWithItsText) {
    const auto outcome = run({"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> expected = {
        "Replay and validate production exchange scheduling without VORN hardware",
        "SNAPSHOT",
        "JSON snapshot written by vorn-trivial-test --export-exchange-schedule",
        "--phase PHASES",
        "Restrict the benchmark to these physical exchange phase IDs",
        "--footprint-only",
        "Report storage estimates without running the scheduler",
        "--warmup WARMUP",
        "Untimed scheduler/codegen runs before measurement",
        "--iterations ITERATIONS",
        "Timed scheduler/codegen runs per selected phase",
        "--first-iteration-only",
        "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler behavior "
        "used before Repeat-aware memory-element hazard checking",
        "--select-widths",
        "Include the production comparison of ordinary and paired transfers",
        "--replay-cache",
        "Populate the production recipe cache before timing, then measure replay",
        "--relocate-by RELOCATE_BY",
        "Relocate every source/destination by this many bytes after cache warmup",
        "--dump-tile DUMP_TILE",
        "Decode the generated exchange program for this logical tile",
        "--version",
    };
    // Only checks that each text appears somewhere in the output, not its order or layout.
    for (const auto& text : expected) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
    }
    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vorn-tests 0.1.0\n");
}

// A 16-tile snapshot with a phase without transfers (every tile gets the
// one-word RETURN program) and a phase with one transfer from tile 0 to tiles
// 1 and 5.
const std::string run_loop_snapshot =
    R"({"schema_version": 3, "tile_count": 16, "phases": [)"
    R"({"phase": 4, "transfers": []},)"
    R"({"phase": 7, "transfers": [{"source": 0, "source_addresses": [4096, 8192],)"
    R"( "destinations": [{"tile": 1, "address": 8192}, {"tile": 5, "address": 12288}], "words": 4, "width": "Word32"}]}]})";

// The figures after the fixed ones up to the timing fields, which every
// report line of a scheduled phase carries, are the scheduler's: they are
// checked for shape here and for consistency in the tests below.
const std::string scheduled_figures =
    "initialHorizonCycles={n} horizonCycles={n} endpointLowerBoundCycles={n} lowerBoundGapCycles={n} "
    "neighborhoodImprovements={n} rowWords={n} maximumRowWords={n}";
const std::string timing_figures =
    "scheduleCodegenMinMs={ms} scheduleCodegenMedianMs={ms} scheduleCodegenP95Ms={ms} scheduleCodegenMaxMs={ms} "
    "validationMedianMs={ms}";

// The line of the output that starts with the prefix (without its line feed),
// empty when there is none.
std::string line_starting(const std::string& out, const std::string& prefix) {
    // Returns the first matching line. Later lines with the same prefix are ignored.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) {
            return line;
        }
    }
    return {};
}

// The key=value fields of a line, in order; words without "=" are skipped.
std::vector<std::pair<std::string, std::string>> fields(const std::string& line) {
    // A word is split at its first "=", so a value may itself contain "=".
    std::vector<std::pair<std::string, std::string>> result;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (const auto equals = word.find('='); equals != std::string::npos) {
            result.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
    }
    return result;
}

// A missing key records a test failure but returns "0". number() can then still parse, and the
// test goes on to its remaining checks.
std::string field(const std::string& line, const std::string& key) {
    for (const auto& [name, value] : fields(line)) {
        if (name == key) {
            return value;
        }
    }
    ADD_FAILURE() << "no " << key << " in " << line;
    return "0";
}

// Parses the field as an unsigned 64-bit decimal.
std::uint64_t number(const std::string& line, const std::string& key) { return std::stoull(field(line, key)); }

// The report line without its timing fields, which differ from run to run.
std::string without_timings(const std::string& line) {
    // Example: "a=1 footprintMs=0.123 b=2" becomes "a=1 footprintMs= b=2". Each key ending in
    // "Ms=" keeps its name, and its value is skipped up to the next space.
    std::string result;
    std::size_t at = 0;
    // The next search starts after the skipped value, so each timing key is handled once.
    for (std::size_t key = line.find("Ms="); key != std::string::npos; key = line.find("Ms=", at)) {
        result.append(line, at, key + 3 - at);
        at = key + 3;
        while (at < line.size() && line[at] != ' ') {
            ++at;
        }
    }
    result.append(line, at, std::string::npos);
    return result;
}

TEST_F(CommandTest, RunLoopPrintsEveryLineInOrder) {
    const auto file = snapshot("run-loop.json", run_loop_snapshot);
    // Two warmups, three timed iterations and a dump of tile 0 in every phase.
    const auto outcome = run({file, "--iterations", "3", "--warmup", "2", "--dump-tile", "0"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Each phase prints its footprint line, then the tile dump, then the report line. 0x1000 is
    // 4096, the first source address of tile 0's send.
    const std::string expected =
        "snapshot=" + file + " tiles=16 phases=2 warmup=2 iterations=3 repeatAware=true\n" +
        "phase=4 estimatedMaximumRowBytes=8 footprintMs={ms}\n" +
        // The dump of a tile without activities: its header and the RETURN.
        "phase=4 logicalTile=0\n" + "word+0 cycles=0..0 Return\n" + "\n" +
        "phase=4 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 endpointLowerBoundCycles=0 "
        "lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=16 maximumRowWords=1 " +
        timing_figures + " reused=false rowFingerprint={hex} invariants=PASS\n" +
        "phase=7 estimatedMaximumRowBytes=24 footprintMs={ms}\n" +
        "phase=7 logicalTile=0 transfer=0 Send cycles={n}..{n} memoryEnd={n} address=0x1000 words=4\n" +
        "phase=7 logicalTile=0\n" + "{program}" + "\n" + "phase=7 transfers=1 destinations=2 " + scheduled_figures +
        " " + timing_figures + " reused=false rowFingerprint={hex} invariants=PASS\n" +
        "estimatedMaximumTableBytes=32 unsharedMaximumTableBytes=32\n" + "totalMs={ms}\n";
    EXPECT_TRUE(matches_output(outcome.out, expected)) << outcome.out;

    // Sixteen one-word RETURN programs.
    EXPECT_EQ(field(line_starting(outcome.out, "phase=4 transfers="), "rowFingerprint"), "b04a1e281601f8a0");

    // The report line of phase 7, the only phase that needs scheduling.
    const auto report = line_starting(outcome.out, "phase=7 transfers=");
    const auto horizon = number(report, "horizonCycles");
    const auto lower = number(report, "endpointLowerBoundCycles");
    // The gap is horizon minus lower bound, floored at zero. For example, horizon 10 and lower
    // bound 12 give 0.
    EXPECT_EQ(number(report, "lowerBoundGapCycles"), horizon >= lower ? horizon - lower : 0) << report;
    EXPECT_LE(number(report, "maximumRowWords"), number(report, "rowWords")) << report;
    // The statistics come from the sorted durations.
    const auto ms = [&](const std::string& key) { return std::stod(field(report, key)); };
    EXPECT_LE(ms("scheduleCodegenMinMs"), ms("scheduleCodegenMedianMs")) << report;
    EXPECT_LE(ms("scheduleCodegenMedianMs"), ms("scheduleCodegenP95Ms")) << report;
    EXPECT_LE(ms("scheduleCodegenP95Ms"), ms("scheduleCodegenMaxMs")) << report;

    // The send line of tile 0 gives start, completion and memory end.
    const auto send = line_starting(outcome.out, "phase=7 logicalTile=0 transfer=");
    const std::size_t cycles_at = send.find(" cycles=");
    const std::size_t dots = send.find("..", cycles_at);
    ASSERT_NE(cycles_at, std::string::npos) << send;
    ASSERT_NE(dots, std::string::npos) << send;
    // cycles_at + 8 skips " cycles=", which is eight characters. stoull stops at the first
    // non-digit, so "A..B" yields A here, and dots + 2 yields B, stopping at the following space.
    const std::uint64_t start = std::stoull(send.substr(cycles_at + 8));
    const std::uint64_t completion = std::stoull(send.substr(dots + 2));
    const std::uint64_t memory_end = number(send, "memoryEnd");
    EXPECT_LE(start, completion) << send;
    EXPECT_LE(completion, memory_end) << send;
    // Start, completion, memory end and horizon must be non-decreasing.
    EXPECT_LE(memory_end, horizon) << send;
}

TEST_F(CommandTest, ReportLineDescribesTheLastRunWhateverTheRunCounts) {
    const auto file = snapshot("run-counts.json", run_loop_snapshot);
    // One run with defaults, and one with more warmups, more iterations and a dump of the
    // receiving tile 5.
    const auto single = run({file, "--phase", "7"});
    const auto many = run({file, "--phase", "7", "--warmup", "3", "--iterations", "5", "--dump-tile", "5"});
    ASSERT_EQ(single.status, 0) << single.err;
    ASSERT_EQ(many.status, 0) << many.err;
    const auto single_report = line_starting(single.out, "phase=7 transfers=");
    ASSERT_FALSE(single_report.empty()) << single.out;
    // Outside the timing values, the report lines are equal. Warmup count, iteration count and
    // dumping do not change the scheduler's figures.
    EXPECT_EQ(without_timings(line_starting(many.out, "phase=7 transfers=")), without_timings(single_report));
    // Only phase 7 was selected: its footprint line is the only one.
    EXPECT_TRUE(line_starting(single.out, "phase=4").empty()) << single.out;
    // single_report is spliced in verbatim, so its actual timing values form part of the pattern.
    EXPECT_TRUE(matches_output(single.out, "snapshot=" + file +
                                               " tiles=16 phases=1 warmup=0 iterations=1 repeatAware=true\n"
                                               "phase=7 estimatedMaximumRowBytes=24 footprintMs={ms}\n" +
                                               single_report +
                                               "\n"
                                               "estimatedMaximumTableBytes=24 unsharedMaximumTableBytes=24\n"
                                               "totalMs={ms}\n"))
        << single.out;
    // The receiving tile's dump: its one activity and its program.
    EXPECT_TRUE(matches_output(
        line_starting(many.out, "phase=7 logicalTile=5 transfer=") + "\n",
        "phase=7 logicalTile=5 transfer=0 Receive cycles={n}..{n} memoryEnd={n} address=0x3000 words=4\n"))
        << many.out;
}

// out is matched against the output after the header line. The header is only checked for its
// fixed start.
struct RunCase {
    std::string name;
    std::vector<std::string> options;
    int status;
    std::string out;  // after the header line, a pattern of output_pattern
    std::string err;
};

// Every case runs against the 16-tile fixture, numbered 0 to 15.
TEST_F(CommandTest, RunLoopTable) {
    const auto file = snapshot("run-table.json", run_loop_snapshot);
    // Phase 4 estimates 8 row bytes and phase 7 estimates 24. Together they give the 32 in
    // storage, as the footprint lines expect.
    const std::string footprint4 = "phase=4 estimatedMaximumRowBytes=8 footprintMs={ms}\n";
    const std::string footprint7 = "phase=7 estimatedMaximumRowBytes=24 footprintMs={ms}\n";
    const std::string storage = "estimatedMaximumTableBytes=32 unsharedMaximumTableBytes=32\n";
    // Phase 4 has a fixed fingerprint, so its report line is literal except for the timings.
    const std::string report4 =
        "phase=4 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 endpointLowerBoundCycles=0 "
        "lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=16 maximumRowWords=1 " +
        timing_figures + " reused=false rowFingerprint=b04a1e281601f8a0 invariants=PASS\n";
    // Phase 7's scheduler figures and fingerprint are checked only for shape.
    const std::string report7 = "phase=7 transfers=1 destinations=2 " + scheduled_figures + " " + timing_figures +
                                " reused=false rowFingerprint={hex} invariants=PASS\n";
    // Tile 16 fails after phase 4's footprint line, even with the largest 64-bit iteration count.
    // The overflow case adds 4294963200 to address 4096, giving 4294967296, which is 2^32. The
    // relocated send address 0x11000 is 0x1000 plus 65536.
    const std::vector<RunCase> cases = {
        {"footprints only, no report line",
         {"--footprint-only", "--iterations", "4", "--dump-tile", "99"},
         0,
         footprint4 + footprint7 + storage + "totalMs={ms}\n",
         ""},
        {"every phase",
         {"--iterations", "2"},
         0,
         footprint4 + report4 + footprint7 + report7 + storage + "totalMs={ms}\n",
         ""},
        {"first iteration only",
         {"--first-iteration-only"},
         0,
         footprint4 + report4 + footprint7 + report7 + storage + "totalMs={ms}\n",
         ""},
        {"last tile of a phase without transfers",
         {"--phase", "4", "--dump-tile", "15"},
         0,
         footprint4 + "phase=4 logicalTile=15\nword+0 cycles=0..0 Return\n\n" + report4 +
             "estimatedMaximumTableBytes=8 unsharedMaximumTableBytes=8\ntotalMs={ms}\n",
         ""},
        {"dump tile out of range after the first footprint line",
         {"--dump-tile", "16", "--iterations", "3", "--warmup", "1"},
         1,
         footprint4,
         "Error: logical tile 16 is out of range\n"},
        {"largest iteration count reaches the first run",
         {"--dump-tile", "16", "--iterations", "18446744073709551615"},
         1,
         footprint4,
         "Error: logical tile 16 is out of range\n"},
        {"largest dump tile",
         {"--dump-tile", "18446744073709551615"},
         1,
         footprint4,
         "Error: logical tile 18446744073709551615 is out of range\n"},
        {"width selection starts afresh in every run",
         {"--select-widths", "--phase", "7", "--warmup", "1", "--iterations", "2"},
         0,
         footprint7 + "phase=7 transfers=1 destinations=2 " + scheduled_figures + " " + timing_figures +
             " reused=false rowFingerprint={hex} invariants=PASS\n"
             "estimatedMaximumTableBytes=24 unsharedMaximumTableBytes=24\ntotalMs={ms}\n",
         ""},
        {"replayed runs report reuse",
         {"--select-widths", "--replay-cache", "--phase", "7", "--iterations", "2"},
         0,
         footprint7 + "phase=7 transfers=1 destinations=2 " + scheduled_figures + " " + timing_figures +
             " reused=true rowFingerprint={hex} invariants=PASS\n"
             "estimatedMaximumTableBytes=24 unsharedMaximumTableBytes=24\ntotalMs={ms}\n",
         ""},
        {"relocated phase replays",
         {"--select-widths", "--replay-cache", "--relocate-by", "65536", "--phase", "7", "--dump-tile", "0", "--warmup",
          "1"},
         0,
         footprint7 + "phase=7 logicalTile=0 transfer=0 Send cycles={n}..{n} memoryEnd={n} address=0x11000 words=4\n" +
             "phase=7 logicalTile=0\n{program}\n" + "phase=7 transfers=1 destinations=2 " + scheduled_figures + " " +
             timing_figures +
             " reused=true rowFingerprint={hex} invariants=PASS\n"
             "estimatedMaximumTableBytes=24 unsharedMaximumTableBytes=24\ntotalMs={ms}\n",
         ""},
        {"relocation overflow after the footprint line",
         {"--select-widths", "--replay-cache", "--relocate-by", "4294963200"},
         1,
         // The phase without transfers has no address to move; it replays.
         footprint4 + replace_all(report4, "reused=false", "reused=true") + footprint7,
         "Error: relocated address overflow\n"},
    };
    // The fixture's path comes first, followed by the case's options.
    for (const auto& c : cases) {
        std::vector<std::string> words{file};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const auto outcome = run(words);
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        EXPECT_EQ(outcome.err, c.err) << c.name;
        // The header line is split off here. Without a line feed the test stops, since no header
        // could be matched.
        const auto header_end = outcome.out.find('\n');
        ASSERT_NE(header_end, std::string::npos) << c.name;
        EXPECT_TRUE(outcome.out.starts_with("snapshot=" + file + " tiles=16 phases=")) << c.name << "\n" << outcome.out;
        // Matching starts after the header's line feed.
        EXPECT_TRUE(matches_output(outcome.out.substr(header_end + 1), c.out)) << c.name << "\n" << outcome.out;
    }
}

// A scheduling failure ends the run with the scheduler's error, bare, after
// the lines printed so far. The recipe cache accepts ordinary transfers only,
// and the bundled small example has a paired one in its first phase.
TEST_F(CommandTest, SchedulingErrorsEndTheRunAfterTheLinesSoFar) {
    // The bundled example is resolved from the source directory, so the test does not depend on
    // the working directory.
    const std::string small = std::string(VORN_SOURCE_DIR) + "/examples/small.json";
    // Both option sets must fail the same way. options.back() names the set in failure messages.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--select-widths"}, std::vector<std::string>{"--select-widths", "--replay-cache"}}) {
        std::vector<std::string> words{small};
        words.insert(words.end(), options.begin(), options.end());
        const auto outcome = run(words);
        EXPECT_EQ(outcome.status, 1) << options.back();
        EXPECT_TRUE(matches_output(outcome.out, "snapshot=" + small +
                                                    " tiles=16 phases=2 warmup=0 iterations=1 repeatAware=true\n"
                                                    "phase=0 estimatedMaximumRowBytes=40 footprintMs={ms}\n"))
            << options.back() << "\n"
            << outcome.out;
        EXPECT_EQ(outcome.err,
                  "Error: invalid exchange-schedule snapshot: width selection requires an ordinary-transfer capture\n")
            << options.back();
    }
}

// ---- output streams that cannot be written ----

struct StreamCase {
    // A named command line with the stream setup to run it under.
    std::string name;
    std::vector<std::string> words;
    // Where each stream goes, whether SIGPIPE is ignored, and any memory limit.
    Launch launch;
    // 1 for a failed write, 2 for a usage error, or 128 + SIGPIPE when the signal ends the
    // command.
    int status;
    // Stays empty when standard error is not a file, because no stderr file is then written.
    std::string err;  // when standard error is a file
};

// Exit status and standard error are checked. Standard output is not checked.
TEST_F(CommandTest, UnwritableStreamsEndTheRunWithItsStatus) {
    const std::string small = std::string(VORN_SOURCE_DIR) + "/examples/small.json";
    // Never created, so the command fails and writes its failure report to standard error.
    const std::string missing = path("missing.json").string();
    // A header line longer than stdio's buffer (4 KiB here) is written past
    // the buffer; the path stays just within the system's limit.
    const std::string long_path = [] {
        // The loop stops when the next "./" would bring the final path to 4090 characters. The
        // final path is then 4088 or 4089 characters long.
        std::string path = std::string(VORN_SOURCE_DIR) + "/";
        while (path.size() + 2 + std::string("examples/small.json").size() < 4090) {
            path += "./";
        }
        return path + "examples/small.json";
    }();
    // The message expected when standard output is /dev/full and its write fails.
    const std::string no_space = "Error: write standard output: No space left on device\n";
    // When standard error is full, closed or a broken pipe, the failure report cannot be written.
    // Only the status then shows the failure.
    const std::vector<StreamCase> cases = {
        {"standard output full", {small}, {Stream::Full, Stream::File, false, {}}, 1, no_space},
        {"header line beyond the stdio buffer",
         {long_path, "--footprint-only"},
         {Stream::Full, Stream::File, false, {}},
         1,
         no_space},
        {"standard output closed",
         {small},
         {Stream::Closed, Stream::File, false, {}},
         1,
         "Error: write standard output: Bad file descriptor\n"},
        {"help to a full standard output", {"--help"}, {Stream::Full, Stream::File, false, {}}, 1, no_space},
        {"version to a closed standard output",
         {"--version"},
         {Stream::Closed, Stream::File, false, {}},
         1,
         "Error: write standard output: Bad file descriptor\n"},
        {"failure report to a full standard error", {missing}, {Stream::File, Stream::Full, false, {}}, 1, ""},
        {"failure report to a closed standard error", {missing}, {Stream::File, Stream::Closed, false, {}}, 1, ""},
        {"both streams full", {small}, {Stream::Full, Stream::Full, false, {}}, 1, ""},
        {"usage error to a full standard error", {"--bogus"}, {Stream::File, Stream::Full, false, {}}, 2, ""},
        // The reader of a pipe went away: SIGPIPE ends the command, as it
        // ends any command-line tool.
        {"closed pipe", {small}, {Stream::ClosedPipe, Stream::File, false, {}}, 128 + SIGPIPE, ""},
        {"closed pipe with SIGPIPE ignored",
         {small},
         {Stream::ClosedPipe, Stream::File, true, {}},
         1,
         "Error: write standard output: Broken pipe\n"},
        {"failure report to a closed pipe",
         {missing},
         {Stream::File, Stream::ClosedPipe, false, {}},
         128 + SIGPIPE,
         ""},
    };
    // Each case runs with its own Launch.
    for (const auto& c : cases) {
        const auto outcome = run(c.words, c.launch);
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        EXPECT_EQ(outcome.err, c.err) << c.name;
    }
}

// A write that fails after some lines were printed stops the run there. The
// pipe holds one page, and the run prints more than that after its header
// line, so some write comes after the reader has gone.
TEST_F(CommandTest, AWriteFailureStopsTheRunAfterTheLinesSoFar) {
    // The mixed example, run with a dump of tile 0, prints more than the pipe's one page after its
    // header.
    const std::string mixed = std::string(VORN_SOURCE_DIR) + "/examples/mixed.json";
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // F_SETPIPE_SZ returns the capacity actually set. Asserting exactly 4096 keeps the one-page
    // size this test relies on.
    ASSERT_EQ(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    const auto err_path = path("stderr");
    // The child writes stdout to the pipe and stderr to a file, with SIGPIPE ignored. A write
    // after the reader has gone then fails with EPIPE and does not kill the process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], 1);
        ::close(ends[1]);
        ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        ::signal(SIGPIPE, SIG_IGN);
        ::unsetenv("VORN_LOG");
        // execv takes non-const pointers, hence the cast.
        const char* argv[] = {VORN_TESTS_BINARY, mixed.c_str(), "--dump-tile", "0", nullptr};
        ::execv(VORN_TESTS_BINARY, const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(ends[1]);
    // Reading one byte at a time takes exactly the header line from the pipe and nothing after it.
    std::string first;
    char byte = 0;
    // End of file or a read error also ends the loop, leaving whatever was read so far.
    while (::read(ends[0], &byte, 1) == 1 && byte != '\n') {
        first += byte;
    }
    ::close(ends[0]);
    // The reading end is closed before waiting. Waiting while it stays open would leave the child
    // blocked on a full pipe.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(first.starts_with("snapshot=")) << first;
    // With SIGPIPE ignored, the child is expected to exit normally, not die from a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The broken-pipe error reaches the stderr file.
    EXPECT_EQ(read_file(err_path), "Error: write standard output: Broken pipe\n");
}

// ---- memory ----

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature.
#define VORN_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef VORN_ADDRESS_SANITIZER
// One phase of 10,000 multicasts to nine tiles each: read in a few MiB,
// scheduled in several times that.
std::string heavy_snapshot() {
    // Compact JSON without spaces, one phase numbered 1 over 1472 tiles.
    std::string text = R"({"schema_version":3,"tile_count":1472,"phases":[{"phase":1,"transfers":[)";
    for (unsigned i = 0; i < 10000; ++i) {
        // Example: transfer 1500 has source tile 28 in round 1, so its source address is 0x10100.
        const unsigned source = i % 1472;
        const unsigned round = i / 1472;
        text += i == 0 ? "{\"source\":" : ",{\"source\":";
        text += std::to_string(source);
        text += ",\"source_addresses\":[";
        // Each round moves source addresses up by 0x100, so repeated sources use distinct
        // addresses.
        text += std::to_string(0x10000 + round * 0x100);
        text += "],\"destinations\":[";
        for (unsigned k = 1; k <= 9; ++k) {
            text += k == 1 ? "{\"tile\":" : ",{\"tile\":";
            // For source 0 the destinations are tiles 8, 15, and so on up to 64, in steps of 7 and
            // wrapping at 1472.
            text += std::to_string((source + 7 * k + 1) % 1472);
            text += ",\"address\":";
            // Example: round 1 with k 1 gives 0x80000 + 11 * 0x100, which is 0x80B00.
            text += std::to_string(0x80000 + (round * 10 + k) * 0x100);
            text += '}';
        }
        text += "],\"words\":16,\"width\":\"Word32\"}";
    }
    return text + "]}]}";
}
#endif

// Under a limit on the address space, a failed allocation ends the run like
// any failure: the lines printed before it stay, the report says why.
TEST_F(CommandTest, AllocationFailuresEndTheRunWithStatusOne) {
#ifdef VORN_ADDRESS_SANITIZER
    // Skipped, not failed, when the sanitizer is built in.
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
    // 32 MiB of address space, applied through Launch to each command run below.
    constexpr rlim_t limit = 32u << 20;
    // A sparse file: its size, without the disk space.
    const auto sparse = path("sparse.json");
    {
        // Created in the suite directory and then grown without writing data.
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // 3 GiB. The extended part reads as zero bytes.
        ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
        ::close(fd);
    }
    // The generated snapshot, written out as a fixture file.
    const auto heavy = snapshot("heavy.json", heavy_snapshot());
    // The suffix the command is expected to print after both reading failures.
    const std::string out_of_memory =
        "\n\nCaused by:\n    out of memory while reading the document at line 1 column 1\n";
    struct MemoryCase {
        std::string name;
        std::vector<std::string> words;
        std::string out;
        std::string err;
    };
    // /dev/zero yields zero bytes without end. The failure comes before any header, so out stays
    // empty.
    const std::vector<MemoryCase> cases = {
        {"a stream that never ends", {"/dev/zero"}, "", "Error: parse /dev/zero" + out_of_memory},
        {"a file larger than memory", {sparse.string()}, "", "Error: parse " + sparse.string() + out_of_memory},
        {"the scheduler",
         {heavy},
         "snapshot=" + heavy +
             " tiles=1472 phases=1 warmup=0 iterations=1 repeatAware=true\n"
             "phase=1 estimatedMaximumRowBytes=824 footprintMs={ms}\n",
         "Error: out of memory\n"},
    };
    for (const auto& c : cases) {
        // Both streams go to files, SIGPIPE is left at its default, and every case gets the same
        // limit.
        const auto outcome = run(c.words, Launch{Stream::File, Stream::File, false, limit});
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_TRUE(matches_output(outcome.out, c.out)) << c.name << "\n" << outcome.out;
        EXPECT_EQ(outcome.err, c.err) << c.name;
    }
    // The same snapshot runs to the end without the limit.
    EXPECT_EQ(run({heavy, "--footprint-only"}, Launch{Stream::File, Stream::File, false, limit}).status, 0);
#endif
}

TEST_F(CommandTest, SnapshotsOf4GiBOrMoreAreRefusedBeforeTheyAreRead) {
    const auto huge = path("huge.json");
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Exactly 2^32 bytes, the smallest size that the expected message describes as 4 GiB or more.
    // The file is sparse, so it takes no disk space.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
    ::close(fd);
    // The command fails with status 1 before printing anything the test checks on standard output.
    const auto outcome = run({huge.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: parse " + huge.string() +
                               "\n\nCaused by:\n    document too large: 4 GiB or more at line 1 column 1\n");
}

}  // namespace
