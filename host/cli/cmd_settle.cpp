#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/pay_deduction.hpp"
#include "base/placed_file.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/loan_costing.hpp"
#include "cli/pay_bounds.hpp"
#include "explain/pay_standing.hpp"
#include "db/database.hpp"
#include "explain/traced_call.hpp"

namespace kuvra::host {

namespace {

// What settles one loan on the date: the schedule's payoff then (nothing
// after its last row; nothing of a loan held, whose schedule is not to be
// deducted), its arrears, and what fell due since the last pay run.
double payoff_of(const std::string& database, Database& db, const Loan& loan, std::chrono::year_month_day date) {
    const TracedCall call = call_traced(database, db.label(), loan);
    const PayStanding standing = pay_standing(db, loan, call.schedule);
    double scheduled = 0;
    double owed = 0;
    if (!call.held && call.schedule.available && !call.schedule.rows.empty() && !(date < loan.date)) {
        const auto& last = call.schedule.rows.back();
        const std::chrono::year_month_day last_day{std::chrono::year{last.year},
                                                   std::chrono::month{static_cast<unsigned>(last.month)},
                                                   std::chrono::day{static_cast<unsigned>(last.day)}};
        if (!(date > last_day)) {
            const CostFigures figures =
                cost_figures(loan, call.schedule, call.figures.equal_split != 0, CostOutput{}, date);
            if (figures.payoff) scheduled = figures.payoff->total;
        }
        owed = owed_since_last_pay_run(standing, call.schedule, date);
    }
    return scheduled + standing.arrears + owed;
}

}  // namespace

int settle_command(const SettleArguments& arguments) {
    database_argument("FILE", arguments.file);
    const auto date = date_value("--date", arguments.date);
    const double final_pay = pay_amount_value("--final-pay", arguments.final_pay);
    const DeductionBounds bounds = deduction_bounds(arguments.cap, arguments.floor);
    const auto wait = wait_value(arguments.wait);
    std::optional<PlacedFile> out;
    if (arguments.out) out.emplace("--out", *arguments.out, database_file(arguments.file), "a file for the settlement");

    auto db = arguments.dry_run ? open_database(arguments.file, wait)
                                : open_database_to_write(arguments.file, wait, "kuvra settle");
    // Not beside a pay run, which would list the loans being settled.
    db->take_pay_run_turn(wait);
    if (const auto last = db->newest_pay_date(); last && date < *last) {
        throw UsageError("--date " + format_date(date) + ": is before the latest pay run, of " + format_date(*last));
    }
    if (!db->settlements_of(arguments.key_a).empty()) {
        throw DataError(db->label() + ": KEY_A " + in_quotes(arguments.key_a) + " is settled already");
    }
    std::vector<Loan> loans = db->loans_of(arguments.key_a);
    if (loans.empty()) throw DataError(db->label() + ": no loan with KEY_A " + in_quotes(arguments.key_a));
    std::stable_sort(loans.begin(), loans.end(), [](const Loan& a, const Loan& b) {
        return a.date != b.date ? a.date < b.date : a.key_b < b.key_b;
    });

    double left = room_of(final_pay, bounds).amount;
    std::vector<Settlement> settlements;
    for (const Loan& loan : loans) {
        Settlement s{loan.key_a, loan.key_b, date, final_pay, payoff_of(arguments.file, *db, loan, date), 0, 0};
        s.taken = std::min(s.payoff, std::floor(left));
        left -= s.taken;
        s.residual = s.payoff - s.taken;
        settlements.push_back(s);
    }
    // Key order in the file and the ledger.
    std::sort(settlements.begin(), settlements.end(),
              [](const Settlement& a, const Settlement& b) { return a.key_b < b.key_b; });
    if (!arguments.dry_run) db->record_settlements(settlements);

    double payoff = 0, taken = 0, residual = 0;
    for (const Settlement& s : settlements) {
        payoff += s.payoff;
        taken += s.taken;
        residual += s.residual;
    }
    if (out) {
        out->write("key_a,key_b,payoff,taken,residual\n");
        for (const Settlement& s : settlements) {
            std::string line;
            append_csv_field(line, s.key_a);
            line += ',';
            append_csv_field(line, s.key_b);
            line += "," + format_real(s.payoff) + "," + format_real(s.taken) + "," + format_real(s.residual) + "\n";
            out->write(line);
        }
        out->place();
    }
    if (arguments.json) {
        nlohmann::ordered_json document;
        document["database"] = db->label();
        document["key_a"] = arguments.key_a;
        document["date"] = format_date(date);
        document["final_pay"] = json_number(final_pay);
        document["loans"] = nlohmann::ordered_json::array();
        for (const Settlement& s : settlements) {
            document["loans"].push_back({{"key_b", s.key_b},
                                         {"payoff", json_number(s.payoff)},
                                         {"taken", json_number(s.taken)},
                                         {"residual", json_number(s.residual)}});
        }
        document["payoff"] = json_number(payoff);
        document["taken"] = json_number(taken);
        document["residual"] = json_number(residual);
        document["recorded"] = !arguments.dry_run;
        document["out"] = out ? nlohmann::ordered_json(out->path().string()) : nullptr;
        print_json(document);
        return exit_ok;
    }
    std::string text = "settlement of " + in_quotes(arguments.key_a) + " on " + format_date(date) + ": " +
                       counted(static_cast<std::int64_t>(settlements.size()), "loan", "loans") + ", payoff " +
                       format_real(payoff) + ", taken " + format_real(taken) + " from the final pay of " +
                       format_real(final_pay) + ", residual " + format_real(residual) + "\n";
    text += arguments.dry_run ? std::string("dry run: nothing recorded\n")
                              : "recorded in " + db->label() + ": later pay runs list these loans no more\n";
    if (out) text += "settlement written to " + out->path().string() + "\n";
    print(text);
    return exit_ok;
}

}  // namespace kuvra::host
