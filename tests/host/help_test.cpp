// Help where users look for it: `kuvra help [COMMAND]` shows the manual page
// (the build tree's, for the build tree's program), or the command's --help
// without man; `kuvra completion bash` completes commands and flags in a
// real bash; --help-all is the program's alone.
#include <gtest/gtest.h>

#include "host_support.hpp"

namespace kuvra::test {
namespace {

TEST(Help, ShowsTheCommandsManualPageOrElseItsHelp) {
    const Outcome page = run_kuvra({"help", "run"}, {{}, {"MANPAGER=cat", "MANWIDTH=200"}});
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_NE(page.out.find("kuvra-run - recalculate and save the installment of every loan"), std::string::npos)
        << page.out;
    const Outcome program = run_kuvra({"help"}, {{}, {"MANPAGER=cat", "MANWIDTH=200"}});
    EXPECT_NE(program.out.find("kuvra - "), std::string::npos) << program.out;

    // Without man on the PATH: the command's own help.
    Scratch scratch;
    const Outcome bare = run_kuvra({"help", "show"}, {{}, {"PATH=" + scratch.path().string()}});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out, run_kuvra({"show", "--help"}).out);

    const Outcome unknown = run_kuvra({"help", "shwo"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err,
              "kuvra: help: 'shwo' is not a command: init, demo, run, status, cancel, show, history, change, copy, calc, apr, "
              "payrun, settle, help or completion\n");
    EXPECT_EQ(unknown.out, "");
}

TEST(Help, AllCommandsHelpIsTheProgramsAlone) {
    EXPECT_EQ(run_kuvra({"--help-all"}).status, 0);
    const Outcome under_a_command = run_kuvra({"show", "--help-all"});
    EXPECT_EQ(under_a_command.status, 2);
    EXPECT_EQ(under_a_command.out, "");
}

// What bash offers for a command line typed so far (the words, the last one
// being completed).
struct Completed {
    const char* name;
    std::vector<std::string> words;
    std::string offered;
};

void PrintTo(const Completed& c, std::ostream* out) { *out << c.name; }

class BashCompletion : public ::testing::TestWithParam<Completed> {};

TEST_P(BashCompletion, OffersTheCommandsAndFlags) {
    const Completed& c = GetParam();
    std::string words;
    for (const auto& word : c.words) words += " '" + word + "'";
    const std::string script = std::string("source <('") + KUVRA_PROGRAM + "' completion bash) || exit 9; COMP_WORDS=(kuvra" +
                               words + "); COMP_CWORD=" + std::to_string(c.words.size()) +
                               "; _kuvra; printf '%s\\n' \"${COMPREPLY[*]}\"";
    const Outcome bash = run_program("/bin/bash", {"-c", script});
    EXPECT_EQ(bash.status, 0) << bash.err;
    EXPECT_EQ(bash.out, c.offered + "\n") << bash.err;
}

INSTANTIATE_TEST_SUITE_P(
    Words, BashCompletion,
    ::testing::Values(Completed{"ACommand", {"ru"}, "run"},
                      Completed{"CommandsSharingABeginning", {"c"}, "cancel change copy calc completion"},
                      Completed{"ProgramFlags", {"--he"}, "--help --help-all"},
                      Completed{"ACommandsFlag", {"run", "x.db", "--save"}, "--save-held"},
                      Completed{"FlagsOfThatCommandOnly", {"status", "--f"}, "--format"},
                      Completed{"CommandsForHelp", {"help", "hi"}, "history"},
                      Completed{"NothingForAWordNoFlagHas", {"calc", "--nosuch"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZshCompletion, NamesEveryCommandWithWhatItDoes) {
    const Outcome zsh = run_kuvra({"completion", "zsh"});
    ASSERT_EQ(zsh.status, 0) << zsh.err;
    EXPECT_EQ(zsh.out.rfind("#compdef kuvra\n", 0), 0u);
    EXPECT_NE(zsh.out.find("'run:Recalculate and save the installment (MSP.Cuota) of every loan.'"), std::string::npos)
        << zsh.out;
    const Outcome other = run_kuvra({"completion", "fish"});
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.err, "kuvra: completion: 'fish' is neither bash nor zsh\n");
}

}  // namespace
}  // namespace kuvra::test
