// Running one of the project's commands from a test, through the shell, and
// keeping what it wrote.
//
// The tests of the command-line tools check exit statuses and exact output
// of the built binaries; each run sends standard output (and standard error,
// when asked) to files the test names, so that nothing of it reaches the
// test's own streams, and reads them back whole.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::testing {

// A file's whole content; empty when it cannot be read.
inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ShellRun {
    int status = -1;  // the exit status; -1 when the command did not exit (a signal)
    std::string out;
    std::string err;  // empty when standard error was left alone
};

// Runs `command` (shell syntax, quoted by the caller) with standard input
// from /dev/null and standard output into `out_path`; standard error goes
// into `err_path`, or is left alone when that is empty.
inline ShellRun run_shell(const std::string& command, const std::string& out_path, const std::string& err_path = {}) {
    std::string line = command + " >'" + out_path + "'";
    if (!err_path.empty()) {
        line += " 2>'" + err_path + "'";
    }
    line += " </dev/null";
    const int raw = std::system(line.c_str());
    ShellRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_whole_file(out_path);
    if (!err_path.empty()) {
        run.err = read_whole_file(err_path);
    }
    return run;
}

}  // namespace vorn::testing
