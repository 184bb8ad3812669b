// A loan's standing with the pay runs, as show and settle tell it: its
// lines in the ledger, its arrears, its balance (the schedule's balance
// after the last row due on or before the last pay run, plus the arrears)
// and what fell due since the last pay run, owed and not yet deducted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/loan.hpp"
#include "db/database.hpp"
#include "explain/cost_figures.hpp"
#include "explain/schedule.hpp"

namespace kuvra::host {

struct PayStanding {
    std::vector<DatedPayLine> lines;  // the loan's, by pay date
    // The latest pay run of the database; none before the first.
    std::optional<std::chrono::year_month_day> last_pay_run;
    double arrears = 0;
    // None before the first pay run, or without a schedule.
    std::optional<double> balance;
};

PayStanding pay_standing(Database& db, const Loan& loan, const Schedule& schedule);

// What the schedule says fell due after the last pay run and on or before
// `date` (0 before the first pay run, or without a schedule).
double owed_since_last_pay_run(const PayStanding& standing, const Schedule& schedule,
                               std::chrono::year_month_day date);

// The loan's pay runs as text: a table of its lines and its balance, or
// that none is recorded; with `payoff` (what the schedule says settles the
// loan on its date), that payoff with the arrears and what fell due since
// the last pay run.
std::string pay_runs_text(const PayStanding& standing, const Schedule& schedule,
                          const std::optional<PayoffFigure>& payoff);
nlohmann::ordered_json pay_runs_json(const PayStanding& standing);
// The payoff's part of them: arrears, owed since the last pay run, the
// total with them.
nlohmann::ordered_json payoff_pay_runs_json(const PayStanding& standing, const Schedule& schedule,
                                            const PayoffFigure& payoff);

}  // namespace kuvra::host
