#include "cli/command_line.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/completion.hpp"
#include "cli/parse_errors.hpp"
#include "kuvra.h"
#include "runtime/database_uri.h"
#include "runtime/text.h"

namespace kuvra::host {

namespace {

using runtime::one_line;

// The parser's message with every URI typed among the arguments (whole,
// or as the value of "--flag=URI") shown with its password masked, however
// the parser quotes it.
std::string without_typed_passwords(std::string message, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        for (const std::string_view typed : typed_uris(argv[i])) {
            const std::string shown = runtime::shown_database(typed);
            for (auto at = message.find(typed); at != std::string::npos; at = message.find(typed, at + shown.size())) {
                message.replace(at, typed.size(), shown);
            }
        }
    }
    return message;
}

// --help-all: each command's part headed "kuvra COMMAND:", and blank lines
// after the list's title and after each command's description, so that
// neither runs into what follows. Arguments show their names without the
// parser's type (every one is text).
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        std::string text = CLI::Formatter::make_subcommands(app, mode);
        if (const auto title_end = text.find(":\n"); mode == CLI::AppFormatMode::All && title_end != std::string::npos) {
            text.insert(title_end + 2, "\n");
        }
        return text;
    }
    std::string make_expanded(const CLI::App* command) const override {
        std::string text = CLI::Formatter::make_expanded(command);
        const auto name_end = text.find('\n');
        if (name_end == std::string::npos) return text;
        if (const auto description_end = text.find('\n', name_end + 1); description_end != std::string::npos) {
            text.insert(description_end + 1, "\n");
        }
        return "kuvra " + text.insert(name_end, ":");
    }
};

// --schedule, --csv and --html, the same on show and calc.
void add_schedule_flags(CLI::App& command, ScheduleOutput& output) {
    command.add_flag("--schedule", output.rows, "print the amortization schedule too (with --json: under \"schedule\")");
    command.add_flag("--csv", output.csv, "print only the schedule, as CSV with a header line");
    command.add_option("--html", output.html, "write a printable page of the loan to FILE")->type_name("FILE");
}

// --cost and --payoff, the same on show and calc.
void add_cost_flags(CLI::App& command, CostOutput& output) {
    command.add_flag("--cost", output.shown,
                     "print what the loan costs too: its APR, APRC and totals (--json and the page always hold it)");
    command.add_option("--payoff", output.payoff,
                       "print what settles the loan on DATE too (with --json: under \"payoff\")")
        ->type_name("YYYY-MM-DD");
}

// "a, b or c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// The completion script of `app`'s commands and flags for `shell`.
std::string completion_script(const CLI::App& app, const std::string& shell) {
    std::vector<CompletedCommand> commands;
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        CompletedCommand completed{command->get_name(), command->get_description(), {"--help"}};
        for (const CLI::Option* option : command->get_options()) {
            for (const auto& name : option->get_lnames()) {
                if (name != "help") completed.flags.push_back("--" + name);
            }
        }
        commands.push_back(std::move(completed));
    }
    const std::vector<std::string> top_flags = {"--help", "--help-all", "--version"};
    return shell == "bash" ? bash_completion(commands, top_flags) : zsh_completion(commands, top_flags);
}


// ---- The words every command over a database takes alike ----------------

constexpr const char* kDatabaseHelp = "the kuvra database: a file or a postgresql:// URI";
constexpr const char* kWaitHelp = "seconds to wait for a locked database (default 10)";

void database_argument(CLI::App& command, std::string& into, const char* help = kDatabaseHelp) {
    command.add_option("FILE", into, help)->required();
}
void wait_option(CLI::App& command, std::optional<std::string>& into, const char* help = kWaitHelp) {
    command.add_option("--wait", into, help)->type_name("SECONDS");
}
void json_flag(CLI::App& command, bool& into, const char* help = "print the same content as JSON") {
    command.add_flag("--json", into, help);
}
// The words of a command about one loan: the database, the loan's two
// keys, --wait and --json.
template <class Arguments>
void loan_words(CLI::App& command, std::string& database, Arguments& arguments) {
    database_argument(command, database);
    command.add_option("KEY_A", arguments.key_a, "first part of the loan's key")->required();
    command.add_option("KEY_B", arguments.key_b, "second part of the loan's key")->required();
    wait_option(command, arguments.wait);
    json_flag(command, arguments.json);
}

