// A temporary folder goes with its owner, and with the process when a stop
// signal ends it, as far as a signal handler can see what it holds: the
// files named beforehand, and then the folder itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using kuvra::host::TempDir;

// The folder a child process made, and how the child ended: it makes a
// TempDir holding `named`, writes `written` into it, tells the parent the
// folder's path, and stops by `signal_number`.
struct Stopped {
    fs::path folder;
    int status = 0;
};

Stopped child_stopped_by(int signal_number, const std::vector<std::string>& written) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const TempDir folder{"trace.txt", "demo.db", "demo.db-journal"};
        for (const std::string& name : written) std::ofstream(folder.path() / name) << "x";
        const std::string path = folder.path().string() + "\n";
        if (::write(pipe_ends[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(2);
        ::close(pipe_ends[1]);
        ::raise(signal_number);
        ::_exit(3);  // not reached: the signal ends the child
    }
    ::close(pipe_ends[1]);
    std::string path;
    char c;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(pipe_ends[0]);
    Stopped stopped{path, 0};
    ::waitpid(child, &stopped.status, 0);
    return stopped;
}

struct SignalCase {
    const char* name;
    int signal_number;
    std::vector<std::string> written;
    bool folder_left;  // a file not named beforehand keeps the folder
};

class StoppedWithATemporaryFolder : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StoppedWithATemporaryFolder, RemovesWhatItNamedAndEndsByTheSignal) {
    const SignalCase& c = GetParam();
    const Stopped stopped = child_stopped_by(c.signal_number, c.written);
    ASSERT_FALSE(stopped.folder.empty()) << "the child told no folder";
    ASSERT_TRUE(WIFSIGNALED(stopped.status)) << "status " << stopped.status;
    EXPECT_EQ(WTERMSIG(stopped.status), c.signal_number);
    EXPECT_EQ(fs::exists(stopped.folder), c.folder_left) << stopped.folder;
    std::error_code ignored;
    fs::remove_all(stopped.folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedWithATemporaryFolder,
    ::testing::Values(SignalCase{"TermWithTheNamedFiles", SIGTERM, {"trace.txt"}, false},
                      SignalCase{"IntWithADatabaseAndItsJournal", SIGINT, {"demo.db", "demo.db-journal"}, false},
                      SignalCase{"HupWithNothingWritten", SIGHUP, {}, false},
                      SignalCase{"TermWithAFileNotNamed", SIGTERM, {"trace.txt", "other.txt"}, true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

TEST(TemporaryFolder, GoesWithItsOwnerWhateverItHolds) {
    fs::path path;
    {
        const TempDir folder;
        path = folder.path();
        std::ofstream(path / "unnamed.txt") << "x";
        fs::create_directory(path / "inner");
        std::ofstream(path / "inner" / "deeper.txt") << "x";
    }
    EXPECT_FALSE(fs::exists(path)) << path;
}

}  // namespace
