#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/output.hpp"
#include "base/placed_file.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/pay_bounds.hpp"
#include "db/database.hpp"
#include "run/pay_run.hpp"

namespace kuvra::host {

namespace {

// A line of the pay run's CSV, with its line end.
std::string pay_line_csv(const PayLine& line) {
    std::string text;
    append_csv_field(text, line.key_a);
    text += ',';
    append_csv_field(text, line.key_b);
    for (const double value : {line.arrears, line.falling_due, line.due, line.taken, line.shortfall}) {
        text += ',';
        text += format_real(value);
    }
    text += ',';
    text += line.reason;
    text += '\n';
    return text;
}

}  // namespace

int payrun_command(const PayrunArguments& arguments) {
    database_argument("FILE", arguments.file);
    PayRunRequest request;
    request.database = arguments.file;
    request.pay_date = date_value("--date", arguments.date);
    if (arguments.since) request.since = date_value("--since", *arguments.since);
    if (arguments.pay) request.pay_file = std::filesystem::absolute(*arguments.pay);
    request.bounds = deduction_bounds(arguments.cap, arguments.floor);
    if (arguments.policy) {
        if (*arguments.policy == "whole") {
            request.bounds.policy = DeductionPolicy::whole;
        } else if (*arguments.policy != "partial") {
            throw UsageError("--policy: " + quoted_value(*arguments.policy) + " is neither partial nor whole");
        }
    }
    request.redo = arguments.redo;
    request.dry_run = arguments.dry_run;
    request.threads = threads_value(std::nullopt);
    request.wait = wait_value(arguments.wait);
    if (arguments.redo && arguments.dry_run) throw UsageError("--redo: a dry run replaces nothing");

    std::optional<PlacedFile> out;
    if (arguments.out) {
        out.emplace("--out", *arguments.out, database_file(arguments.file), "a file for the deductions");
        out->write("key_a,key_b,arrears,falling_due,due,taken,shortfall,reason\n");
    }
    const PayRunOutcome outcome =
        pay_run(request, out ? std::function<void(const PayLine&)>([&](const PayLine& line) {
            out->write(pay_line_csv(line));
        })
                             : std::function<void(const PayLine&)>());
    if (out) out->place();
    const PayRunRecord& run = outcome.run;
    if (outcome.inputs_differ) {
        tell("the pay run of " + format_date(run.pay_date) +
             " is recorded already, from another pay file or other bounds: its recorded figures stand (--redo "
             "replaces it)");
    }
    const std::string label = database_label(arguments.file);
    if (arguments.json) {
        nlohmann::ordered_json document;
        document["database"] = label;
        document["pay_date"] = format_date(run.pay_date);
        document["since"] = format_date(run.since);
        document["employees_paid"] = run.employees;
        document["loans"] = run.loans;
        document["due"] = json_number(run.due);
        document["taken"] = json_number(run.taken);
        document["shortfall"] = json_number(run.shortfall);
        document["recorded"] = outcome.recorded;
        document["repeated"] = outcome.repeated;
        document["dry_run"] = arguments.dry_run;
        document["out"] = out ? nlohmann::ordered_json(out->path().string()) : nullptr;
        print_json(document);
        return exit_ok;
    }
    std::string text = "pay run of " + format_date(run.pay_date) + " (the period after " + format_date(run.since) +
                       "): " + counted(run.employees, "employee", "employees") + " paid, " +
                       counted(run.loans, "loan", "loans") + ", due " + format_real(run.due) + ", taken " +
                       format_real(run.taken) + ", shortfall " + format_real(run.shortfall) + "\n";
    if (outcome.repeated) {
        text += "recorded before: these are its recorded figures; nothing recorded again\n";
    } else if (arguments.dry_run) {
        text += "dry run: nothing recorded\n";
    } else {
        text += std::string(arguments.redo ? "recorded in place of the pay run of that date" : "recorded") + " in " +
                label + "\n";
    }
    if (out) text += "deductions written to " + out->path().string() + "\n";
    print(text);
    return exit_ok;
}

}  // namespace kuvra::host
