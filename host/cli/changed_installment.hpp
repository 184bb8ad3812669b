// The installment of a loan's new terms (explain/cost/reamortization.hpp),
// as the library computes it: KUVRA() calls on the terms over the loan's
// rows held in memory (kuvra_open_rows()), its concept, the settings of its
// concept codes and the scheduled payments that still count, so that a run
// and any host compute the same number afterwards from the database.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/loan.hpp"
#include "base/tempdir.hpp"
#include "db/rows.hpp"
#include "explain/cost/outcome.hpp"
#include "explain/cost/reamortization.hpp"
#include "explain/traced_call.hpp"
#include "kuvra.hpp"

namespace kuvra::host {

// What the library reads for one loan.
struct LoanRows {
    std::optional<Concept> loan_concept;
    std::vector<Setting> settings;   // under the concept's codes
    std::vector<Payment> payments;   // the loan's, in the order the calculation reads them
};

// The library's calls on loans' rows, one after another on this thread.
// Every set of rows a call is given is kept, under keys of its own, and
// the thread bound to all of them at once: a binding costs far more than a
// call, so rows registered ahead (register_rows) are bound together, and
// a call on rows not bound yet binds everything again.
class LoanCalculator {
public:
    LoanCalculator();
    ~LoanCalculator();

    // Keeps `rows` for the calls to come; the same rows again are the same.
    void register_rows(const LoanRows& rows);

    // The loan computed on the rows as a run computes it on the database
    // (its trace as its concept says, not kept).
    TracedCall call(const LoanRows& rows, const Loan& loan);

    // The new terms' installment into `change.terms`; for --keep
    // installment first the shortest term (whole days) whose installment is
    // within one unit above the kept one, the installment falling as the
    // term grows, or the day before where that comes nearer. A failure when
    // no term of up to 100000 installments brings it that low.
    cost::Outcome<TracedCall> changed_installment(const LoanRows& rows, cost::Reamortized& change);

private:
    struct Kept;
    // The keys the rows are kept under, the thread bound to them.
    const Kept& bound_to(const LoanRows& rows);
    // The loan as the call takes it: under the rows' own keys.
    Loan under_keys(const Kept& kept, const Loan& loan) const;

    TempDir folder_;
    std::filesystem::path trace_file_;
    std::map<std::string, std::unique_ptr<Kept>> kept_;  // by the rows' content
    std::map<std::string, Concept> concepts_;
    std::map<std::pair<std::string, std::string>, Setting> settings_;
    std::unique_ptr<kuvra::binding> binding_;
    bool stale_ = true;
};

}  // namespace kuvra::host
