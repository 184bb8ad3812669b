// kuvra help [COMMAND]: the manual page of the command (kuvra-COMMAND(1))
// or of the program (kuvra(1)), as git's help does: the build tree's page
// when this program is the build tree's, else the installed one; without a
// page, or without man, the command's --help.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"

extern char** environ;

namespace kuvra::host {

namespace fs = std::filesystem;

namespace {

// The build tree's page, when this program is the one the build made.
std::optional<fs::path> build_tree_page(const std::string& page) {
#if defined(KUVRA_BUILD_PROGRAM) && defined(KUVRA_BUILD_MANUAL_DIR)
    std::error_code error;
    const fs::path running = fs::read_symlink("/proc/self/exe", error);
    if (error || !fs::equivalent(running, KUVRA_BUILD_PROGRAM, error) || error) return std::nullopt;
    const fs::path file = fs::path(KUVRA_BUILD_MANUAL_DIR) / (page + ".1");
    if (fs::is_regular_file(file, error)) return file;
#else
    (void)page;
#endif
    return std::nullopt;
}

// man with `arguments`; true when it showed the page. Never through a shell.
bool show_with_man(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::vector<std::string> words = {"man"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::cout.flush();
    pid_t child = -1;
    if (::posix_spawnp(&child, "man", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether man knows an installed page of that name, asked quietly.
bool installed_page(const std::string& page) {
    std::vector<std::string> words = {"man", "-w", page};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "man", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int help_command(const HelpArguments& arguments) {
    const std::string page = arguments.command ? "kuvra-" + *arguments.command : "kuvra";
    if (const auto file = build_tree_page(page)) {
        if (show_with_man({"-l", file->string()})) return 0;
    } else if (installed_page(page) && show_with_man({page})) {
        return 0;
    }
    // No page to show: the help the command prints itself.
    std::vector<std::string> words = {"kuvra"};
    if (arguments.command) words.push_back(*arguments.command);
    words.push_back("--help");
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    const CommandLine line = read_command_line(static_cast<int>(argv.size()), argv.data());
    std::cout << line.printed << std::flush;
    if (!std::cout) throw DataError("cannot write to standard output");
    return 0;
}

}  // namespace kuvra::host
