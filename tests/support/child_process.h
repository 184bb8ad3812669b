// Running another program as a child process, with no shell in between,
// and collecting what it printed: for tests that build, install, package
// and inspect the product with the system's own tools.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kuvra_test {

struct ChildOutcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

struct ChildLaunch {
    std::filesystem::path cwd;              // none: the test's own
    std::vector<std::string> environment;   // NAME=VALUE added to the test's environment
};

// Runs `command` (the program, found on PATH unless it holds a '/', then its
// arguments) and waits for it. Standard input is /dev/null.
ChildOutcome run_child(const std::vector<std::string>& command, const ChildLaunch& launch = {});

// Starts `command` (the program's path, then its arguments) without waiting
// for it: standard input is /dev/null, standard output and error both go to
// `output`. Returns the child's pid; throws when it cannot be started. Safe
// to call while other threads run (no fork of a threaded process).
pid_t start_child(const std::vector<std::string>& command, const std::filesystem::path& output = "/dev/null");

// The command line as one text, for failure messages.
std::string command_text(const std::vector<std::string>& command);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// A program started with start_child() and not waited for: standard input
// /dev/null, standard output and error both into `output`. Continued and
// killed on destruction if still running, so that a test that fails half
// way leaves no process behind (a stopped one included).
class BackgroundChild {
public:
    BackgroundChild(const std::vector<std::string>& command, const std::filesystem::path& output);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit status, or 128 + the signal that ended it; -1 when it cannot
    // be waited for.
    int wait();
    bool running();
    std::string output() const { return read_file(output_); }

private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
    int status_ = -1;
};

}  // namespace kuvra_test
