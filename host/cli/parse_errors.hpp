// What is wrong with a command line, in the program's own words: the flag or
// argument named, what was expected, and for a near miss what was meant.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace kuvra::host {

// Before parsing: a first word that is neither a command nor one of the
// program's own flags (--help, --help-all, --version). None: it is one.
std::optional<std::string> unknown_first_word(const CLI::App& app, int argc, const char* const* argv);

// The line for the parser's `error` on the command `command` (none: the
// program itself).
std::string parse_error_line(const CLI::App& app, const CLI::ParseError& error);

// After a parse that left words no flag or argument took (every command
// allows extras so that they can be named here): the line for the first of
// them, a flag before a word. None: every word was taken.
std::optional<std::string> unexpected_word(const CLI::App& app);

}  // namespace kuvra::host
