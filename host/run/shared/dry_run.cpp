#include "run/shared/dry_run.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/errors.hpp"
#include "base/progress.hpp"
#include "db/database.hpp"
#include "db/server_loans.hpp"
#include "run/shared/chunk_calculator.hpp"
#include "run/trace_folder.hpp"

namespace kuvra::host::shared_run {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<double> saved_value(double installment) {
    if (std::isnan(installment)) return std::nullopt;
    return installment;
}

// Reads and computes every loan, with the figures of what would change.
DryRunSummary compute_all(const std::string& uri, ServerLoans& loans_of, const ChunkOptions& options,
                          Clock::time_point start) {
    const bool save_held = options.save_held;
    std::optional<ProgressBar> bar;
    if (options.progress) bar.emplace(loans_of.count_loans());
    TraceFolder traces(options.trace_dir);
    ChunkCalculator calculator(uri, options.threads, traces.path(), options.wait);
    DryRunSummary summary;
    summary.threads = std::max(1u, options.threads);
    if (options.list_changes) summary.changes = std::make_shared<ChangeList>();

    const auto cursor = loans_of.in_key_order(options.chunk_size);
    auto ahead = std::async(std::launch::async, [&] { return cursor->next(); });
    ChangeListWriter writer;
    std::uint64_t done = 0;
    for (;;) {
        std::vector<Loan> loans = ahead.get();
        if (loans.empty()) break;
        // The next chunk is read while this one is computed.
        ahead = std::async(std::launch::async, [&] { return cursor->next(); });
        std::vector<ComputedLoan> computed = calculator.compute(loans);
        ChunkInstallments chunk = to_save(loans, computed, save_held);
        const std::vector<double>& installments = chunk.installments;
        writer.clear();
        std::size_t next_held = 0;
        for (std::size_t i = 0; i < loans.size(); ++i) {
            const Loan& loan = loans[i];
            const bool held = next_held < chunk.held_at.size() && chunk.held_at[next_held] == i;
            if (held) ++next_held;
            if (held && !save_held) {
                summary.tally.add_held(loan.installment);
                continue;
            }
            summary.tally.add(loan.key_a, loan.key_b, loan.installment, installments[i]);
            if (summary.changes && !same_installment(loan.installment, installments[i])) {
                writer.add({loan.key_a, loan.key_b, loan.installment, saved_value(installments[i])});
            }
        }
        if (!writer.empty()) summary.parts.push_back(summary.changes->put(writer));
        if (!chunk.held.empty()) summary.held_parts.push_back(summary.held_loans->put(chunk.held));
        done += loans.size();
        if (bar) bar->draw(done, Clock::now() - start);
    }
    if (bar) bar->finish();
    return summary;
}

}  // namespace

DryRunSummary dry_run_shared(const std::string& uri, const ChunkOptions& options) {
    const auto start = Clock::now();
    // The kuvra tables, as any command checks them.
    open_database(uri, options.wait);
    const auto loans_of = ServerLoans::open(uri, options.wait);
    // Every row, checked on a connection of its own while the loans are
    // computed: a bad row fails the dry run with the message it gives a
    // run's start.
    auto checked = std::async(std::launch::async, [&] { check_server_rows(uri, options.wait); });
    DryRunSummary summary;
    try {
        summary = compute_all(uri, *loans_of, options, start);
    } catch (const DataError&) {
        checked.get();  // its bad row first
        throw;
    }
    checked.get();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace kuvra::host::shared_run