// ---- The table of commands -----------------------------------------------

// What the words read make of the command line, once the parser is done:
// the command with its arguments, a text to print, or a usage error.
using Take = std::function<void(CommandLine& line, const CLI::App& program)>;

// One command of the program: its name, its line in the help, whether it is
// about the program rather than work on loans (help, completion), and its
// reader, which declares its words on the parser's subcommand and gives
// what takes them once they are read.
struct CommandRow {
    const char* name;
    const char* summary;
    bool about_the_program;
    std::function<Take(CLI::App& command)> reader;
};

// A command whose words are read into `Arguments` by `read`, and which is
// then that command.
template <class Arguments>
CommandRow command_row(const char* name, const char* summary, void (*read)(CLI::App&, Arguments&)) {
    return {name, summary, false, [read](CLI::App& command) -> Take {
                auto arguments = std::make_shared<Arguments>();
                read(command, *arguments);
                return [arguments](CommandLine& line, const CLI::App&) { line.command = *arguments; };
            }};
}

CommandRow help_row() {
    return {"help", "Show a command's manual page (or the program's), else its --help.", true, [](CLI::App& command) -> Take {
                auto arguments = std::make_shared<HelpArguments>();
                command.add_option("COMMAND", arguments->command, "the command");
                return [arguments](CommandLine& line, const CLI::App&) {
                    if (arguments->command) {
                        const auto names = command_names();
                        if (std::find(names.begin(), names.end(), *arguments->command) == names.end()) {
                            line.usage_error =
                                "help: " + in_quotes(*arguments->command) + " is not a command: " + listed(names);
                            return;
                        }
                    }
                    line.command = *arguments;
                };
            }};
}

CommandRow completion_row() {
    return {"completion", "Print the shell completion of kuvra's commands and flags.", true,
            [](CLI::App& command) -> Take {
                auto shell = std::make_shared<std::string>();
                command.add_option("SHELL", *shell, "bash or zsh")->required();
                return [shell](CommandLine& line, const CLI::App& program) {
                    if (*shell != "bash" && *shell != "zsh") {
                        line.usage_error = "completion: " + in_quotes(*shell) + " is neither bash nor zsh";
                        return;
                    }
                    line.printed = completion_script(program, *shell);
                };
            }};
}

