// The installment of a loan's new terms (explain/cost/reamortization.hpp), as
// the library computes it: one KUVRA() call on the terms over the loan's
// rows held in memory (kuvra_open_rows()), its concept, the settings of its
// concept codes and the scheduled payments that still count, so that a run
// and any host compute the same number afterwards from the database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/loan.hpp"
#include "db/rows.hpp"
#include "explain/cost/outcome.hpp"
#include "explain/cost/reamortization.hpp"
#include "explain/traced_call.hpp"

namespace kuvra::host {

// What the library reads for one loan.
struct LoanRows {
    std::optional<Concept> loan_concept;
    std::vector<Setting> settings;   // under the concept's codes
    std::vector<Payment> payments;   // the loan's, in the order the calculation reads them
};

// The loan computed on the rows, traced, as show computes it on the
// database.
TracedCall call_on_rows(const LoanRows& rows, const Loan& loan);

// The new terms' installment into `change.terms`; for --keep installment
// first the shortest term (whole days) whose installment is within one
// unit above the kept one, the installment falling as the term grows. A
// failure when no term of up to 100000 installments brings it that low.
cost::Outcome<TracedCall> changed_installment(const LoanRows& rows, cost::Reamortized& change);

}  // namespace kuvra::host
