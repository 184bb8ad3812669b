// What repays a loan on a given date: the balance after the rows due on or
// before it, and the interest accrued on that balance since the last of them
// by the schedule's own convention, the period rate compounded for the
// fraction of a period, balance * ((1 + r)^(days / period days) - 1),
// rounded as the schedule rounds a row's interest.
//
// On a row's own date the quote is that row's closing balance; on the loan's
// date (before any row) the amount. A date before the loan's date or after
// its last row has no quote.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "explain/cost/loan_schedule.hpp"
#include "explain/cost/outcome.hpp"
#include "explain/cost/rounding.hpp"

namespace kuvra::host::cost {

struct PayoffQuote {
    std::chrono::year_month_day date;          // the quote's
    double balance = 0;                        // after `rows_counted` rows: the last one's closing, or the amount
    int rows_counted = 0;                      // rows due on or before `date`
    std::chrono::year_month_day balance_date;  // the last counted row's date, or the loan's
    std::int64_t days = 0;                     // from `balance_date` to `date`, by the schedule's day count
    double accrued_interest = 0;               // rounded by the schedule's rounding
    double total = 0;                          // balance + accrued interest, to 8 decimal places
};

// The interest `balance` accrues over `days` by the schedule's convention:
// balance x ((1 + r)^(days / period days) - 1), rounded by `round`; 0 for
// no days.
double accrued_interest(const LoanSchedule& schedule, double balance, std::int64_t days, const Rounding& round);

Outcome<PayoffQuote> payoff_quote(const LoanSchedule& schedule, std::chrono::year_month_day date,
                                  const Rounding& round);

// What the quote includes, in one line: "9500 balance after row 3 (due
// 2024-04-01) + 12 interest for 15 days to 2024-04-16 = 9512".
std::string payoff_text(const PayoffQuote& quote);

}  // namespace kuvra::host::cost