// Every command, one row each, in the order the help lists them.
const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = {
        command_row<InitArguments>(
            "init", "Create an empty kuvra database with the schema (in a file, or as tables on a PostgreSQL server).",
            [](CLI::App& command, InitArguments& arguments) {
                database_argument(command, arguments.file, "the database file to create, or a postgresql:// URI");
            }),
        command_row<DemoArguments>(
            "demo", "Create a demo database (or reuse one made before), recalculate it and print its loans.",
            [](CLI::App& command, DemoArguments& arguments) {
                command.add_option("FILE", arguments.file, "the demo database file, or a postgresql:// URI")
                    ->capture_default_str();
                json_flag(command, arguments.json);
            }),
        command_row<RunArguments>(
            "run", "Recalculate and save the installment (MSP.Cuota) of every loan.",
            [](CLI::App& command, RunArguments& arguments) {
                database_argument(command, arguments.file);
                command.add_option("--threads", arguments.threads, "worker threads (default: the machine's cores)")
                    ->type_name("N");
                command.add_option("--trace-dir", arguments.trace_dir,
                                   "folder for the workers' trace files (default: a temporary folder, removed at the end)")
                    ->type_name("DIR");
                wait_option(command, arguments.wait,
                            "seconds to wait for a locked database or row, or for a server that went away (default 10)");
                command.add_option("--lease", arguments.lease,
                                   "PostgreSQL only: seconds a claimed chunk stays this process's without news from it, "
                                   "1 to 86400 (default 30)")
                    ->type_name("SECONDS");
                command.add_option("--chunk-size", arguments.chunk_size,
                                   "PostgreSQL only: loans in a chunk of a run this process starts (default 10000)")
                    ->type_name("N");
                command.add_flag("--confirm-standbys", arguments.confirm_standbys,
                                 "PostgreSQL only: exit 0 only once every standby streaming from the server has "
                                 "replayed the run's end (within --wait); else status 4");
                command.add_flag("--dry-run", arguments.dry_run,
                                 "compute and check every loan and save nothing; print what would change");
                command.add_flag("--save-held", arguments.save_held,
                                 "save the installment of loans held for review as well (their terms break the rule "
                                 "of what a loan is, or a payroll cannot deduct it)");
                command.add_option("--report", arguments.report,
                                   "write the loans whose installment changes (with --dry-run: would change) to PATH, "
                                   "as CSV")
                    ->type_name("PATH");
                json_flag(command, arguments.json, "print the summary as JSON");
            }),
        command_row<StatusArguments>(
            "status",
            "Show the run under way, or the last run: its progress, its processes, takeovers and refused saves.",
            [](CLI::App& command, StatusArguments& arguments) {
                database_argument(command, arguments.database);
                wait_option(command, arguments.wait);
                json_flag(command, arguments.json);
                command.add_option("--format", arguments.format,
                                   "text (the default), json (as --json) or openmetrics (the text format a metrics "
                                   "scraper reads)")
                    ->type_name("text|json|openmetrics");
            }),
        command_row<CancelArguments>(
            "cancel", "Stop the run under way on a database: on a server every process of it, on a file the one.",
            [](CLI::App& command, CancelArguments& arguments) {
                database_argument(command, arguments.database);
                wait_option(command, arguments.wait,
                            "seconds to wait for the run to stop, and for a server that went away (default 10)");
                json_flag(command, arguments.json);
            }),
        command_row<ShowArguments>(
            "show", "Explain one loan: its payments, settings, installment and trace (the database is not changed).",
            [](CLI::App& command, ShowArguments& arguments) {
                loan_words(command, arguments.file, arguments);
                add_schedule_flags(command, arguments.schedule);
                add_cost_flags(command, arguments.cost);
            }),
        command_row<HistoryArguments>(
            "history", "List every change the runs made to one loan's installment, newest first.",
            [](CLI::App& command, HistoryArguments& arguments) {
                loan_words(command, arguments.database, arguments);
            }),
        command_row<ChangeArguments>(
            "change",
            "Change one loan's terms from a date (skip, prepay, rate, period), previewed or saved with the terms it "
            "replaces, or undo its newest change; or a file of changes in one transaction.",
            [](CLI::App& command, ChangeArguments& arguments) {
                database_argument(command, arguments.file);
                command.add_option("KEY_A", arguments.key_a, "first part of the loan's key");
                command.add_option("KEY_B", arguments.key_b, "second part of the loan's key");
                command.add_option("--on", arguments.on, "the date the change starts from")->type_name("YYYY-MM-DD");
                command.add_option("--skip", arguments.skip, "the next N installments after the date are not deducted")
                    ->type_name("N");
                command.add_option("--prepay", arguments.prepay, "the balance on the date falls by X")->type_name("X");
                command.add_option("--rate", arguments.rate, "the new rate, percent a year")->type_name("PERCENT");
                command.add_option("--period", arguments.period, "the new installment period")->type_name("DAYS");
                command.add_option("--keep", arguments.keep,
                                   "what stays: term (the default: the last due date), installment, or count (with "
                                   "--period)")
                    ->type_name("term|installment|count");
                command.add_flag("--undo", arguments.undo, "reverse the loan's newest change, byte for byte");
                command.add_option("--from", arguments.from,
                                   "a CSV file of changes (key_a,key_b,on,kind,value,keep), all in one transaction")
                    ->type_name("CSV");
                wait_option(command, arguments.wait);
                command.add_flag("--dry-run", arguments.dry_run, "compute and show the change, save nothing");
                json_flag(command, arguments.json);
            }),
        command_row<CopyArguments>(
            "copy",
            "Copy a kuvra database to another, between SQLite files and PostgreSQL databases, in one transaction; "
            "prints each table's rows and checksum.",
            [](CLI::App& command, CopyArguments& arguments) {
                command.add_option("SOURCE", arguments.source, "the kuvra database to copy (FILE or postgresql:// URI)")
                    ->required();
                command.add_option("TARGET", arguments.target,
                                   "where to copy it: a new or empty kuvra FILE, or a postgresql:// URI")
                    ->required();
                command.add_flag("--replace", arguments.replace, "replace the rows the target holds already");
                json_flag(command, arguments.json);
            }),
        command_row<CalcArguments>(
            "calc", "Compute the installment of one loan given by flags; nothing is kept.",
            [](CLI::App& command, CalcArguments& arguments) {
                command.add_option("--amount", arguments.amount, "loan amount")->type_name("NUMBER")->required();
                command.add_option("--rate", arguments.rate, "interest rate in percent a year")
                    ->type_name("PERCENT")
                    ->required();
                command.add_option("--term", arguments.term, "term in days")->type_name("DAYS")->required();
                command.add_option("--period", arguments.period, "days per installment period")
                    ->type_name("DAYS")
                    ->required();
                command.add_option("--interest-period", arguments.interest_period,
                                   "days per interest period (default: --period)")
                    ->type_name("DAYS");
                command.add_option("--grace", arguments.grace, "grace period for the principal in days (default 0)")
                    ->type_name("DAYS");
                command.add_option("--calendar", arguments.calendar, "360: 30/360 (default); 365: actual days")
                    ->type_name("360|365");
                command.add_option("--date", arguments.date, "loan date, YYYY-MM-DD (default: today)")
                    ->type_name("YYYY-MM-DD");
                command.add_option("--payment", arguments.payments, "a scheduled payment DATE:AMOUNT (repeatable)")
                    ->type_name("DATE:AMOUNT")
                    ->allow_extra_args(false);
                command.add_flag("--effective", arguments.effective, "the rate is an effective annual rate");
                command.add_option("--per-year", arguments.per_year,
                                   "periods a year for an effective rate, 1 to 9 (default 2)")
                    ->type_name("N");
                command.add_flag("--equal-split", arguments.equal_split,
                                 "installment = amount divided by the number of installments");
                command.add_flag("--face-value", arguments.face_value, "scheduled payments count at face value");
                command.add_flag("--trace", arguments.trace, "print the trace lines after the installment");
                json_flag(command, arguments.json);
                add_schedule_flags(command, arguments.schedule);
                add_cost_flags(command, arguments.cost);
            }),
        command_row<AprArguments>(
            "apr",
            "Compute the annual percentage rate of one advance repaid by dated payments (Regulation Z, Appendix J, "
            "or the EU rate of charge).",
            [](CLI::App& command, AprArguments& arguments) {
                command.add_option("--advance", arguments.advance, "the amount advanced, above 0")
                    ->type_name("NUMBER")
                    ->required();
                command.add_option("--date", arguments.date, "the date of the advance")
                    ->type_name("YYYY-MM-DD")
                    ->required();
                command.add_option("--payment", arguments.payments, "a payment DATE:AMOUNT (repeatable)")
                    ->type_name("DATE:AMOUNT")
                    ->allow_extra_args(false);
                command.add_option("--method", arguments.method,
                                   "us: Regulation Z, Appendix J, actuarial method (default); eu: Directive "
                                   "2008/48/EC, Annex I")
                    ->type_name("us|eu");
                command.add_option("--time-basis", arguments.time_basis,
                                   "eu only: periods, the periods the payments fall in (default); calendar, years and "
                                   "days")
                    ->type_name("periods|calendar");
                json_flag(command, arguments.json);
            }),
        command_row<PayrunArguments>(
            "payrun",
            "Deduct what each loan has due on a pay date, within what each employee's pay can bear, and record it; "
            "the same date again records nothing twice.",
            [](CLI::App& command, PayrunArguments& arguments) {
                database_argument(command, arguments.file);
                command.add_option("--date", arguments.date, "the pay date")->type_name("YYYY-MM-DD")->required();
                command.add_option("--since", arguments.since,
                                   "the first pay run only: the day its period starts after (later ones start at "
                                   "the last)")
                    ->type_name("YYYY-MM-DD");
                command.add_option("--pay", arguments.pay,
                                   "CSV key_a,net_pay of the employees paid (without it every due is taken in full)")
                    ->type_name("FILE");
                command.add_option("--cap", arguments.cap, "the most deducted, in percent of net pay (default 100)")
                    ->type_name("PERCENT");
                command.add_option("--floor", arguments.floor, "the net pay that must remain (default 0)")
                    ->type_name("AMOUNT");
                command.add_option("--policy", arguments.policy,
                                   "partial: each loan takes what fits (default); whole: a loan's whole due or nothing")
                    ->type_name("partial|whole");
                command.add_option("--out", arguments.out, "write the lines to FILE as CSV")->type_name("FILE");
                command.add_flag("--redo", arguments.redo, "replace the latest pay run, of --date");
                command.add_flag("--dry-run", arguments.dry_run, "compute and print; record nothing");
                wait_option(command, arguments.wait);
                json_flag(command, arguments.json, "print the summary as JSON");
            }),
        command_row<SettleArguments>(
            "settle",
            "Settle the loans of an employee who leaves: each loan's payoff, what the final pay can bear of it and the "
            "residual; later pay runs list them no more.",
            [](CLI::App& command, SettleArguments& arguments) {
                database_argument(command, arguments.file);
                command.add_option("KEY_A", arguments.key_a, "the employee: the loans' first key")->required();
                command.add_option("--date", arguments.date, "the date of leaving")->type_name("YYYY-MM-DD")->required();
                command.add_option("--final-pay", arguments.final_pay, "the final pay before loan deductions")
                    ->type_name("AMOUNT")
                    ->required();
                command.add_option("--cap", arguments.cap,
                                   "the most deducted, in percent of the final pay (default 100)")
                    ->type_name("PERCENT");
                command.add_option("--floor", arguments.floor, "the final pay that must remain (default 0)")
                    ->type_name("AMOUNT");
                command.add_option("--out", arguments.out, "write the loans' lines to FILE as CSV")->type_name("FILE");
                command.add_flag("--dry-run", arguments.dry_run, "compute and print; record nothing");
                wait_option(command, arguments.wait);
                json_flag(command, arguments.json, "print the summary as JSON");
            }),
        help_row(),
        completion_row(),
    };
    return table;
}

