// The database side of a run on one machine (db/file_run_database.hpp) on
// an SQLite file.
#include "db/file_run_database.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

#include "base/process_name.hpp"
#include "db/change_history.hpp"
#include "db/sqlite/history_store.hpp"
#include "db/sqlite/run_records.hpp"
#include "db/sqlite/schema_steps.hpp"
#include "db/sqlite/sqlite.hpp"
#include "db/sqlite/store.hpp"

namespace kuvra::host::store {

namespace fs = std::filesystem;

namespace {

// How the record writes a run's state.
std::string state_text(RunState state) {
    switch (state) {
        case RunState::running: return "running";
        case RunState::done: return "done";
        case RunState::cancelled: return "cancelled";
    }
    return "running";
}

constexpr const char* small_cache = "PRAGMA cache_size = -64";

// Every connection the run opens, the library's included, reads its pages
// about once: each gets a small cache, so that the memory of a run stays the
// same whatever the size of the file. Registered for the run's lifetime.
int small_cache_for_every_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    // A file that cannot take it (not a database, locked) keeps the default
    // cache, and the error stays with the opening: SQLite takes the last
    // error of the connection for the result of opening it.
    if (sqlite3_exec(db, small_cache, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr);
    }
    return SQLITE_OK;
}

class SmallCacheForEveryConnection {
public:
    SmallCacheForEveryConnection() { sqlite3_auto_extension(entry()); }
    ~SmallCacheForEveryConnection() { sqlite3_cancel_auto_extension(entry()); }
    SmallCacheForEveryConnection(const SmallCacheForEveryConnection&) = delete;
    SmallCacheForEveryConnection& operator=(const SmallCacheForEveryConnection&) = delete;

private:
    static void (*entry())() { return reinterpret_cast<void (*)()>(&small_cache_for_every_connection); }
};

class SqliteLoanReader final : public LoanReader {
public:
    SqliteLoanReader(const fs::path& file, std::chrono::milliseconds wait)
        : db_(file, Connection::Access::read_only, wait),
          rows_(db_.prepare(std::string("SELECT ") + store::loan_columns +
                            " FROM MSP WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid")) {}

    void start(const LoanRange& range) override {
        rows_.reset();
        rows_.bind(1, range.first).bind(2, range.last);
    }

    bool next(Loan& loan) override {
        if (!rows_.step()) return false;
        loan = store::read_loan(db_, rows_);
        return true;
    }

private:
    Connection db_;
    Statement rows_;
};

// Folds the write-ahead log into the database file on a thread of its own
// after each commit, so that the writer never waits for that copy and its
// disk flushes. A checkpoint copies only what no reader still needs; what
// is left when the run ends, the last connection to close copies.
class Checkpointer {
public:
    Checkpointer(const fs::path& file, std::chrono::milliseconds wait)
        : db_(file, Connection::Access::read_write, wait), thread_([this] { loop(); }) {}
    ~Checkpointer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    void after_commit() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        wake_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ || stop_; });
            if (stop_) return;
            pending_ = false;
            lock.unlock();
            // A checkpoint that cannot run now (the file busy) is tried
            // again after the next commit.
            sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
    }

    Connection db_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is there
};

// Saves a range's installments with one UPDATE that walks the range in
// rowid order and takes each row's new value from the list in memory, so
// that the database does for a row no more than when it sets a constant.
class SqliteInstallmentWriter final : public InstallmentWriter {
public:
    SqliteInstallmentWriter(const fs::path& file, std::chrono::milliseconds wait)
        : db_(store::open_existing(file, Connection::Access::read_write, wait)) {
        store::use_wal(*db_);
        // In write-ahead logging a commit then waits for no disk flush; the
        // log is flushed at its checkpoints. A crash can lose the last
        // commits, never the file's consistency: each loan keeps its old or
        // its new installment.
        db_->exec("PRAGMA synchronous = NORMAL");
        db_->exec("PRAGMA wal_autocheckpoint = 0");  // the checkpointer's work
        for (const auto& function : functions) {
            const int code = sqlite3_create_function_v2(db_->handle(), function.name, 1,
                                                        SQLITE_UTF8 | SQLITE_DIRECTONLY, this, function.call,
                                                        nullptr, nullptr, nullptr);
            if (code != SQLITE_OK) db_->fail(code, "cannot prepare the saving of installments");
        }
        update_ = db_->prepare(
            "UPDATE MSP SET Cuota = kuvra_saved_installment(rowid) "
            "WHERE rowid BETWEEN ?1 AND ?2 AND kuvra_is_saved(rowid)");
        update_one_ = db_->prepare("UPDATE MSP SET Cuota = ?2 WHERE rowid = ?1");
        // The write lock first: a database that another process holds is
        // waited for (a bounded time) before any work starts.
        transaction_.emplace(*db_);
        // Nobody else takes a number while the lock is held.
        run_number_ = store::next_run_number(*db_);
    }

