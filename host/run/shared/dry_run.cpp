#include "run/shared/dry_run.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/errors.hpp"
#include "base/progress.hpp"
#include "db/database.hpp"
#include "db/pg/pg_connection.hpp"
#include "db/pg/pg_rows.hpp"
#include "run/shared/chunk_calculator.hpp"
#include "run/trace_folder.hpp"

namespace kuvra::host::shared_run {

namespace {

using Clock = std::chrono::steady_clock;

// The loans in key order through a cursor of one read-only snapshot.
class LoanCursor {
public:
    LoanCursor(pg::Connection& link, std::int64_t chunk_size)
        : link_(link), fetch_("FETCH " + std::to_string(std::max<std::int64_t>(1, chunk_size)) + " FROM kuvra_dry_run") {
        link_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the loans");
        const std::string declare = std::string("DECLARE kuvra_dry_run NO SCROLL CURSOR FOR SELECT ") +
                                    pg::loan_columns + " FROM MSP ORDER BY KEY_A COLLATE \"C\", KEY_B COLLATE \"C\"";
        link_.exec(declare.c_str(), "cannot read the loans");
    }
    ~LoanCursor() { link_.rollback_quietly(); }
    LoanCursor(const LoanCursor&) = delete;
    LoanCursor& operator=(const LoanCursor&) = delete;

    // The next loans, each checked as it is read; none at the end.
    std::vector<Loan> next() {
        const pg::Result rows = link_.query(fetch_.c_str(), {}, "cannot read the loans");
        std::vector<Loan> loans;
        loans.reserve(static_cast<std::size_t>(rows.rows()));
        for (int row = 0; row < rows.rows(); ++row) loans.push_back(pg::read_loan(link_.label(), rows, row));
        return loans;
    }

private:
    pg::Connection& link_;
    std::string fetch_;
};

std::optional<double> saved_value(double installment) {
    if (std::isnan(installment)) return std::nullopt;
    return installment;
}

// Reads and computes every loan, with the figures of what would change.
DryRunSummary compute_all(const std::string& uri, pg::Connection& link, const ChunkOptions& options,
                          Clock::time_point start) {
    const bool save_held = options.save_held;
    std::optional<ProgressBar> bar;
    if (options.progress) {
        const pg::Result count = link.query("SELECT count(*) FROM MSP", {}, "cannot read the loans");
        bar.emplace(static_cast<std::uint64_t>(whole(count, 0, 0)));
    }
    TraceFolder traces(options.trace_dir);
    ChunkCalculator calculator(uri, options.threads, traces.path(), options.wait);
    DryRunSummary summary;
    summary.threads = std::max(1u, options.threads);
    if (options.list_changes) summary.changes = std::make_shared<ChangeList>();

    LoanCursor cursor(link, options.chunk_size);
    auto ahead = std::async(std::launch::async, [&] { return cursor.next(); });
    ChangeListWriter writer;
    std::uint64_t done = 0;
    for (;;) {
        std::vector<Loan> loans = ahead.get();
        if (loans.empty()) break;
        // The next chunk is read while this one is computed.
        ahead = std::async(std::launch::async, [&] { return cursor.next(); });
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
    pg::Connection link(uri, options.wait);
    // Every row, checked on a connection of its own while the loans are
    // computed: a bad row fails the dry run with the message it gives a
    // run's start.
    auto checked = std::async(std::launch::async, [&] {
        pg::Connection db(uri, options.wait);
        pg::check_tables(db, true);
    });
    DryRunSummary summary;
    try {
        summary = compute_all(uri, link, options, start);
    } catch (const DataError&) {
        checked.get();  // its bad row first
        throw;
    }
    checked.get();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace kuvra::host::shared_run

