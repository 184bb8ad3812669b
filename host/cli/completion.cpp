#include "cli/completion.hpp"

namespace kuvra::host {

namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::vector<std::string> names_of(const std::vector<CompletedCommand>& commands) {
    std::vector<std::string> names;
    for (const auto& command : commands) names.push_back(command.name);
    return names;
}

// A description inside a zsh single-quoted word of _describe, where a colon
// ends the name.
std::string zsh_description(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else if (c == ':') {
            out += "\\:";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string bash_completion(const std::vector<CompletedCommand>& commands, const std::vector<std::string>& top_flags) {
    std::string script =
        "# bash completion of kuvra: source it, or install it as "
        "/usr/share/bash-completion/completions/kuvra\n"
        "_kuvra() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" flags=\"\"\n"
        "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        "        COMPREPLY=($(compgen -W \"" +
        joined(names_of(commands)) + " " + joined(top_flags) +
        "\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case \"${COMP_WORDS[1]}\" in\n";
    for (const auto& command : commands) {
        script += "        " + command.name + ") flags=\"" + joined(command.flags) + "\" ;;\n";
    }
    script +=
        "    esac\n"
        "    if [ \"${COMP_WORDS[1]}\" = help ] && [ \"$COMP_CWORD\" -eq 2 ]; then\n"
        "        COMPREPLY=($(compgen -W \"" +
        joined(names_of(commands)) +
        "\" -- \"$cur\"))\n"
        "    elif [[ \"$cur\" == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
        "    else\n"
        "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        "    fi\n"
        "}\n"
        "complete -o filenames -F _kuvra kuvra\n";
    return script;
}

std::string zsh_completion(const std::vector<CompletedCommand>& commands, const std::vector<std::string>& top_flags) {
    std::string script =
        "#compdef kuvra\n"
        "# zsh completion of kuvra: install it as _kuvra in a folder of $fpath\n"
        "_kuvra() {\n"
        "    local -a commands\n"
        "    commands=(\n";
    for (const auto& command : commands) {
        script += "        '" + command.name + ":" + zsh_description(command.description) + "'\n";
    }
    script +=
        "    )\n"
        "    if (( CURRENT == 2 )); then\n"
        "        _describe 'command' commands\n"
        "        compadd -- " +
        joined(top_flags) +
        "\n"
        "        return\n"
        "    fi\n"
        "    case $words[2] in\n";
    for (const auto& command : commands) {
        script += "        " + command.name + ") compadd -- " + joined(command.flags) + "; _files ;;\n";
    }
    script +=
        "    esac\n"
        "}\n"
        "_kuvra \"$@\"\n";
    return script;
}

}  // namespace kuvra::host
