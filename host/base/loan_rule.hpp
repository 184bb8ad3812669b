// What a loan is, and what a payroll can deduct: the program's rule for the
// terms it accepts, saves and shows, written once and asked by every
// command that takes or reads a loan (calc's flags, run, show, copy).
//
// The library computes a number for any record (an installment period of 0
// makes one installment of the whole loan, a scheduled payment larger than
// the loan a negative installment); whether that number may be deducted
// from someone's pay is the program's decision, made here.
//
// A loan's terms keep the rule when
//   - its amount (Valor) is above 0 and below 10^20, where the library's
//     exact arithmetic ends;
//   - its date is a calendar date;
//   - its term (PLAZO) is above 0 days;
//   - its installment period (AMORTIZACION) and interest period (Per_I) are
//     above 0 days;
//   - its grace (PER_GR_K) is not below 0 and below the term (PLAZO);
//   - the term less the grace holds at least one installment period;
//   - its rate (I) is a finite number not below 0, nominal or effective
//     alike (the settings give no meaning to a negative rate);
//   - none of its scheduled payments has an amount below 0 (the library
//     passes such a payment over, which is never what was meant).
//
// A computed installment is one a payroll can deduct when it is finite,
// above 0, and not above the loan's amount with the interest of its whole
// term at the period rate, amount x (1 + rate x PLAZO / AMORTIZACION),
// rounded up to the whole unit: no annuity of at least one installment can
// exceed it, so an installment above it comes of terms no clerk meant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/loan.hpp"
#include "kuvra.h"

namespace kuvra::host {

// Amounts at which the library's exact arithmetic ends: an installment
// computed from one is noise, and the library gives it no schedule.
inline constexpr double amount_limit = 1e20;
inline constexpr const char* amount_limit_text = "10^20";

// The terms a rule names, each read from a column of MSP or LIB.
enum class LoanTerm { amount, date, period, interest_period, grace, term, rate, payment_amount };

// The column a term is stored in, as messages name it: "Valor", "PLAZO" ...
std::string_view column_name(LoanTerm term);

// The fewest days a loan's term in days (term, period, interest period,
// grace) can hold by the rule: 1, or 0 for the grace.
std::int32_t fewest_days(LoanTerm term);

// A term that breaks the rule: which, and what of it does, in words that
// follow its value ("is not above 0", "is below one installment period of
// 30 days").
struct BrokenTerm {
    LoanTerm term;
    std::string condition;
};

// The first term of `loan` that breaks the rule (in the order listed above);
// none when all keep it.
std::optional<BrokenTerm> broken_term(const Loan& loan);

// The same for one scheduled payment's amount.
std::optional<BrokenTerm> broken_payment(double amount);

// A broken term as a person reads it, with its column and value:
// "AMORTIZACION 0 is not above 0", "the scheduled payment of 2024-07-15 has
// Valor -300000, below 0".
std::string broken_text(const Loan& loan, const BrokenTerm& broken);
std::string broken_payment_text(std::chrono::year_month_day date, double amount, const BrokenTerm& broken);
// A concept code that names no concept, as a person reads it.
std::string no_such_concept_text(const std::string& concept_code);

// The most a payroll can deduct of `loan` at `period_rate` (a fraction):
// the bound above.
double deductible_bound(const Loan& loan, double period_rate);

// Why a run would not save the installment the library gave `loan` in the
// call `call` (the thread's last, kuvra_last_call()): a term that breaks the
// rule, a concept code that names no concept, a scheduled payment below 0,
// or an installment a payroll cannot deduct. None: it may be saved.
//
// The reason reads on its own, as a report's cell: "AMORTIZACION 0 is not
// above 0", "no such concept: CMP_CODE 'XX'", "the installment -54461 is
// not above 0".
std::optional<std::string> hold_reason(const Loan& loan, const kuvra_call& call);

}  // namespace kuvra::host
