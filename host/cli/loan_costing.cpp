#include "cli/loan_costing.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "explain/cost/loan_cost.hpp"
#include "explain/cost/loan_schedule.hpp"
#include "explain/cost/payoff.hpp"
#include "runtime/decimal.h"

namespace kuvra::host {

using std::chrono::year_month_day;

year_month_day row_due_date(const kuvra_schedule_row& row) {
    return std::chrono::year{row.year} / std::chrono::month{static_cast<unsigned>(row.month)} /
           std::chrono::day{static_cast<unsigned>(row.day)};
}

cost::LoanSchedule cost_schedule(const Loan& loan, const Schedule& schedule, bool splits_equally) {
    cost::LoanSchedule read;
    read.loan_date = loan.date;
    // What the balance opens at: the amount as the schedule carries it, to
    // 8 decimal places, so that the rows' principal adds up to it exactly.
    read.amount = schedule.rows.front().opening;
    // The rows grow by 1 + w formed in decimal from the stored period rate;
    // that less 1 adds back to the same double in the module's 1 + rate.
    read.period_rate =
        splits_equally ? 0.0 : runtime::Rate8::from_real(schedule.period_rate).one_plus_as_real() - 1.0;
    read.period_days = loan.period;
    read.day_count = schedule.actual_days ? cost::DayCount::actual : cost::DayCount::thirty_360;
    read.rows.reserve(schedule.rows.size());
    for (const kuvra_schedule_row& row : schedule.rows) {
        read.rows.push_back({row_due_date(row), row.paid, row.interest, row.principal, row.closing});
    }
    return read;
}

double round_as_rows(double amount) { return runtime::round_to_unit(amount); }

namespace {

std::string payoff_convention(const Loan& loan, const Schedule& schedule, bool splits_equally) {
    if (splits_equally) return "Under the equal split no interest is charged: the payoff is the balance.";
    return "Interest on the balance from the last row due on or before the date (or from the loan's date) at the "
           "period rate w = " + format_real(schedule.period_rate) + ", compounded for the fraction of a " +
           std::to_string(loan.period) + "-day period: balance x ((1 + w)^(days / " + std::to_string(loan.period) +
           ") - 1), days counted " + (schedule.actual_days ? "on the calendar" : "30/360") +
           ", rounded to a whole unit, ties away from zero, as each row's interest is.";
}

PayoffFigure payoff_figure(const cost::PayoffQuote& quote) {
    return {quote.date,         quote.total, quote.balance, quote.rows_counted, quote.balance_date,
            quote.days,         quote.accrued_interest, cost::payoff_text(quote), {}};
}

}  // namespace

RateFigure rate_figure(const cost::Outcome<cost::AnnualRate>& rate, cost::RateMethod method) {
    RateFigure figure;
    figure.label = method == cost::RateMethod::eu_charge ? "APRC" : "APR";
    figure.method = cost::rate_method_name(method);
    figure.rule = cost::rate_method_rule(method);
    if (!rate) {
        figure.why_none = rate.why_not();
        return figure;
    }
    figure.percent = rate->percent;
    if (rate->unit_period) {
        figure.unit_period = rate->time_basis;
        figure.unit_periods_a_year = rate->unit_period->per_year();
        figure.unit_period_percent = rate->unit_period_rate * 100;
    } else {
        figure.time_basis = rate->time_basis;
    }
    figure.iterations = rate->iterations;
    return figure;
}

std::optional<year_month_day> payoff_date_value(const CostOutput& output) {
    if (!output.payoff) return std::nullopt;
    return date_value("--payoff", *output.payoff);
}

CostFigures cost_figures(const Loan& loan, const Schedule& schedule, bool splits_equally, const CostOutput& output,
                         std::optional<year_month_day> payoff_date) {
    CostFigures figures;
    figures.payoff_asked = payoff_date.has_value();
    if (!schedule.available || schedule.rows.empty()) {
        figures.note = schedule.note;
        return figures;
    }
    const cost::LoanSchedule read = cost_schedule(loan, schedule, splits_equally);
    const auto cost = cost::loan_cost(read);
    if (!cost) {
        figures.note = cost.why_not();
        return figures;
    }
    figures.available = true;
    figures.apr = rate_figure(cost->apr, cost::RateMethod::us_actuarial);
    figures.aprc = rate_figure(cost->aprc, cost::RateMethod::eu_charge);
    figures.total_interest = cost->total_interest;
    figures.total_to_repay = cost->total_to_repay;
    figures.payments = cost->payments;
    if (!payoff_date) return figures;

    const std::string typed = in_quotes(shown_argument(output.payoff.value_or(format_date(*payoff_date))));
    if (*payoff_date < loan.date) {
        throw UsageError("--payoff: " + typed + " is before the loan's date " + format_date(loan.date) +
                         ", when nothing is owed yet");
    }
    if (const year_month_day last = read.rows.back().due; *payoff_date > last) {
        throw UsageError("--payoff: " + typed + " is after the loan's last row, due " + format_date(last) +
                         ", which repays the loan");
    }
    const auto quote = cost::payoff_quote(read, *payoff_date, round_as_rows);
    if (!quote) throw DataError("--payoff: " + typed + ": " + quote.why_not());
    figures.payoff = payoff_figure(quote.value());
    figures.payoff->convention = payoff_convention(loan, schedule, splits_equally);
    return figures;
}

}  // namespace kuvra::host
