#include "run/shared/chunk_calculator.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "base/errors.hpp"
#include "run/shared/lent_sessions.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host::shared_run {

ChunkInstallments to_save(const std::vector<Loan>& loans, std::vector<ComputedLoan>& computed, bool save_held) {
    ChunkInstallments chunk;
    chunk.installments.reserve(loans.size());
    for (std::size_t i = 0; i < loans.size(); ++i) {
        const Loan& loan = loans[i];
        ComputedLoan& loan_computed = computed[i];
        double installment = loan_computed.installment;
        // Saved all the same, a held loan that keeps its installment is
        // saved no more than any other.
        if (loan_computed.held && !(save_held && same_installment(loan.installment, installment))) {
            chunk.held.push_back({loan.key_a, loan.key_b, loan.installment, installment, std::move(*loan_computed.held)});
            chunk.held_at.push_back(i);
            // NaN stands for no installment, which the save leaves as it is.
            if (!save_held) installment = loan.installment.value_or(std::numeric_limits<double>::quiet_NaN());
        }
        chunk.installments.push_back(installment);
    }
    return chunk;
}

ChunkCalculator::ChunkCalculator(const std::string& database, unsigned threads,
                                 const std::filesystem::path& trace_folder, std::chrono::milliseconds wait)
    : database_(database),
      pool_({.database = database,
             .shown = runtime::shown_database(database),
             .threads = threads,
             .trace_folder = trace_folder,
             .wait = wait,
             .loans_per_view = most_loans_per_view,
             .failures_name_worker = true}) {}

std::vector<ComputedLoan> ChunkCalculator::compute(const std::vector<Loan>& loans) {
    std::lock_guard turn(turn_);
    if (failure_) throw DataError(*failure_);
    const std::size_t workers = pool_.size();
    const std::size_t per_view =
        std::clamp((loans.size() + workers - 1) / workers, fewest_loans_per_view, most_loans_per_view);
    try {
        return pool_.compute(loans, per_view);
    } catch (const std::exception& error) {
        failure_ = error.what();
        // Calls that kept failing because their server sessions are lent
        // to other clients in between: the run's line, not the library's
        // advice to name the pooler.
        if (shared_session_failure(error)) {
            failure_ = needs_a_session(runtime::shown_database(database_), "kuvra run",
                                       "its workers' calls found their sessions shared with other clients, as behind "
                                       "a transaction pooler");
        }
        throw DataError(*failure_);
    }
}

}  // namespace kuvra::host::shared_run
