// The program's commands. Each takes its arguments as the command line gave
// them, checks them (UsageError), does its work (DataError on failure) and
// returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/change_history.hpp"
#include "explain/cost_figures.hpp"
#include "explain/schedule_output.hpp"

namespace kuvra::host {

struct InitArguments {
    std::string file;
};
int init_command(const InitArguments& arguments);

struct DemoArguments {
    std::string file = "kuvra-demo.db";
    bool json = false;
};
int demo_command(const DemoArguments& arguments);

struct RunArguments {
    std::string file;
    std::optional<std::string> threads;
    std::optional<std::string> trace_dir;
    std::optional<std::string> wait;
    // A run on a PostgreSQL server only: the lease on a claimed chunk, and
    // the loans in a chunk.
    std::optional<std::string> lease;
    std::optional<std::string> chunk_size;
    // A run on a PostgreSQL server only: status 0 only once every standby
    // streaming from the server has replayed the run's end.
    bool confirm_standbys = false;
    // Computes and checks every loan, and saves nothing.
    bool dry_run = false;
    // Saves the installment of loans a run would hold for review as well.
    bool save_held = false;
    // Where to write the CSV report of the loans changed (or, on a dry run,
    // that would change).
    std::optional<std::string> report;
    bool json = false;
};
int run_command(const RunArguments& arguments);

struct StatusArguments {
    std::string database;
    std::optional<std::string> wait;
    bool json = false;                  // the same as --format json
    std::optional<std::string> format;  // text, json or openmetrics
};
int status_command(const StatusArguments& arguments);

// Stops the run under way on a database.
struct CancelArguments {
    std::string database;
    std::optional<std::string> wait;
    bool json = false;
};
int cancel_command(const CancelArguments& arguments);

struct ShowArguments {
    std::string file;
    std::string key_a;
    std::string key_b;
    std::optional<std::string> wait;
    bool json = false;
    ScheduleOutput schedule;
    CostOutput cost;
};
int show_command(const ShowArguments& arguments);

// Every change of one loan's installment, newest first.
struct HistoryArguments {
    std::string database;
    std::string key_a;
    std::string key_b;
    std::optional<std::string> wait;
    bool json = false;
};
int history_command(const HistoryArguments& arguments);
// A change as history and show give it: in JSON ({"run", "at", "old",
// "new"}) and on one line of text.
nlohmann::ordered_json change_json(const LoanChange& change);
std::string change_text(const LoanChange& change);

// A change of one loan's terms (or the undo of its newest), or a file of
// them, previewed or saved.
struct ChangeArguments {
    std::string file;
    std::optional<std::string> key_a;
    std::optional<std::string> key_b;
    std::optional<std::string> on;
    std::optional<std::string> skip;
    std::optional<std::string> prepay;
    std::optional<std::string> rate;
    std::optional<std::string> period;
    std::optional<std::string> keep;
    bool undo = false;
    std::optional<std::string> from;
    std::optional<std::string> wait;
    bool dry_run = false;
    bool json = false;
};
int change_command(const ChangeArguments& arguments);

struct CopyArguments {
    std::string source;
    std::string target;
    bool replace = false;
    bool json = false;
};
int copy_command(const CopyArguments& arguments);

struct CalcArguments {
    std::string amount;
    std::string rate;
    std::string term;
    std::string period;
    std::optional<std::string> interest_period;
    std::optional<std::string> grace;
    std::optional<std::string> calendar;
    std::optional<std::string> date;
    std::vector<std::string> payments;
    bool effective = false;
    std::optional<std::string> per_year;
    bool equal_split = false;
    bool face_value = false;
    bool trace = false;
    bool json = false;
    ScheduleOutput schedule;
    CostOutput cost;
};
int calc_command(const CalcArguments& arguments);

// The annual rate of one advance repaid by dated payments.
struct AprArguments {
    std::string advance;
    std::string date;
    std::vector<std::string> payments;  // DATE:AMOUNT
    std::optional<std::string> method;      // us (default) or eu
    std::optional<std::string> time_basis;  // eu only: periods (default) or calendar
    bool json = false;
};
int apr_command(const AprArguments& arguments);

// The pay run of a pay date: what each loan's schedule and arrears make
// due, what each employee's pay can bear of it, recorded in the ledger.
struct PayrunArguments {
    std::string file;
    std::string date;
    std::optional<std::string> since;
    std::optional<std::string> pay;
    std::optional<std::string> cap;
    std::optional<std::string> floor;
    std::optional<std::string> policy;
    std::optional<std::string> out;
    std::optional<std::string> wait;
    bool redo = false;
    bool dry_run = false;
    bool json = false;
};
int payrun_command(const PayrunArguments& arguments);

// The settlement of an employee who leaves: each loan's payoff, what the
// final pay can bear of it and the residual.
struct SettleArguments {
    std::string file;
    std::string key_a;
    std::string date;
    std::string final_pay;
    std::optional<std::string> cap;
    std::optional<std::string> floor;
    std::optional<std::string> out;
    std::optional<std::string> wait;
    bool dry_run = false;
    bool json = false;
};
int settle_command(const SettleArguments& arguments);

// `kuvra help [COMMAND]`: the command's manual page (or the program's), as
// installed or in the build tree this program runs from, else its --help.
struct HelpArguments {
    std::optional<std::string> command;
};
int help_command(const HelpArguments& arguments);

}  // namespace kuvra::host
