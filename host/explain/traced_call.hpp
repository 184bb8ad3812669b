// One loan computed on the calling thread, the way a worker of a run
// computes it, with the trace forced on: the installment, the trace lines
// and the schedule all come from that one call.
#pragma once

#include <optional>
#include <string>

#include <string>
#include <vector>

#include "base/loan.hpp"
#include "explain/schedule.hpp"
#include "kuvra.h"

namespace kuvra::host {

struct TracedCall {
    double installment = 0;
    // Why a run would hold the loan for review instead of saving this
    // installment (base/loan_rule.hpp); none: a run saves it.
    std::optional<std::string> held;
    // The call's figures (kuvra_last_call()) without what they point to,
    // which is copied apart: each scheduled payment the call met, in the
    // order it met them, and the six settings as it looked them up.
    kuvra_call figures{};
    std::vector<kuvra_call_payment> payments_met;
    struct LookedUp {
        std::string key, concept_code, answer;
    };
    std::vector<LookedUp> settings;
    std::vector<std::string> trace;  // the trace file's lines
    Schedule schedule;
};

// Binds the calling thread to `database` (what kuvra_open() takes: a file
// path or a PostgreSQL URI) for the one call, with its trace file in a
// temporary folder that goes with it. `label` names the database in
// messages (never with a password). DataError when the thread cannot be
// bound, or when the call could not read everything it needed: then
// nothing it computed is shown.
TracedCall call_traced(const std::string& database, const std::string& label, const Loan& loan);
// The same over rows held in memory (kuvra_open_rows()): no database at all.
TracedCall call_traced(const kuvra_rows& rows, const Loan& loan);
// The loan computed on the calling thread, which a kuvra::binding binds
// already: its trace forced on when `forced`, else as the loan's concept
// says (the lines are the caller's to read, once the binding is released).
// For many calls one after another on one binding. DataError as above,
// `label` naming the rows or database.
TracedCall call_on_bound_thread(const std::string& label, const Loan& loan, bool forced);

}  // namespace kuvra::host