    void save(const LoanRange&, std::span<const SavedInstallment> installments,
              const RangeChanges& changes) override {
        if (installments.empty()) return;
        const auto spanned = static_cast<std::uint64_t>(installments.back().loan_id - installments.front().loan_id) + 1;
        if (installments.size() * few_of_a_range < spanned) {
            // A few loans among many, as a rerun changes them: each found
            // by its rowid, the rest of the range not walked.
            for (const SavedInstallment& saved : installments) {
                update_one_.bind(1, saved.loan_id);
                if (std::isnan(saved.installment)) {
                    update_one_.bind_null(2);
                } else {
                    update_one_.bind(2, saved.installment);
                }
                update_one_.run();
            }
        } else {
            pending_ = installments;
            hint_ = 0;
            update_.bind(1, installments.front().loan_id).bind(2, installments.back().loan_id).run();
            pending_ = {};
        }
        if (changes.changes > 0) record(changes);
    }

    std::int64_t run_number() const override { return run_number_; }

    void commit(const RunProgress& progress, RunState state) override {
        if (changed_ || state == RunState::cancelled) {
            const ProcessName process = this_process();
            store::record_run(*db_, {run_number_, progress.started, std::chrono::system_clock::now(),
                                     static_cast<std::int64_t>(progress.loans),
                                     static_cast<std::int64_t>(progress.loans_done), progress.threads,
                                     state_text(state), process.host, process.pid});
        }
        transaction_->commit();
        transaction_.reset();
        checkpointer_.after_commit();
        transaction_.emplace(*db_);
        committed_parts_ = parts_;
        committed_changes_ = changed_;
    }

    // A rollback and a new transaction: a savepoint to go back to would keep
    // the lock, but costs every first write of a page a copy of it.
    void discard() override {
        transaction_.reset();
        // The history's table too, when that transaction made it.
        history_.reset();
        parts_ = committed_parts_;
        changed_ = committed_changes_;
        transaction_.emplace(*db_);
    }

private:

    // The history's part for the range, in the transaction that saves it.
    // The first brings a file of an earlier version to this one's tables.
    void record(const RangeChanges& changes) {
        changed_ = true;
        if (!history_) {
            store::upgrade(*db_);
            history_.emplace(*db_);
        }
        HistoryPart part;
        part.run = run_number_;
        part.part = ++parts_;
        part.at = utc_now();
        part.first_a = changes.first_a;
        part.first_b = changes.first_b;
        part.last_a = changes.last_a;
        part.last_b = changes.last_b;
        part.changes = static_cast<std::int64_t>(changes.changes);
        part.list = changes.list;
        history_->add(part);
    }

    // The pending installment of `rowid`, if any. The UPDATE asks in rowid
    // order, so the place after the last answer is tried first.
    const SavedInstallment* find(std::int64_t rowid) {
        if (hint_ < pending_.size() && pending_[hint_].loan_id == rowid) return &pending_[hint_++];
        std::size_t low = 0, high = pending_.size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (pending_[middle].loan_id < rowid) low = middle + 1; else high = middle;
        }
        if (low < pending_.size() && pending_[low].loan_id == rowid) {
            hint_ = low + 1;
            return &pending_[low];
        }
        return nullptr;
    }

    static SqliteInstallmentWriter& self(sqlite3_context* context) {
        return *static_cast<SqliteInstallmentWriter*>(sqlite3_user_data(context));
    }
    static void is_saved(sqlite3_context* context, int, sqlite3_value** arguments) {
        auto& writer = self(context);
        const std::size_t hint = writer.hint_;
        const bool found = writer.find(sqlite3_value_int64(arguments[0])) != nullptr;
        writer.hint_ = hint;  // the SET asks for the same row next
        sqlite3_result_int(context, found ? 1 : 0);
    }
    static void saved_installment(sqlite3_context* context, int, sqlite3_value** arguments) {
        const SavedInstallment* saved = self(context).find(sqlite3_value_int64(arguments[0]));
        // NaN is left NULL, as a bound NaN would be.
        if (saved == nullptr || std::isnan(saved->installment)) {
            sqlite3_result_null(context);
        } else {
            sqlite3_result_double(context, saved->installment);
        }
    }

    struct Function {
        const char* name;
        void (*call)(sqlite3_context*, int, sqlite3_value**);
    };
    static constexpr Function functions[] = {{"kuvra_is_saved", is_saved},
                                             {"kuvra_saved_installment", saved_installment}};

    std::unique_ptr<Connection> db_;
    Checkpointer checkpointer_{db_->path(), db_->wait()};
    // Loans saved one by one when they are fewer than one in this many of
    // the rows their range spans.
    static constexpr std::uint64_t few_of_a_range = 16;
    Statement update_{*db_, nullptr};
    Statement update_one_{*db_, nullptr};
    std::optional<Transaction> transaction_;
    std::span<const SavedInstallment> pending_;
    std::size_t hint_ = 0;
    std::optional<store::HistoryWriter> history_;
    std::int64_t run_number_ = 0;
    std::int64_t parts_ = 0;
    bool changed_ = false;  // a change saved, committed or not
    // As they were at the last commit.
    std::int64_t committed_parts_ = 0;
    bool committed_changes_ = false;
};

