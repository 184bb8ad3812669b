#include "explain/cost/payoff.hpp"

#include <cmath>

#include "explain/cost/annual_rate.hpp"
#include "explain/cost/calendar.hpp"

namespace kuvra::host::cost {

using std::chrono::sys_days;
using std::chrono::year_month_day;

double accrued_interest(const LoanSchedule& schedule, double balance, std::int64_t days, const Rounding& round) {
    if (days == 0) return 0;
    const double periods = static_cast<double>(days) / schedule.period_days;
    return round(balance * (std::pow(1 + schedule.period_rate, periods) - 1));
}

Outcome<PayoffQuote> payoff_quote(const LoanSchedule& schedule, year_month_day date, const Rounding& round) {
    if (const auto problem = schedule_problem(schedule)) return *problem;
    if (!round) return Failure{"no rounding is given for the payoff's amounts"};
    if (!std::isfinite(schedule.period_rate) || schedule.period_rate <= -1)
        return Failure{"the period rate " + amount_text(schedule.period_rate) + " is not a rate above -100 %"};
    if (!std::isfinite(schedule.period_days) || schedule.period_days <= 0)
        return Failure{"the period of " + amount_text(schedule.period_days) + " days is not above 0"};
    if (!date.ok()) return Failure{"the payoff date " + date_text(date) + " does not exist"};
    if (sys_days{date} < sys_days{schedule.loan_date})
        return Failure{"the payoff date " + date_text(date) + " is before the loan's date " +
                       date_text(schedule.loan_date) + ", when nothing is owed yet"};
    const ScheduleRow& last_row = schedule.rows.back();
    if (sys_days{date} > sys_days{last_row.due})
        return Failure{"the payoff date " + date_text(date) + " is after the last row, due " +
                       date_text(last_row.due) + ", which repays the loan"};

    PayoffQuote quote;
    quote.date = date;
    quote.balance = schedule.amount;
    quote.balance_date = schedule.loan_date;
    for (const ScheduleRow& row : schedule.rows) {
        if (sys_days{row.due} > sys_days{date}) break;
        ++quote.rows_counted;
        quote.balance = row.closing;
        quote.balance_date = row.due;
    }
    // Rows dated before the loan's date count from the loan's date.
    const year_month_day accrues_from =
        sys_days{quote.balance_date} < sys_days{schedule.loan_date} ? schedule.loan_date : quote.balance_date;
    quote.days = days_since_loan(schedule, date) - days_since_loan(schedule, accrues_from);
    quote.total = quote.balance;
    if (quote.days != 0) {
        quote.accrued_interest = accrued_interest(schedule, quote.balance, quote.days, round);
        // Carried as the schedule carries amounts, to 8 decimal places, so
        // the sum shows no binary noise.
        quote.total = round_to_places(8)(quote.balance + quote.accrued_interest);
    }
    if (!std::isfinite(quote.total)) return Failure{"the payoff amount is beyond what a number can hold"};
    return quote;
}

std::string payoff_text(const PayoffQuote& quote) {
    std::string text = amount_text(quote.balance) + " balance ";
    if (quote.rows_counted == 0) {
        text += "advanced on " + date_text(quote.balance_date);
    } else {
        text += "after row " + std::to_string(quote.rows_counted) + " (due " + date_text(quote.balance_date) + ")";
    }
    text += " + " + amount_text(quote.accrued_interest) + " interest for " + std::to_string(quote.days) +
            (quote.days == 1 ? " day" : " days") + " to " + date_text(quote.date) + " = " + amount_text(quote.total);
    return text;
}

}  // namespace kuvra::host::cost
