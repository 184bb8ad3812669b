// Date conversion as the calculation's runtime supplies it.
#pragma once

#include <cstdint>

namespace kuvra::runtime {

// A serial count of days, consecutive across month and year ends, of the
// date day/month/year. Parts out of range roll over as date arithmetic
// does: month 0 is December of the year before and month 13 January of the
// year after; day 0 is the last day of the month before, and day 32 or more
// runs into the months after. Defined for every combination of the bytes.
std::int64_t day_number(unsigned day, unsigned month, unsigned year);

}  // namespace kuvra::runtime
