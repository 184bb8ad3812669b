#include "explain/cost/loan_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "explain/cost/annual_rate.hpp"
#include "explain/cost/calendar.hpp"

namespace kuvra::host::cost {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

std::string row_name(std::size_t index) { return "row " + std::to_string(index + 1); }

// The date `days` on from `from` in 30-day months: whole months first, then
// the rest on top of the day (at most the 30th), into the next month past
// the 30th; at most the month's last day.
year_month_day thirty_360_date_after(year_month_day from, std::int64_t days) {
    std::chrono::year_month month_of = from.year() / from.month() + std::chrono::months{days / 30};
    unsigned day = static_cast<unsigned>(from.day());
    if (const auto rest = static_cast<unsigned>(days % 30); rest != 0) {
        day = std::min(day, 30u) + rest;
        if (day > 30) {
            day -= 30;
            month_of += std::chrono::months{1};
        }
    }
    return month_of / std::chrono::day{std::min(day, static_cast<unsigned>((month_of / std::chrono::last).day()))};
}

}  // namespace

std::optional<Failure> schedule_problem(const LoanSchedule& schedule) {
    if (!schedule.loan_date.ok()) return Failure{"the loan's date " + date_text(schedule.loan_date) + " does not exist"};
    if (!std::isfinite(schedule.amount)) return Failure{"the loan's amount is not a finite number"};
    if (schedule.amount <= 0)
        return Failure{"the loan's amount, " + amount_text(schedule.amount) + ", is not above 0"};
    if (schedule.rows.empty()) return Failure{"the schedule has no rows"};
    for (std::size_t i = 0; i < schedule.rows.size(); ++i) {
        const ScheduleRow& row = schedule.rows[i];
        if (!row.due.ok()) return Failure{row_name(i) + "'s date " + date_text(row.due) + " does not exist"};
        if (!std::isfinite(row.payment) || !std::isfinite(row.interest) || !std::isfinite(row.principal) ||
            !std::isfinite(row.closing))
            return Failure{row_name(i) + " has an amount that is not a finite number"};
        if (i > 0 && sys_days{row.due} < sys_days{schedule.rows[i - 1].due})
            return Failure{row_name(i) + " is due on " + date_text(row.due) + ", before " + row_name(i - 1) + " on " +
                           date_text(schedule.rows[i - 1].due)};
    }
    return std::nullopt;
}

year_month_day date_after_loan(const LoanSchedule& schedule, std::int64_t days) {
    if (schedule.day_count == DayCount::actual) return year_month_day{sys_days{schedule.loan_date} + std::chrono::days{days}};
    return thirty_360_date_after(schedule.loan_date, days);
}

std::int64_t days_since_loan(const LoanSchedule& schedule, year_month_day date) {
    if (schedule.day_count == DayCount::actual) return days_between(schedule.loan_date, date);
    // The dates d days on never go back as d grows, so the most days not
    // past `date` are found by halving: below 30 days for each month between
    // the two dates and one more month, since that many land in a later
    // month.
    const year_month_day from = schedule.loan_date;
    const std::int64_t months = (static_cast<int>(date.year()) - static_cast<int>(from.year())) * std::int64_t{12} +
                                static_cast<int>(static_cast<unsigned>(date.month())) -
                                static_cast<int>(static_cast<unsigned>(from.month()));
    std::int64_t within = 0;                               // not past `date`
    std::int64_t beyond = 30 * std::max<std::int64_t>(months + 1, 1);  // past it
    while (beyond - within > 1) {
        const std::int64_t middle = within + (beyond - within) / 2;
        if (sys_days{thirty_360_date_after(from, middle)} <= sys_days{date}) {
            within = middle;
        } else {
            beyond = middle;
        }
    }
    return within;
}

}  // namespace kuvra::host::cost
