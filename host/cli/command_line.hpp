// The kuvra program's command line: its commands, with their flags and
// arguments, and the reading of argv into the one command it asks for,
// without running anything.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.hpp"

namespace kuvra::host {

using Command = std::variant<InitArguments, DemoArguments, RunArguments, StatusArguments, CancelArguments,
                             ShowArguments, HistoryArguments, CopyArguments, CalcArguments, AprArguments,
                             HelpArguments, ChangeArguments, PayrunArguments, SettleArguments>;

// What a command line asks for: a command with its arguments as typed; or,
// without one, the text to print on standard output with the exit status
// (the help, the version), or a usage error's line (no line break, no
// password of a URI typed among the arguments).
struct CommandLine {
    std::optional<Command> command;
    std::string printed;
    int status = 0;
    std::string usage_error;
};

// Reads the command line argv[0] .. argv[argc - 1]; never throws a
// parser's error, whatever the arguments.
CommandLine read_command_line(int argc, const char* const* argv);

// The commands the program has, in the order its help lists them.
std::vector<std::string> command_names();

}  // namespace kuvra::host
