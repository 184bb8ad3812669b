// The amortization schedule of a loan, from what its call kept: the balance
// projected row by row at the call's period rate, over the call's due dates
// and counted scheduled payments, with the call's installment.
//
// Conventions (the host program's heading and the README say the same):
// - Installments fall every period (AMORTIZACION days) after the loan's date
//   and its grace period. On 30/360 a day count is in 30-day months: 30 days
//   on is the same day of the next month, at most that month's last day. On
//   the actual calendar it is in calendar days. A fractional number of
//   installments ends with a part period, due at the end of the term.
// - During the grace period nothing is due; its interest is paid at its end,
//   in a row of its own, and the balance is then the loan amount again.
// - Each counted scheduled payment is a row on its own date and reduces the
//   balance. A payment and an installment on the same date: the payment
//   comes first.
// - Interest accrues from row to row at the period rate, compounded for the
//   fraction of a period between them, (1 + w)^(days / period) - 1, and each
//   row's interest is rounded to a whole unit (ties away from zero). A
//   payment dated before the loan's date has negative interest: the
//   installment counted it for more than its amount.
// - Under the equal split no interest is charged: every row's interest is 0.
// - The last row pays what is left, so that the balance closes at exactly
//   0. It is the last installment, or a scheduled payment dated after it.
// - Amounts are carried exactly with 8 decimal places, so the principal of
//   the rows sums to the loan amount.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calc/last_call.h"
#include "include/kuvra.h"

namespace kuvra::calc {

// More installments than this give no schedule.
inline constexpr double kMostInstallments = 100000;

// The schedule of a thread's last call, as the C API hands it out: the
// rows and note that `view` points into live here.
struct ScheduleBook {
    std::optional<std::uint64_t> built_for;  // LastCall::serial of the call the rows are of
    std::vector<kuvra_schedule_row> rows;
    std::string note;
    kuvra_schedule view{};
};

// Fills `book` with the schedule of `call` (or with why there is none).
void build_schedule(const LastCall& call, ScheduleBook& book);

// The book, built for the call's latest state if it is not yet.
const kuvra_schedule& schedule_of(const LastCall& call, ScheduleBook& book);

}  // namespace kuvra::calc
