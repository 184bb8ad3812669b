// Everything the program explains about one loan, gathered once, for the
// text and JSON outputs and the printable page: its terms, its scheduled
// payments counted or passed over, the settings that applied, the
// installment, the schedule, the trace, and what the loan costs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/loan.hpp"
#include "base/text.hpp"
#include "explain/cost_figures.hpp"
#include "explain/pay_standing.hpp"
#include "explain/schedule.hpp"
#include "explain/settings.hpp"
#include "explain/traced_call.hpp"

namespace kuvra::host {

struct PaymentVerdict {
    Payment payment;
    bool counted = false;
    std::string reason;
    std::optional<double> present_value;  // for a counted payment, as the call discounted it
};

// Why each of the loan's payments (as the database holds them, in the
// order the calculation reads them) counts or not, as the call `result`
// decided: none is searched when its concept turns the search off; the
// call's verdict and present value for each it met; and those it did not
// meet. DataError when the call met other payments than these.
std::vector<PaymentVerdict> payment_verdicts(const Loan& loan, const std::vector<Payment>& payments,
                                             const TracedCall& result);

struct Explanation {
    // Where the loan is stored, as messages name it ("the file
    // /srv/loans.db", "the database postgresql://clerk:***@db1/payroll");
    // none for calc's loan, made from the flags and stored nowhere, whose
    // keys are only placeholders.
    std::optional<std::string> stored_in;
    Loan loan;
    // The concept configuration's text, as the program describes it.
    std::string concept_text;
    std::vector<PaymentVerdict> payments;
    std::vector<settings::Applied> settings;
    double installment = 0;
    std::optional<std::string> held;  // why a run would hold the loan for review
    // As the call decided: actual days in a 365-day year, else 30/360; the
    // installment an equal split of the amount.
    bool actual_days = false;
    bool equal_split = false;
    Schedule schedule;
    std::vector<std::string> trace;
    CostFigures cost;
    // The changes of the loan's terms, newest first, a line each (date,
    // kind, before and after); none for calc's loan.
    std::vector<std::string> terms_changes;
    // The loan's pay runs and balance; none for calc's loan.
    std::optional<PayStanding> pay_standing;
};

// How an output writes an amount: format_real, or the page's grouping.
using AmountText = std::string (*)(double);

// What a person is told of a loan a run would hold for review, `reason`
// being why, and `stored` the installment it keeps meanwhile.
std::string held_explanation(const std::string& reason, const std::optional<double>& stored,
                             AmountText amount = format_real);

// "J: actual days, 365-day year", "'J ': actual days, 365-day year" or
// "'': 30/360": the code, quoted unless it is "J", and how the call that
// read it counted (`actual_days`).
std::string calendar_text(const std::string& calendar, bool actual_days);

}  // namespace kuvra::host
