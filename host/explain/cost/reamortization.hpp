// A change of a loan's terms during its life, and the new terms it gives:
// the balance the loan owes on the change's date, re-amortized from there.
// Engine-free and library-free: it reads the schedule of the loan's own
// call, as the payoff reads it, and gives the terms; the new installment on
// them is the library's (cli/changed_installment.hpp), so that a run and
// any host compute the same number afterwards.
//
// The balance on the date D is what `show --payoff D` quotes (the
// schedule's balance after the rows due on or before D plus the interest
// accrued since the last of them), plus the pay run's arrears. The new
// terms start there as a loan of their own: its date the start, its amount
// the balance then, no grace, the rate and period as they are unless the
// change is of them. The scheduled payments that count and are dated on or
// before D are in that balance already: they are left out of the new
// terms (their mark blanked), and those after D keep counting.
//
//   skip N        the next N installments after D are not deducted: the
//                 new loan starts at the last of their due dates, its
//                 amount the balance on D with the interest of the skipped
//                 span added, never waived nor charged twice.
//   prepay X      the balance on D less X; at or above the balance the
//                 loan is settled (amount and installment 0).
//   rate R        the same balance at the new rate (percent a year, the
//                 kind of rate the loan's concept gives it).
//   period P      the same balance with P days per installment and the
//                 rate prorated over P days (the interest period becomes
//                 P, by the rule the calculation prorates with).
//
// What stays: `term` the last due date (the installment moves), `count`
// (a period change) the number of installments left, `installment` the
// installment within one unit (the loan ends earlier or later, its last
// installment smaller where needed: the term is then the library's to
// find).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/loan.hpp"
#include "explain/cost/loan_schedule.hpp"
#include "explain/cost/outcome.hpp"
#include "explain/cost/payoff.hpp"
#include "explain/cost/rounding.hpp"

namespace kuvra::host::cost {

enum class TermsChangeKind { skip, prepay, rate, period };
enum class KeptTerm { term, installment, count };

std::string_view kind_name(TermsChangeKind kind);
std::string_view kept_name(KeptTerm keep);
std::optional<TermsChangeKind> kind_named(std::string_view name);
std::optional<KeptTerm> kept_named(std::string_view name);
// Whether `keep` goes with `kind`: term or installment for a skip, a
// prepayment or a rate; term or count for a period.
bool keeps_with(TermsChangeKind kind, KeptTerm keep);

struct TermsChange {
    TermsChangeKind kind = TermsChangeKind::skip;
    std::chrono::year_month_day on{};
    double value = 0;  // installments skipped, amount prepaid, percent a year, days
    KeptTerm keep = KeptTerm::term;
};

struct Reamortized {
    Loan terms;                      // the new terms, without an installment yet
    PayoffQuote quote;               // the balance on D as the payoff quotes it
    double arrears = 0;              // the pay run's, owed on top
    double balance = 0;              // quote.total + arrears: what the loan owes on D
    double capitalized = 0;          // a skip's interest over the skipped span
    bool settled = false;            // a prepayment at or above the balance
    std::optional<double> kept_installment;  // --keep installment: the one to stay within a unit of
    std::vector<std::size_t> left_out;       // indexes into the payments: counted, on or before D
};

// A scheduled payment of the loan as its current call decided it.
struct PaymentCounted {
    std::chrono::year_month_day date;
    bool counted = false;
};

// The new terms of `loan` after `change`, from `schedule`, the schedule
// of its current call as the payoff reads it, with `installment_dates` the
// dates of its installment rows, `payments` its scheduled payments in the
// order payments_of gives them, `arrears` owed on top, `installment` the
// one the current terms give, and `round` the rows' rounding. A failure,
// in one sentence, for a change that cannot be made: D before the loan's
// date or after its last row, a skip of no installment or one past the
// end with the term kept, a prepayment below 1 unit, a rate below 0 or a
// period below 1 day.
Outcome<Reamortized> reamortize(const Loan& loan, const LoanSchedule& schedule,
                                const std::vector<std::chrono::year_month_day>& installment_dates,
                                const std::vector<PaymentCounted>& payments, double installment, double arrears,
                                const TermsChange& change, const Rounding& round);

}  // namespace kuvra::host::cost
