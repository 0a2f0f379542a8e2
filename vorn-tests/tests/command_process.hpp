#pragma once
// Running the benchmark command as a subprocess in the tests: its standard
// output and error go to files in a folder of the test (or one of them to a
// pseudo-terminal, read while the command runs), and the key=value fields
// of its lines are read back.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::driver::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;  // what reached the terminal, when standard error is one
};

// How to start the command.
struct Launch {
    std::vector<std::string> words = {};
    bool stderr_on_terminal = false;
    bool stdout_on_terminal = false;  // the same terminal
    unsigned short columns = 80;
    std::vector<std::pair<std::string, std::string>> environment = {};
};

// Runs the command. Streams that are not on the terminal go to files, so
// that neither can block the other; the terminal is read while the command
// runs.
inline Outcome start(const Launch& launch, const fs::path& dir) {
    const fs::path out_path = dir / "stdout";
    const fs::path err_path = dir / "stderr";
    const bool terminal = launch.stderr_on_terminal || launch.stdout_on_terminal;
    int master = -1;
    int slave = -1;
    if (terminal) {
        struct winsize size {};
        size.ws_col = launch.columns;
        size.ws_row = 24;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(launch.stdout_on_terminal ? slave : out, 1);
        ::dup2(launch.stderr_on_terminal ? slave : err, 2);
        if (terminal) {
            ::close(master);
            ::close(slave);
        }
        std::vector<char*> argv{const_cast<char*>(VORN_TESTS_BINARY)};
        for (const auto& word : launch.words) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        ::unsetenv("VORN_LOG");
        ::setenv("TERM", "xterm", 1);
        for (const auto& [name, value] : launch.environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::execv(VORN_TESTS_BINARY, argv.data());
        ::_exit(127);
    }
    Outcome outcome;
    if (terminal) {
        ::close(slave);
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // EIO once the command has closed the terminal
            }
            outcome.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(master);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!launch.stdout_on_terminal) {
        outcome.out = read_file(out_path);
    }
    if (!launch.stderr_on_terminal) {
        outcome.err = read_file(err_path);
    }
    return outcome;
}

// The key=value fields of a report line.
inline std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> result;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (const auto equals = word.find('='); equals != std::string::npos) {
            result[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return result;
}

// The lines of the output that start with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with(prefix)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Two phases over 16 tiles: phase 4 without transfers, phase 7 with one
// transfer from tile 0 to tiles 1 and 5 (whose addresses a relocation can
// push past 32 bits).
inline const std::string two_phases =
    R"({"schema_version": 3, "tile_count": 16, "phases": [)"
    R"({"phase": 4, "transfers": []},)"
    R"({"phase": 7, "transfers": [{"source": 0, "source_addresses": [4096, 8192],)"
    R"( "destinations": [{"tile": 1, "address": 8192}, {"tile": 5, "address": 12288}], "words": 4, "width": "Word32"}]}]})";

}  // namespace vorn::driver::testing
