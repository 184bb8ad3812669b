// What show and calc say a loan costs, and what settles it on a date: the
// cost module (explain/cost/) run on the schedule of the loan's own call,
// its results as the figures the outputs show (explain/cost_figures.hpp).
#pragma once

#include <chrono>
#include <optional>

#include "base/loan.hpp"
#include "explain/cost/annual_rate.hpp"
#include "explain/cost/loan_schedule.hpp"
#include "explain/cost_figures.hpp"
#include "explain/schedule.hpp"

namespace kuvra::host {

// The schedule of the loan's own call (`schedule` has rows) as the cost
// module reads it: the amount it opens with, its period rate (none under
// the equal split, which charges no interest), the loan's period
// (AMORTIZACION days) and day count, and each row. The payoff and a change
// of the loan's terms both read the loan's balance off it.
cost::LoanSchedule cost_schedule(const Loan& loan, const Schedule& schedule, bool splits_equally);
// A schedule row's date.
std::chrono::year_month_day row_due_date(const kuvra_schedule_row& row);
// Whole units, ties away from zero, as each row's interest is rounded.
double round_as_rows(double amount);

// One rate's figure: its percent, method, rule, and the unit-period or time
// basis it counted in; or why there is none.
RateFigure rate_figure(const cost::Outcome<cost::AnnualRate>& rate, cost::RateMethod method);

// --payoff's date (UsageError when it is not one); none when not asked for.
std::optional<std::chrono::year_month_day> payoff_date_value(const CostOutput& output);

// The loan's cost from its schedule: the amount the schedule opens with,
// advanced on the loan's date, repaid by what each row pays on its date;
// with `payoff_date`, what settles the loan then, its interest accrued by
// the schedule's own period rate (none under the equal split, which charges
// no interest), the loan's period (AMORTIZACION days) and day count, and
// rounded as the rows' interest is. A loan without a schedule has figures
// that say why. UsageError when the payoff date is before the loan's date
// or after its last row.
CostFigures cost_figures(const Loan& loan, const Schedule& schedule, bool splits_equally, const CostOutput& output,
                         std::optional<std::chrono::year_month_day> payoff_date);

}  // namespace kuvra::host