// The line of a command line without a command: the commands that work on
// loans, as the help lists them.
std::string command_required() {
    std::vector<std::string> names;
    for (const CommandRow& row : command_table()) {
        if (!row.about_the_program) names.emplace_back(row.name);
    }
    return "a command is required: " + listed(names) + " (see kuvra --help)";
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
    CLI::App app{"kuvra: computes the installments of loans repaid by periodic installments, over a kuvra "
                 "database (an SQLite FILE or a PostgreSQL database named by a postgresql:// URI).",
                 "kuvra"};
    app.require_subcommand(1);
    app.fallthrough(false);
    app.footer("Exit status: 0 done, 1 a data or run error (the database is left as it was), 2 a usage error, 3 done "
               "with loans held for review, 4 a shared run whose end its standbys did not confirm "
               "(--confirm-standbys).");
    // --version names the library actually loaded, which may be another
    // build than the header this program came from.
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->label("REQUIRED", "(required)");
    formatter->label("TEXT", "");
    app.formatter(formatter);  // before the commands, which take a copy
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    app.set_version_flag(
        "--version",
        [] { return std::string("kuvra ") + KUVRA_VERSION + "\nlibrary " + kuvra_libversion(); },
        "Print the program's version and the library's and exit");

    std::vector<std::pair<CLI::App*, Take>> commands;
    for (const CommandRow& row : command_table()) {
        CLI::App* command = app.add_subcommand(row.name, row.summary);
        commands.emplace_back(command, row.reader(*command));
    }

    // Every command keeps the words it cannot take, so that the first of them
    // can be named with what the command takes instead; --help-all is the
    // program's alone.
    for (auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        command->allow_extras();
        command->set_help_all_flag();
    }
    CommandLine line;
    const auto usage_error = [&](const std::string& message) {
        line.usage_error = one_line(message);
        return line;
    };
    // The help or the version, as the parser prints them.
    const auto printed = [&](const CLI::Error& request) {
        std::ostringstream out, err;
        line.status = app.exit(request, out, err);
        line.printed = out.str();
        return line;
    };
    if (argc < 2) return usage_error(command_required());
    if (const auto unknown = unknown_first_word(app, argc, argv)) return usage_error(*unknown);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return printed(help);
    } catch (const CLI::CallForAllHelp& help) {
        return printed(help);
    } catch (const CLI::CallForVersion& version) {
        return printed(version);
    } catch (const CLI::ParseError& error) {
        return usage_error(without_typed_passwords(parse_error_line(app, error), argc, argv));
    }
    if (const auto unexpected = unexpected_word(app)) return usage_error(*unexpected);

    for (const auto& [command, take] : commands) {
        if (*command) {
            take(line, app);
            if (!line.usage_error.empty()) line.usage_error = one_line(line.usage_error);
            return line;
        }
    }
    return usage_error(command_required());
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const CommandRow& row : command_table()) names.emplace_back(row.name);
    return names;
}

}  // namespace kuvra::host
