// Shell completion of the kuvra program's commands and flags, written from
// the command line's own description of them, so that it never falls
// behind: `kuvra completion bash|zsh` prints it, and the packages install it.
#pragma once

#include <string>
#include <vector>

namespace kuvra::host {

// A command as completion offers it: its name, what it does (one line) and
// its flags.
struct CompletedCommand {
    std::string name;
    std::string description;
    std::vector<std::string> flags;
};

// The script that completes `commands` for bash (`complete -F _kuvra kuvra`)
// or for zsh (`#compdef kuvra`); `top_flags` are the program's own.
std::string bash_completion(const std::vector<CompletedCommand>& commands, const std::vector<std::string>& top_flags);
std::string zsh_completion(const std::vector<CompletedCommand>& commands, const std::vector<std::string>& top_flags);

}  // namespace kuvra::host
