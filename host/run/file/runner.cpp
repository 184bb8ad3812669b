#include "run/file/runner.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/loan.hpp"
#include "base/progress.hpp"
#include "run/file/held_results.hpp"
#include "run/file/run_signal.hpp"
#include "run/trace_folder.hpp"
#include "run/worker_pool.hpp"

namespace kuvra::host::file_run {

namespace fs = std::filesystem;

namespace {

// The ranges handed out to the workers, in loan order, and what became of
// each; the checks of the other tables; the first failure. The writer takes
// the computed ranges from it, lowest first, without waiting for a range
// that a slower worker still computes.
class Ledger {
public:
    struct Claim {
        std::size_t index;
        LoanRange range;
    };
    // A range ready to be saved.
    struct Computed {
        LoanRange range;
        HeldResults::Place place;
        std::size_t loans;
        ChangeList::Part changes;  // its changed loans, when the run lists them
        HeldForReview::Part held;  // its loans held for review
    };

    // The next range for a worker; none when all are handed out or the run
    // has failed. Cutting a range costs the backend some reading: it holds
    // a lock of its own, not the one the writer waits on.
    std::optional<Claim> claim(RunBackend& backend, std::size_t loans) {
        std::lock_guard cutting(cut_mutex_);
        {
            std::lock_guard lock(mutex_);
            if (all_handed_out_ || failed() || cancelled_) return std::nullopt;
        }
        std::optional<LoanRange> range;
        try {
            range = backend.next_range(loans);
        } catch (const std::exception& error) {
            fail(error.what());
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        if (!range) {
            all_handed_out_ = true;
            changed_.notify_all();
            return std::nullopt;
        }
        ranges_.push_back({*range, {}, 0, {}, {}});
        return Claim{ranges_.size() - 1, *range};
    }

    void computed(std::size_t index, HeldResults::Place place, std::size_t loans, ChangeList::Part changes,
                  HeldForReview::Part held) {
        std::lock_guard lock(mutex_);
        ranges_[index].place = place;
        ranges_[index].loans = loans;
        ranges_[index].changes = changes;
        ranges_[index].held = held;
        ++computed_;
        to_save_.push(index);
        changed_.notify_all();
    }

    // A row of range `index` cannot fill a record: the run fails with the
    // message of the lowest such range.
    void bad_row(std::size_t index, std::string message) {
        std::lock_guard lock(mutex_);
        if (!bad_row_ || bad_row_->first > index) bad_row_.emplace(index, std::move(message));
        changed_.notify_all();
    }

    void tables_checked(std::optional<std::string> bad_row) {
        std::lock_guard lock(mutex_);
        tables_checked_ = true;
        bad_table_row_ = std::move(bad_row);
        changed_.notify_all();
    }

    // Any other failure, which stops the run.
    void fail(std::string message) {
        std::lock_guard lock(mutex_);
        if (!other_failure_) other_failure_ = std::move(message);
        changed_.notify_all();
    }

    // Waits for a computed range not yet taken, and takes the lowest; none
    // when every range has been taken or the run has failed or was
    // cancelled.
    std::optional<Computed> next_to_save() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return failed() || cancelled_ || !to_save_.empty() || (all_handed_out_ && taken_ == ranges_.size());
        });
        if (failed() || cancelled_ || to_save_.empty()) return std::nullopt;
        const Range& range = ranges_[to_save_.top()];
        to_save_.pop();
        ++taken_;
        return Computed{range.range, range.place, range.loans, range.changes, range.held};
    }

    // Every row read and checked, every table checked: from now on what is
    // saved may be committed.
    bool checked() {
        std::lock_guard lock(mutex_);
        return complete();
    }
    // Waits until checked() or failed or cancelled; true when checked.
    bool wait_checked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed() || complete() || cancelled_; });
        return complete();
    }

    // Another process asked the run to stop: no range is handed out or
    // saved from now on, but the one being saved is saved whole.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // A worker's figures of what its ranges change.
    void tallied(const ChangeTally& tally) {
        std::lock_guard lock(mutex_);
        tally_.add(tally);
    }
    ChangeTally tally() {
        std::lock_guard lock(mutex_);
        return tally_;
    }

    // The failure to report: a bad row of the other tables first (they are
    // checked in the order CMP, SETTINGS, LIB), then the first bad loan,
    // then anything else.
    std::optional<std::string> failure() {
        std::lock_guard lock(mutex_);
        if (bad_table_row_) return bad_table_row_;
        if (bad_row_) return bad_row_->second;
        return other_failure_;
    }

private:
    struct Range {
        LoanRange range;
        HeldResults::Place place;
        std::size_t loans;
        ChangeList::Part changes;
        HeldForReview::Part held;
    };

    bool failed() const { return bad_row_ || bad_table_row_ || other_failure_; }
    bool complete() const { return all_handed_out_ && computed_ == ranges_.size() && tables_checked_ && !failed(); }

    std::mutex cut_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Range> ranges_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> to_save_;
    std::size_t computed_ = 0;
    std::size_t taken_ = 0;
    bool all_handed_out_ = false;
    bool tables_checked_ = false;
    bool cancelled_ = false;
    std::optional<std::pair<std::size_t, std::string>> bad_row_;
    std::optional<std::string> bad_table_row_;
    std::optional<std::string> other_failure_;
    ChangeTally tally_;
};

