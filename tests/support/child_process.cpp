#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "temp_folder.h"

extern char** environ;

namespace kuvra_test {

namespace {

int status_of_wait(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& command, const std::filesystem::path& output)
    : pid_(start_child(command, output)), output_(output) {}

BackgroundChild::~BackgroundChild() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void BackgroundChild::signal(int number) const { ::kill(pid_, number); }

int BackgroundChild::wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status_ = status_of_wait(raw);
    return status_;
}

bool BackgroundChild::running() {
    if (status_ >= 0) return false;
    int raw = 0;
    const pid_t ended = waitpid(pid_, &raw, WNOHANG);
    if (ended == pid_) status_ = status_of_wait(raw);
    return ended == 0;
}

ChildOutcome run_child(const std::vector<std::string>& command, const ChildLaunch& launch) {
    if (command.empty()) throw std::invalid_argument("run_child: no program");
    // Output goes to files rather than pipes, so that a child that prints a
    // lot can never block on a full pipe while the test waits for it.
    TemporaryFolder capture;
    const std::filesystem::path out_file = capture / "out", err_file = capture / "err";
    std::vector<std::string> storage = command;
    std::vector<char*> argv;
    for (std::string& item : storage) argv.push_back(item.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = launch.environment;

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        for (std::string& setting : environment) putenv(setting.data());
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    ChildOutcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    outcome.out = read_file(out_file);
    outcome.err = read_file(err_file);
    return outcome;
}

pid_t start_child(const std::vector<std::string>& command, const std::filesystem::path& output) {
    if (command.empty()) throw std::invalid_argument("start_child: no program");
    std::vector<std::string> storage = command;
    std::vector<char*> argv;
    for (std::string& item : storage) argv.push_back(item.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    int failed = 0;
    // A machine short of processes or memory for a moment refuses the
    // start (EAGAIN, ENOMEM): it is tried again, a bounded number of times,
    // rather than failing the test for the machine's load.
    for (int attempt = 0; attempt < 100; ++attempt) {
        failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        if (failed != EAGAIN && failed != ENOMEM) break;
        usleep(20000);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0 || child <= 0) {
        throw std::runtime_error("cannot start " + command.front() + ": " + std::strerror(failed));
    }
    return child;
}

std::string command_text(const std::vector<std::string>& command) {
    std::string text;
    for (const std::string& word : command) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace kuvra_test
