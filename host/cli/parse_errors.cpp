#include "cli/parse_errors.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/near_miss.hpp"

namespace kuvra::host {

namespace {

// The program's own flags, before any command.
const std::vector<std::string> program_flags = {"--help", "--help-all", "--version"};

// The command that took part of the command line, or none.
const CLI::App* chosen_command(const CLI::App& app) {
    for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (command->parsed()) return command;
    }
    return nullptr;
}

std::string help_hint(const CLI::App* command) {
    return command ? " (see kuvra " + command->get_name() + " --help)" : std::string(" (see kuvra --help)");
}

std::string command_name(const CLI::App* command) {
    return command ? "kuvra " + command->get_name() : std::string("kuvra");
}

std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(command->get_name());
    }
    return names;
}

// A command's flags as typed: --name and -n.
std::vector<std::string> flags_of(const CLI::App& command) {
    std::vector<std::string> flags;
    for (const auto* option : command.get_options()) {
        for (const auto& name : option->get_lnames()) flags.push_back("--" + name);
        for (const auto& name : option->get_snames()) flags.push_back("-" + name);
    }
    return flags;
}

// "FILE KEY_A KEY_B": the arguments a command takes, in order.
std::string arguments_of(const CLI::App& command) {
    std::string names;
    for (const auto* option : command.get_options()) {
        if (option->nonpositional() || !option->get_positional()) continue;
        if (!names.empty()) names += ' ';
        names += option->get_name();
    }
    return names;
}

// The parser's messages, which quote what was typed, taken apart by hand:
// the standard library's regular expressions recurse once a character, and
// ran out of stack on an argument of 100 kB.

// The digits that end `text`, taken off it; none when it ends otherwise.
std::optional<std::string_view> take_final_digits(std::string_view& text) {
    std::size_t first = text.size();
    while (first > 0 && text[first - 1] >= '0' && text[first - 1] <= '9') --first;
    if (first == text.size()) return std::nullopt;
    const std::string_view digits = text.substr(first);
    text.remove_suffix(digits.size());
    return digits;
}

bool take_suffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    text.remove_suffix(suffix.size());
    return true;
}

// "NAME is required": NAME.
std::optional<std::string_view> required_name(std::string_view what) {
    if (!take_suffix(what, " is required") || what.empty()) return std::nullopt;
    return what;
}

// "NAME: N required TYPE missing": NAME and TYPE, NAME as long as it can be.
std::optional<std::pair<std::string_view, std::string_view>> value_missing(std::string_view what) {
    if (!take_suffix(what, " missing")) return std::nullopt;
    for (std::size_t colon = what.rfind(": "); colon != std::string_view::npos && colon > 0;
         colon = what.rfind(": ", colon - 1)) {
        std::size_t at = colon + 2;
        const std::size_t digits = at;
        while (at < what.size() && what[at] >= '0' && what[at] <= '9') ++at;
        const std::string_view rest = what.substr(at);
        if (at > digits && rest.starts_with(" required ") && rest.size() > 10) {
            return std::pair{what.substr(0, colon), rest.substr(10)};
        }
    }
    return std::nullopt;
}

// "NAME: At Most N required but received M": NAME, N and M.
struct TooMany {
    std::string_view name, most, received;
};
std::optional<TooMany> too_many(std::string_view what) {
    const auto received = take_final_digits(what);
    if (!received || !take_suffix(what, " required but received ")) return std::nullopt;
    const auto most = take_final_digits(what);
    if (!most || !take_suffix(what, ": At Most ") || what.empty()) return std::nullopt;
    return TooMany{what, *most, *received};
}

std::string no_such_flag(std::string_view typed, const std::vector<std::string>& flags, const CLI::App* command) {
    const std::string flag(typed.substr(0, typed.find('=')));
    std::string line = shown_argument(flag) + ": no such flag";
    if (command) line += " of " + command_name(command);
    std::optional<std::string> meant = near_miss(flag, flags);
    // A single letter names no flag here; what it usually asks for is the version.
    if (!meant && (flag == "-v" || flag == "-V")) meant = "--version";
    if (meant) line += "; did you mean " + *meant + "?";
    return line + help_hint(command);
}

}  // namespace

std::optional<std::string> unknown_first_word(const CLI::App& app, int argc, const char* const* argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view word = argv[1];
    if (word.starts_with('-')) {
        if (word == "-h" || word == "--help" || word == "--help-all" || word == "--version") return std::nullopt;
        return no_such_flag(word, program_flags, nullptr);
    }
    const auto names = command_names(app);
    for (const auto& name : names) {
        if (name == word) return std::nullopt;
    }
    std::string line = in_quotes(shown_argument(word)) + " is not a command";
    if (const auto meant = near_miss(word, names)) line += " (did you mean " + *meant + "?)";
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return line + "; the commands are " + list + help_hint(nullptr);
}

std::string parse_error_line(const CLI::App& app, const CLI::ParseError& error) {
    const CLI::App* command = chosen_command(app);
    const std::string what = error.what();
    if (const auto name_part = required_name(what); name_part && command) {
        const std::string name(*name_part);
        const CLI::Option* option = command->get_option_no_throw(name);
        std::string line = name + " is missing: ";
        if (option && option->get_positional() && !option->nonpositional()) {
            line += command_name(command) + " takes " + arguments_of(*command);
        } else if (option) {
            line += option->get_description();
        }
        return line + help_hint(command);
    }
    if (const auto missing = value_missing(what)) {
        return std::string(missing->first) + ": the value is missing (" + std::string(missing->second) + ")" +
               help_hint(command);
    }
    if (const auto given = too_many(what)) {
        return std::string(given->name) + ": given " + std::string(given->received) + " times; give it " +
               (given->most == "1" ? std::string("once") : "at most " + std::string(given->most) + " times") +
               help_hint(command);
    }
    return what + help_hint(command);
}

std::optional<std::string> unexpected_word(const CLI::App& app) {
    const CLI::App* command = chosen_command(app);
    if (!command) return std::nullopt;
    const std::vector<std::string> words = command->remaining();
    if (words.empty()) return std::nullopt;
    for (const auto& word : words) {
        if (word.size() > 1 && word.starts_with('-')) return no_such_flag(word, flags_of(*command), command);
    }
    const std::string takes = arguments_of(*command);
    return in_quotes(shown_argument(words.front())) + ": one argument too many; " + command_name(command) +
           (takes.empty() ? " takes none" : " takes " + takes) + help_hint(command);
}

}  // namespace kuvra::host
