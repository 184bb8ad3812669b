// The entry of the kuvra program: reads the command line, runs the command
// it asks for and turns every failure into one line on standard error and
// an exit status.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <variant>

#include <sqlite3.h>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "runtime/text.h"

namespace {

using namespace kuvra::host;
using kuvra::runtime::one_line;

// Each command's run, one row a command: the command line's table of
// commands (cli/command_line.cpp) names each command and reads its words,
// the FILE, --wait and --json of every command among them, into its
// arguments, whose type picks the row here.
struct RunCommand {
    int operator()(const InitArguments& arguments) const { return init_command(arguments); }
    int operator()(const DemoArguments& arguments) const { return demo_command(arguments); }
    int operator()(const RunArguments& arguments) const { return run_command(arguments); }
    int operator()(const StatusArguments& arguments) const { return status_command(arguments); }
    int operator()(const CancelArguments& arguments) const { return cancel_command(arguments); }
    int operator()(const ShowArguments& arguments) const { return show_command(arguments); }
    int operator()(const HistoryArguments& arguments) const { return history_command(arguments); }
    int operator()(const ChangeArguments& arguments) const { return change_command(arguments); }
    int operator()(const CopyArguments& arguments) const { return copy_command(arguments); }
    int operator()(const CalcArguments& arguments) const { return calc_command(arguments); }
    int operator()(const AprArguments& arguments) const { return apr_command(arguments); }
    int operator()(const HelpArguments& arguments) const { return help_command(arguments); }
    int operator()(const PayrunArguments& arguments) const { return payrun_command(arguments); }
    int operator()(const SettleArguments& arguments) const { return settle_command(arguments); }
};

}  // namespace

int main(int argc, char** argv) {
    // A trace file that reaches a file-size limit must not end the program:
    // the write fails and the calculation goes on.
    std::signal(SIGXFSZ, SIG_IGN);
    // No process-wide count of SQLite's memory: keeping it takes a global
    // lock on every allocation, which the worker threads would contend for.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

    const CommandLine line = read_command_line(argc, argv);
    if (!line.command) {
        if (!line.usage_error.empty()) {
            tell(line.usage_error);
            return exit_usage_error;
        }
        std::cout << line.printed << std::flush;
        if (!std::cout) {
            tell("cannot write to standard output");
            return exit_data_error;
        }
        return line.status;
    }

    try {
        return std::visit(RunCommand{}, *line.command);
    } catch (const UsageError& error) {
        tell(one_line(error.what()));
        return exit_usage_error;
    } catch (const DataError& error) {
        tell(one_line(error.what()));
        return exit_data_error;
    } catch (const std::exception& error) {
        tell(one_line(error.what()));
        return exit_data_error;
    }
}
