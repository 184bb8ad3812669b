#include "cli/command_line.hpp"

#include <memory>
#include <sstream>
#include <string>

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

    InitArguments init_arguments;
    auto* init = app.add_subcommand("init", "Create an empty kuvra database with the schema (in a file, or as tables on a PostgreSQL server).");
    init->add_option("FILE", init_arguments.file, "the database file to create, or a postgresql:// URI")->required();

    DemoArguments demo_arguments;
    auto* demo = app.add_subcommand(
        "demo", "Create a demo database (or reuse one made before), recalculate it and print its loans.");
    demo->add_option("FILE", demo_arguments.file, "the demo database file, or a postgresql:// URI")->capture_default_str();
    demo->add_flag("--json", demo_arguments.json, "print the same content as JSON");

    RunArguments run_arguments;
    auto* run = app.add_subcommand("run", "Recalculate and save the installment (MSP.Cuota) of every loan.");
    run->add_option("FILE", run_arguments.file, "the kuvra database: a file or a postgresql:// URI")->required();
    run->add_option("--threads", run_arguments.threads, "worker threads (default: the machine's cores)")->type_name("N");
    run->add_option("--trace-dir", run_arguments.trace_dir,
                    "folder for the workers' trace files (default: a temporary folder, removed at the end)")->type_name("DIR");
    run->add_option("--wait", run_arguments.wait,
                    "seconds to wait for a locked database or row, or for a server that went away (default 10)")
        ->type_name("SECONDS");
    run->add_option("--lease", run_arguments.lease,
                    "PostgreSQL only: seconds a claimed chunk stays this process's without news from it, 1 to 86400 "
                    "(default 30)")
        ->type_name("SECONDS");
    run->add_option("--chunk-size", run_arguments.chunk_size,
                    "PostgreSQL only: loans in a chunk of a run this process starts (default 10000)")
        ->type_name("N");
    run->add_flag("--confirm-standbys", run_arguments.confirm_standbys,
                  "PostgreSQL only: exit 0 only once every standby streaming from the server has replayed the "
                  "run's end (within --wait); else status 4");
    run->add_flag("--dry-run", run_arguments.dry_run,
                  "compute and check every loan and save nothing; print what would change");
    run->add_flag("--save-held", run_arguments.save_held,
                  "save the installment of loans held for review as well (their terms break the rule of what a loan "
                  "is, or a payroll cannot deduct it)");
    run->add_option("--report", run_arguments.report,
                    "write the loans whose installment changes (with --dry-run: would change) to PATH, as CSV")
        ->type_name("PATH");
    run->add_flag("--json", run_arguments.json, "print the summary as JSON");

    StatusArguments status_arguments;
    auto* status = app.add_subcommand(
        "status", "Show the run under way, or the last run: its progress, its processes, takeovers and refused saves.");
    status->add_option("FILE", status_arguments.database, "the kuvra database: a file or a postgresql:// URI")
        ->required();
    status->add_option("--wait", status_arguments.wait, "seconds to wait for a locked database (default 10)")
        ->type_name("SECONDS");
    status->add_flag("--json", status_arguments.json, "print the same content as JSON");
    status->add_option("--format", status_arguments.format,
                       "text (the default), json (as --json) or openmetrics (the text format a metrics scraper reads)")
        ->type_name("text|json|openmetrics");

    CancelArguments cancel_arguments;
    auto* cancel = app.add_subcommand(
        "cancel", "Stop the run under way on a database: on a server every process of it, on a file the one.");
    cancel->add_option("FILE", cancel_arguments.database, "the kuvra database: a file or a postgresql:// URI")
        ->required();
    cancel->add_option("--wait", cancel_arguments.wait,
                       "seconds to wait for the run to stop, and for a server that went away (default 10)")
        ->type_name("SECONDS");
    cancel->add_flag("--json", cancel_arguments.json, "print the same content as JSON");

    ShowArguments show_arguments;
    auto* show = app.add_subcommand(
        "show", "Explain one loan: its payments, settings, installment and trace (the database is not changed).");
    show->add_option("FILE", show_arguments.file, "the kuvra database: a file or a postgresql:// URI")->required();
    show->add_option("KEY_A", show_arguments.key_a, "first part of the loan's key")->required();
    show->add_option("KEY_B", show_arguments.key_b, "second part of the loan's key")->required();
    show->add_option("--wait", show_arguments.wait, "seconds to wait for a locked database (default 10)")->type_name("SECONDS");
    show->add_flag("--json", show_arguments.json, "print the same content as JSON");
    add_schedule_flags(*show, show_arguments.schedule);
    add_cost_flags(*show, show_arguments.cost);

    HistoryArguments history_arguments;
    auto* history = app.add_subcommand(
        "history", "List every change the runs made to one loan's installment, newest first.");
    history->add_option("FILE", history_arguments.database, "the kuvra database: a file or a postgresql:// URI")
        ->required();
    history->add_option("KEY_A", history_arguments.key_a, "first part of the loan's key")->required();
    history->add_option("KEY_B", history_arguments.key_b, "second part of the loan's key")->required();
    history->add_option("--wait", history_arguments.wait, "seconds to wait for a locked database (default 10)")
        ->type_name("SECONDS");
    history->add_flag("--json", history_arguments.json, "print the same content as JSON");

    CopyArguments copy_arguments;
    auto* copy = app.add_subcommand(
        "copy", "Copy a kuvra database to another, between SQLite files and PostgreSQL databases, in one "
                "transaction; prints each table's rows and checksum.");
    copy->add_option("SOURCE", copy_arguments.source, "the kuvra database to copy (FILE or postgresql:// URI)")
        ->required();
    copy->add_option("TARGET", copy_arguments.target,
                     "where to copy it: a new or empty kuvra FILE, or a postgresql:// URI")->required();
    copy->add_flag("--replace", copy_arguments.replace, "replace the rows the target holds already");
    copy->add_flag("--json", copy_arguments.json, "print the same content as JSON");

    CalcArguments calc_arguments;
    auto* calc = app.add_subcommand("calc", "Compute the installment of one loan given by flags; nothing is kept.");
    calc->add_option("--amount", calc_arguments.amount, "loan amount")->type_name("NUMBER")->required();
    calc->add_option("--rate", calc_arguments.rate, "interest rate in percent a year")->type_name("PERCENT")->required();
    calc->add_option("--term", calc_arguments.term, "term in days")->type_name("DAYS")->required();
    calc->add_option("--period", calc_arguments.period, "days per installment period")->type_name("DAYS")->required();
    calc->add_option("--interest-period", calc_arguments.interest_period,
                     "days per interest period (default: --period)")->type_name("DAYS");
    calc->add_option("--grace", calc_arguments.grace, "grace period for the principal in days (default 0)")->type_name("DAYS");
    calc->add_option("--calendar", calc_arguments.calendar, "360: 30/360 (default); 365: actual days")->type_name("360|365");
    calc->add_option("--date", calc_arguments.date, "loan date, YYYY-MM-DD (default: today)")->type_name("YYYY-MM-DD");
    calc->add_option("--payment", calc_arguments.payments, "a scheduled payment DATE:AMOUNT (repeatable)")->type_name("DATE:AMOUNT")
        ->allow_extra_args(false);
    calc->add_flag("--effective", calc_arguments.effective, "the rate is an effective annual rate");
    calc->add_option("--per-year", calc_arguments.per_year,
                     "periods a year for an effective rate, 1 to 9 (default 2)")->type_name("N");
    calc->add_flag("--equal-split", calc_arguments.equal_split,
                   "installment = amount divided by the number of installments");
    calc->add_flag("--face-value", calc_arguments.face_value, "scheduled payments count at face value");
    calc->add_flag("--trace", calc_arguments.trace, "print the trace lines after the installment");
    calc->add_flag("--json", calc_arguments.json, "print the same content as JSON");
    add_schedule_flags(*calc, calc_arguments.schedule);
    add_cost_flags(*calc, calc_arguments.cost);

    AprArguments apr_arguments;
    auto* apr = app.add_subcommand(
        "apr", "Compute the annual percentage rate of one advance repaid by dated payments (Regulation Z, Appendix J, "
               "or the EU rate of charge).");
    apr->add_option("--advance", apr_arguments.advance, "the amount advanced, above 0")->type_name("NUMBER")->required();
    apr->add_option("--date", apr_arguments.date, "the date of the advance")->type_name("YYYY-MM-DD")->required();
    apr->add_option("--payment", apr_arguments.payments, "a payment DATE:AMOUNT (repeatable)")->type_name("DATE:AMOUNT")
        ->allow_extra_args(false);
    apr->add_option("--method", apr_arguments.method,
                    "us: Regulation Z, Appendix J, actuarial method (default); eu: Directive 2008/48/EC, Annex I")
        ->type_name("us|eu");
    apr->add_option("--time-basis", apr_arguments.time_basis,
                    "eu only: periods, the periods the payments fall in (default); calendar, years and days")
        ->type_name("periods|calendar");
    apr->add_flag("--json", apr_arguments.json, "print the same content as JSON");

    HelpArguments help_arguments;
    auto* help = app.add_subcommand("help", "Show a command's manual page (or the program's), else its --help.");
    help->add_option("COMMAND", help_arguments.command, "the command");

    std::string completion_shell;
    auto* completion = app.add_subcommand("completion", "Print the shell completion of kuvra's commands and flags.");
    completion->add_option("SHELL", completion_shell, "bash or zsh")->required();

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
    const std::string command_required =
        "a command is required: init, demo, run, status, cancel, show, history, copy, calc or apr (see kuvra --help)";
    if (argc < 2) return usage_error(command_required);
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

    if (*init) line.command = init_arguments;
    else if (*demo) line.command = demo_arguments;
    else if (*run) line.command = run_arguments;
    else if (*status) line.command = status_arguments;
    else if (*cancel) line.command = cancel_arguments;
    else if (*show) line.command = show_arguments;
    else if (*history) line.command = history_arguments;
    else if (*copy) line.command = copy_arguments;
    else if (*calc) line.command = calc_arguments;
    else if (*apr) line.command = apr_arguments;
    else if (*help) {
        if (help_arguments.command) {
            const auto names = command_names();
            if (std::find(names.begin(), names.end(), *help_arguments.command) == names.end()) {
                return usage_error("help: " + in_quotes(*help_arguments.command) + " is not a command: " + listed(names));
            }
        }
        line.command = help_arguments;
    } else if (*completion) {
        if (completion_shell != "bash" && completion_shell != "zsh") {
            return usage_error("completion: " + in_quotes(completion_shell) + " is neither bash nor zsh");
        }
        line.printed = completion_script(app, completion_shell);
    } else {
        return usage_error(command_required);
    }
    return line;
}

std::vector<std::string> command_names() {
    return {"init", "demo", "run", "status", "cancel", "show", "history", "copy", "calc", "apr", "help", "completion"};
}

}  // namespace kuvra::host