// The changed loans of one range, in key order, as a part of the run's
// list.
ChangeList::Part list_part(ChangeList& list, std::vector<InstallmentChange>& changes, ChangeListWriter& writer) {
    std::sort(changes.begin(), changes.end(), key_before);
    writer.clear();
    for (const auto& change : changes) writer.add(change);
    return list.put(writer);
}

std::optional<double> saved_value(double installment) {
    if (std::isnan(installment)) return std::nullopt;
    return installment;
}

// One worker's part of a run: reads, checks and computes ranges of loans
// until none are left, holding the installments that changed (and, for the
// run's list, the loans they belong to) and the loans held for review.
void work(WorkerPool::Worker& worker, RunBackend& backend, std::size_t loans_per_range, Ledger& ledger,
          HeldResults& held, ChangeList* list, HeldForReview& review, bool save_held) {
    ChangeTally tally;
    try {
        auto reader = backend.open_reader();
        Loan loan;
        std::vector<SavedInstallment> changed;
        changed.reserve(loans_per_range);
        std::vector<InstallmentChange> listed;
        std::vector<HeldLoan> held_here;
        ChangeListWriter writer;
        while (auto claim = ledger.claim(backend, loans_per_range)) {
            changed.clear();
            listed.clear();
            held_here.clear();
            std::size_t loans = 0;
            std::optional<std::string> bad_row;
            reader->start(claim->range);
            for (;;) {
                try {
                    if (!reader->next(loan)) break;
                } catch (const DataError& error) {
                    bad_row = error.what();
                    break;
                }
                ComputedLoan computed = worker.compute(loan);
                const double installment = computed.installment;
                ++loans;
                // Saved all the same, a held loan that keeps its installment
                // is saved no more than any other.
                if (computed.held && !(save_held && same_installment(loan.installment, installment))) {
                    held_here.push_back({loan.key_a, loan.key_b, loan.installment, installment, std::move(*computed.held)});
                    if (!save_held) {
                        tally.add_held(loan.installment);
                        continue;
                    }
                }
                tally.add(loan.key_a, loan.key_b, loan.installment, installment);
                if (!same_installment(loan.installment, installment)) {
                    changed.push_back({loan.rowid, installment});
                    if (list) listed.push_back({loan.key_a, loan.key_b, loan.installment, saved_value(installment)});
                }
            }
            worker.end_view();
            if (bad_row) {
                ledger.bad_row(claim->index, std::move(*bad_row));
                continue;
            }
            const ChangeList::Part part = list ? list_part(*list, listed, writer) : ChangeList::Part{};
            const HeldForReview::Part held_part = held_here.empty() ? HeldForReview::Part{} : review.put(held_here);
            ledger.computed(claim->index, held.put(changed), loans, part, held_part);
        }
    } catch (const std::exception& error) {
        ledger.fail(error.what());
    }
    ledger.tallied(tally);
}

}  // namespace

