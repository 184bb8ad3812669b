// A loan's schedule as the cost of the loan reads it: the amount advanced on
// the loan's date and the rows that repay it, with the conventions the rows
// were projected by (the period rate, the period's length and the day count).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "explain/cost/outcome.hpp"

namespace kuvra::host::cost {

struct ScheduleRow {
    std::chrono::year_month_day due;
    double payment = 0;    // what the row pays: interest + principal
    double interest = 0;   // accrued since the row before (the loan's date for the first)
    double principal = 0;
    double closing = 0;    // the balance after the row
};

enum class DayCount {
    actual,      // calendar days
    thirty_360,  // 30-day months: 30 days on is the same day of the next month, at most its last day
};

struct LoanSchedule {
    std::chrono::year_month_day loan_date;
    double amount = 0;        // advanced on the loan's date
    double period_rate = 0;   // interest of one period, as a fraction (0.01 is 1 %)
    double period_days = 0;   // the period's length in days of the day count
    DayCount day_count = DayCount::actual;
    std::vector<ScheduleRow> rows;  // in date order
};

// Why the schedule's amount, dates or amounts cannot be read, or nothing.
// Rows must exist, in date order, with dates that exist and finite amounts.
std::optional<Failure> schedule_problem(const LoanSchedule& schedule);

// Days from the loan's date to `date` (on or after it) by the schedule's day
// count. On 30/360 it is the count the schedule's rows are dated by: the
// most days d whose date, d days on from the loan's date, is not after
// `date`.
std::int64_t days_since_loan(const LoanSchedule& schedule, std::chrono::year_month_day date);

// The date `days` (not below 0) on from the loan's date by the schedule's day
// count: calendar days, or on 30/360 whole 30-day months first, then the rest
// on top of the day (at most the 30th), at most the month's last day, as
// the schedule's rows fall.
std::chrono::year_month_day date_after_loan(const LoanSchedule& schedule, std::int64_t days);

}  // namespace kuvra::host::cost