// The write lock alone: a transaction that takes it and writes nothing,
// on a connection that changes nothing of the file (not even its journal
// mode), so that a run that saves nothing leaves it byte for byte.
class SqliteLoanLock final : public LoanLock {
public:
    SqliteLoanLock(const fs::path& file, std::chrono::milliseconds wait)
        : db_(file, Connection::Access::read_write, wait), transaction_(db_) {}

private:
    Connection db_;
    Transaction transaction_;
};

class SqliteRun final : public RunBackend {
public:
    SqliteRun(const fs::path& file, std::chrono::milliseconds wait)
        : db_(store::open_existing(file, Connection::Access::inspect, wait)),
          cut_(db_->prepare("SELECT rowid FROM MSP WHERE rowid >= ?1 ORDER BY rowid LIMIT 1 OFFSET ?2")) {
        // Each bound in a query of its own, found at an end of the b-tree.
        auto bounds = db_->prepare("SELECT (SELECT min(rowid) FROM MSP), (SELECT max(rowid) FROM MSP)");
        if (bounds.step() && !bounds.is_null(0)) {
            next_first_ = bounds.whole(0);
            highest_ = bounds.whole(1);
        }
    }

    std::string label() const override { return db_->label(); }
    std::string calculation_database() const override { return db_->path().string(); }

    std::unique_ptr<InstallmentWriter> open_writer() override {
        return std::make_unique<SqliteInstallmentWriter>(db_->path(), db_->wait());
    }
    std::unique_ptr<LoanLock> lock_loans() override {
        return std::make_unique<SqliteLoanLock>(db_->path(), db_->wait());
    }
    std::unique_ptr<LoanReader> open_reader() override {
        return std::make_unique<SqliteLoanReader>(db_->path(), db_->wait());
    }

    // The range's last rowid is found by stepping over the rowids alone,
    // which costs a small part of reading the rows: ranges hold exactly
    // `loans` loans however sparse the rowids are.
    std::optional<LoanRange> next_range(std::size_t loans) override {
        if (!next_first_) return std::nullopt;
        const std::int64_t first = *next_first_;
        cut_.bind(1, first).bind(2, static_cast<std::int64_t>(loans) - 1);
        const std::int64_t last = cut_.step() ? cut_.whole(0) : highest_;
        cut_.reset();
        if (last < highest_) {
            next_first_ = last + 1;
        } else {
            next_first_.reset();
        }
        return LoanRange{first, last};
    }

    // On a connection of its own: it runs while ranges are handed out.
    void check_tables() override {
        Connection db(db_->path(), Connection::Access::read_only, db_->wait());
        store::validate(db, store::Tables::besides_loans);
    }

    // The span of the rowids: the count itself when no loan was ever
    // deleted, an upper bound otherwise.
    std::uint64_t estimated_loans() override {
        if (!next_first_) return 0;
        return static_cast<std::uint64_t>(highest_) - static_cast<std::uint64_t>(*next_first_) + 1;
    }

    std::uint64_t count_loans() override {
        auto count = db_->prepare("SELECT count(*) FROM MSP");
        count.step();
        return static_cast<std::uint64_t>(count.whole(0));
    }

private:
    SmallCacheForEveryConnection small_caches_;  // first: before any connection opens
    std::unique_ptr<Connection> db_;
    Statement cut_;
    std::optional<std::int64_t> next_first_;  // none: every loan handed out
    std::int64_t highest_ = 0;
};

}  // namespace

}  // namespace kuvra::host::store

namespace kuvra::host {

std::unique_ptr<RunBackend> open_file_run(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    return std::make_unique<store::SqliteRun>(file, wait);
}

}  // namespace kuvra::host