RunSummary recalculate(RunBackend& backend, const fs::path& database, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const auto started = std::chrono::system_clock::now();
    const unsigned threads = options.threads ? options.threads : 1;

    // The write lock first: a database that another process holds is
    // waited for (a bounded time) before any work starts. A dry run holds
    // it too, so that what it finds is what a run would change.
    std::unique_ptr<InstallmentWriter> saver;
    std::unique_ptr<LoanLock> lock;
    if (options.dry_run) {
        lock = backend.lock_loans();
    } else {
        saver = backend.open_writer();
    }
    // A run that saves shows how far it has come, and its record says so.
    const std::uint64_t total = options.progress || saver ? backend.count_loans() : 0;
    std::atomic<std::uint64_t> done{0};
    const auto progress = [&] {
        return RunProgress{saver ? saver->run_number() : 0, started, threads, total, done.load()};
    };
    const std::unique_ptr<CancelSignal> cancel =
        std::make_unique<RunSignal>(database, saver ? std::optional(progress()) : std::nullopt);
    // Shown before each commit too, so that what others see of the run is
    // never behind what it committed; one at a time, each the latest.
    std::mutex showing;
    const auto show_progress = [&] {
        std::lock_guard lock(showing);
        cancel->show(progress());
    };
    TraceFolder traces(options.trace_dir);
    HeldResults held;
    Ledger ledger;
    std::shared_ptr<ChangeList> list;
    if (options.list_changes || saver) list = std::make_shared<ChangeList>();
    std::vector<ChangeList::Part> parts;
    auto review = std::make_shared<HeldForReview>();
    std::vector<HeldForReview::Part> held_parts;
    bool committed = false;  // the run's last commit, after every row was checked
    bool cancelled = false;  // as the run's end found it
    // Ranges small enough that every worker has several, large enough that
    // taking one costs little beside computing it.
    const std::size_t loans_per_range = std::clamp<std::uint64_t>(
        backend.estimated_loans() / (8 * std::uint64_t{threads}), options.min_loans_per_range, options.loans_per_range);
    std::atomic<std::uint64_t> changed{0};

    const auto work_start = std::chrono::steady_clock::now();
    auto tables = std::thread([&] {
        std::optional<std::string> bad_row;
        try {
            backend.check_tables();
        } catch (const DataError& error) {
            bad_row = error.what();
        } catch (const std::exception& error) {
            ledger.fail(error.what());
        }
        ledger.tables_checked(std::move(bad_row));
    });
    // The workers bind while the tables are checked. One that cannot bind
    // fails the run as any other failure does, after a bad row of the other
    // tables, which the run reports first.
    std::optional<WorkerPool> pool;
    try {
        pool.emplace(WorkerPoolSettings{.database = backend.calculation_database(),
                                        .shown = backend.label(),
                                        .threads = threads,
                                        .trace_folder = traces.path(),
                                        .wait = options.wait,
                                        .loans_per_view = options.loans_per_view});
    } catch (const std::exception& error) {
        ledger.fail(error.what());
    }
    auto workers = std::thread([&] {
        if (pool) {
            pool->on_each([&](WorkerPool::Worker& worker) {
                work(worker, backend, loans_per_range, ledger, held, list.get(), *review, options.save_held);
            });
        }
    });

    // Saves the ranges as they are computed. Nothing is committed before
    // every row has been checked; after that, a commit every
    // rows_per_transaction loans bounds what a crash can lose.
    auto writer = std::async(std::launch::async, [&] {
        try {
            std::vector<SavedInstallment> installments;
            std::string listed;
            bool checked = false;
            std::size_t since_commit = 0;
            while (const auto computed = ledger.next_to_save()) {
                held.get(computed->place, installments);
                const ChangeList::Part& part = computed->changes;
                if (saver) {
                    listed = part.changes > 0 ? list->get(part) : std::string();
                    saver->save(computed->range, installments,
                                {listed, part.changes, part.first_a, part.first_b, part.last_a, part.last_b});
                }
                if (list && part.changes > 0) parts.push_back(part);
                if (computed->held.loans > 0) held_parts.push_back(computed->held);
                changed.fetch_add(installments.size(), std::memory_order_relaxed);
                done.fetch_add(computed->loans, std::memory_order_relaxed);
                since_commit += computed->loans;
                if (!checked) checked = ledger.checked();
                if (saver && checked && since_commit >= options.rows_per_transaction) {
                    show_progress();
                    saver->commit(progress(), RunState::running);
                    since_commit = 0;
                }
            }
            const bool complete = ledger.wait_checked();
            cancelled = ledger.cancelled();
            if (complete) {
                if (saver) {
                    show_progress();
                    saver->commit(progress(), cancelled ? RunState::cancelled : RunState::done);
                }
                committed = true;
            }
        } catch (const std::exception& error) {
            ledger.fail(error.what());
        }
    });

    std::optional<ProgressBar> bar;
    if (options.progress) bar.emplace(total);
    while (writer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (bar) bar->draw(done.load(), std::chrono::steady_clock::now() - work_start);
        if (cancel->requested()) ledger.cancel();
        if (saver) show_progress();
    }
    if (bar) bar->finish();

    writer.get();
    workers.join();
    tables.join();
    if (saver && cancelled && !committed && !ledger.failure()) {
        // Cancelled before every row was checked: nothing it saved is
        // kept, but the run is recorded.
        saver->discard();
        done = 0;
        saver->commit(progress(), RunState::cancelled);
    }
    const std::uint64_t views_recomputed = pool ? pool->views_recomputed() : 0;
    // Rolls back what a failed run had not committed, once no thread of the
    // run uses the database any more.
    pool.reset();
    saver.reset();
    lock.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    if (auto message = ledger.failure()) throw DataError(*message);
    RunSummary summary;
    summary.loans = done.load();
    summary.changed = changed.load();
    summary.seconds = std::chrono::duration<double>(elapsed).count();
    summary.threads = threads;
    summary.views_recomputed = views_recomputed;
    summary.tally = ledger.tally();
    summary.changes = std::move(list);
    summary.parts = std::move(parts);
    summary.cancelled = cancelled;
    for (const auto& part : held_parts) summary.held += part.loans;
    summary.held_loans = std::move(review);
    summary.held_parts = std::move(held_parts);
    if (!committed) {
        // Stopped before every row was checked: nothing was saved.
        summary.loans = summary.changed = summary.held = 0;
        summary.parts.clear();
        summary.held_parts.clear();
    }
    return summary;
}

RunSummary recalculate(const fs::path& database, const RunOptions& options) {
    const fs::path file = fs::absolute(database);
    auto backend = open_file_run(file, options.wait);
    return recalculate(*backend, file, options);
}

}  // namespace kuvra::host::file_run
