#include "runtime/dates.h"

#include <chrono>

namespace kuvra::runtime {

std::int64_t day_number(unsigned day, unsigned month, unsigned year) {
    // Months counted from year 0 fold month 0 and months above 12 into
    // neighbouring years. std::chrono::year stops at 32767, so the year is
    // first brought below 400 by whole 400-year cycles, each 146097 days.
    constexpr std::int64_t kDaysPer400Years = 146097;
    const std::int64_t months = static_cast<std::int64_t>(year) * 12 + static_cast<std::int64_t>(month) - 1;
    const std::int64_t whole_year = months >= 0 ? months / 12 : (months - 11) / 12;
    const unsigned month_of_year = static_cast<unsigned>(months - whole_year * 12) + 1;
    const std::int64_t cycles = whole_year >= 0 ? whole_year / 400 : (whole_year - 399) / 400;
    const int year_in_cycle = static_cast<int>(whole_year - cycles * 400);

    using namespace std::chrono;
    const sys_days first_of_month{std::chrono::year{year_in_cycle} / std::chrono::month{month_of_year} / 1};
    return first_of_month.time_since_epoch().count() + cycles * kDaysPer400Years +
           static_cast<std::int64_t>(day) - 1;
}

}  // namespace kuvra::runtime
