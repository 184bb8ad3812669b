// A run on PostgreSQL. Loans have no id of their own there (the key is
// KEY_A, KEY_B), so the run numbers them in key order as it hands them out:
// one read-only snapshot, exported to every reader, holds the loans still,
// so that the numbering, the ranges cut from it and the rows each reader
// reads all agree. The keys of each range are kept until its installments
// are saved. Saving sends the changed installments with their keys as three
// arrays and applies them with one UPDATE joined to them: a few statements
// per ten thousand loans, each committed batch all or nothing.
#include "backend/pg_run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backend/database.hpp"
#include "backend/pg_connection.hpp"
#include "backend/pg_rows.hpp"
#include "errors.hpp"
#include "runtime/database_uri.h"
#include "sqlite_backend.hpp"
#include "text.hpp"

namespace kuvra::host {

namespace {

// Installments sent to the server in one UPDATE.
constexpr std::size_t installments_per_update = 8192;

struct Key {
    std::string key_a;
    std::string key_b;
};

// The keys of the ranges handed out and not yet saved, by the id of each
// range's first loan.
class RangeKeys {
public:
    void add(std::int64_t first, std::vector<Key> keys) {
        std::lock_guard lock(mutex_);
        ranges_.emplace(first, std::make_shared<const std::vector<Key>>(std::move(keys)));
    }
    std::shared_ptr<const std::vector<Key>> of(std::int64_t first) const {
        std::lock_guard lock(mutex_);
        const auto found = ranges_.find(first);
        if (found == ranges_.end()) throw DataError("the run lost track of the loans from number " + std::to_string(first));
        return found->second;
    }
    void forget(std::int64_t first) {
        std::lock_guard lock(mutex_);
        ranges_.erase(first);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<const std::vector<Key>>> ranges_;
};

// A connection inside the run's snapshot.
void join_snapshot(PgConnection& db, const std::string& snapshot) {
    db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the database");
    // SET TRANSACTION SNAPSHOT takes no parameters. The id is the server's
    // own answer to pg_export_snapshot(), checked to be hexadecimal digits
    // and dashes, so no text from outside reaches the statement.
    const bool plain = !snapshot.empty() && std::all_of(snapshot.begin(), snapshot.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-';
    });
    if (!plain) throw DataError(db.label() + ": the server gave an unexpected snapshot id");
    db.exec(("SET TRANSACTION SNAPSHOT '" + snapshot + "'").c_str(), "cannot read the database");
}

class PgLoanReader final : public LoanReader {
public:
    PgLoanReader(const std::string& uri, std::chrono::milliseconds wait, const std::string& snapshot,
                 const RangeKeys& keys)
        : db_(uri, wait), keys_(keys) {
        join_snapshot(db_, snapshot);
    }

    void start(const LoanRange& range) override {
        first_ = range.first;
        next_ = 0;
        const auto keys = keys_.of(range.first);
        rows_.emplace(db_.query(
            select_.c_str(),
            PgParams()
                .add(keys->front().key_a)
                .add(keys->front().key_b)
                .add(keys->back().key_a)
                .add(keys->back().key_b)));
    }

    bool next(Loan& loan) override {
        if (next_ >= rows_->rows()) return false;
        loan = read_pg_loan(db_.label(), *rows_, next_);
        loan.rowid = first_ + next_;
        ++next_;
        return true;
    }

private:
    const std::string select_ = std::string("SELECT ") + pg_loan_columns +
                                " FROM MSP WHERE (KEY_A, KEY_B) >= ($1, $2) AND (KEY_A, KEY_B) <= ($3, $4) "
                                "ORDER BY KEY_A, KEY_B";
    PgConnection db_;
    const RangeKeys& keys_;
    std::optional<PgResult> rows_;
    std::int64_t first_ = 0;
    int next_ = 0;
};

// An array literal of PostgreSQL's text form: every element quoted, with
// quotes and backslashes escaped; NULL unquoted.
class ArrayText {
public:
    void add(std::string_view text) {
        separate();
        text_ += '"';
        for (char c : text) {
            if (c == '"' || c == '\\') text_ += '\\';
            text_ += c;
        }
        text_ += '"';
    }
    void add(double value) {
        separate();
        if (std::isnan(value)) {
            text_ += "NULL";  // NaN is saved as a missing value
            return;
        }
        char buffer[64];
        text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    }
    std::string done() const { return "{" + text_ + "}"; }
    void clear() { text_.clear(); }

private:
    void separate() {
        if (!text_.empty()) text_ += ',';
    }
    std::string text_;
};

class PgInstallmentWriter final : public InstallmentWriter {
public:
    PgInstallmentWriter(const std::string& uri, std::chrono::milliseconds wait, RangeKeys& keys)
        : db_(uri, wait), keys_(keys) {
        // A commit does not wait for the server's disk: a crash of the
        // server can lose the last commits, never a loan's consistency, and
        // a rerun redoes what was lost.
        db_.exec("SET synchronous_commit = off", "cannot set up the session");
        db_.exec("BEGIN");
    }
    ~PgInstallmentWriter() override { PgResult(PQexec(db_.handle(), "ROLLBACK")); }

    void save(const LoanRange& range, std::span<const SavedInstallment> installments) override {
        const auto keys = keys_.of(range.first);
        for (const SavedInstallment& saved : installments) {
            const Key& key = (*keys)[static_cast<std::size_t>(saved.loan_id - range.first)];
            key_a_.add(key.key_a);
            key_b_.add(key.key_b);
            value_.add(saved.installment);
        }
        pending_ += installments.size();
        keys_.forget(range.first);
        if (pending_ >= installments_per_update) apply();
    }

    void commit() override {
        apply();
        db_.exec("COMMIT");
        db_.exec("BEGIN");
    }

private:
    // A row that another writer holds is waited for (lock_timeout, the
    // run's --wait) and then reported.
    void apply() {
        if (pending_ == 0) return;
        db_.query(
            "UPDATE MSP SET Cuota = saved.cuota "
            "FROM unnest($1::text[], $2::text[], $3::float8[]) AS saved (key_a, key_b, cuota) "
            "WHERE MSP.KEY_A = saved.key_a COLLATE \"C\" AND MSP.KEY_B = saved.key_b COLLATE \"C\"",
            PgParams().add(key_a_.done()).add(key_b_.done()).add(value_.done()), "cannot save the installments");
        key_a_.clear();
        key_b_.clear();
        value_.clear();
        pending_ = 0;
    }

    PgConnection db_;
    RangeKeys& keys_;
    ArrayText key_a_, key_b_, value_;
    std::size_t pending_ = 0;
};

class PgRun final : public RunBackend {
public:
    PgRun(const std::string& uri, std::chrono::milliseconds wait) : uri_(uri), wait_(wait), db_(uri, wait) {
        // The kuvra tables, as any command checks them.
        if (auto missing = connect_pg_database(uri, wait)->missing_schema(); !missing.empty()) {
            throw DataError(db_.label() + ": not a kuvra database: " + missing);
        }
        join_snapshot_of_own();
    }

    std::string label() const override { return db_.label(); }
    std::string calculation_database() const override { return uri_; }

    std::unique_ptr<InstallmentWriter> open_writer() override {
        return std::make_unique<PgInstallmentWriter>(uri_, wait_, keys_);
    }
    std::unique_ptr<LoanReader> open_reader() override {
        return std::make_unique<PgLoanReader>(uri_, wait_, snapshot_, keys_);
    }

    // The next `loans` keys after the last range's, from the primary key's
    // index alone.
    std::optional<LoanRange> next_range(std::size_t loans) override {
        if (done_) return std::nullopt;
        PgParams params;
        const char* sql = "SELECT KEY_A, KEY_B FROM MSP ORDER BY KEY_A, KEY_B LIMIT $1";
        if (last_) {
            sql = "SELECT KEY_A, KEY_B FROM MSP WHERE (KEY_A, KEY_B) > ($2, $3) ORDER BY KEY_A, KEY_B LIMIT $1";
            params.add(static_cast<std::int64_t>(loans)).add(last_->key_a).add(last_->key_b);
        } else {
            params.add(static_cast<std::int64_t>(loans));
        }
        const auto rows = db_.query(sql, params);
        if (rows.rows() < static_cast<int>(loans)) done_ = true;
        if (rows.rows() == 0) return std::nullopt;
        std::vector<Key> keys;
        keys.reserve(static_cast<std::size_t>(rows.rows()));
        for (int row = 0; row < rows.rows(); ++row) {
            keys.push_back({std::string(rows.text(row, 0)), std::string(rows.text(row, 1))});
        }
        last_ = keys.back();
        const LoanRange range{next_id_, next_id_ + rows.rows() - 1};
        next_id_ = range.last + 1;
        keys_.add(range.first, std::move(keys));
        return range;
    }

    // On a connection of its own, in the run's snapshot: it runs while
    // ranges are handed out.
    void check_tables() override {
        PgConnection db(uri_, wait_);
        join_snapshot(db, snapshot_);
        check_pg_tables(db, false);
    }

    std::uint64_t count_loans() override {
        const auto count = db_.query("SELECT count(*) FROM MSP");
        return parse_whole(count.text(0, 0), 0, INT64_MAX).value_or(0);
    }

    // The planner's estimate; a count where the table was never analysed.
    std::uint64_t estimated_loans() override {
        const auto estimate = db_.query("SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass('msp')");
        const auto value = estimate.rows() ? parse_whole(estimate.text(0, 0), -1, INT64_MAX) : std::nullopt;
        if (!value || *value < 0) return count_loans();
        return static_cast<std::uint64_t>(*value);
    }

private:
    void join_snapshot_of_own() {
        db_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the database");
        snapshot_ = std::string(db_.query("SELECT pg_export_snapshot()").text(0, 0));
    }

    std::string uri_;
    std::chrono::milliseconds wait_;
    PgConnection db_;  // holds the snapshot for the whole run
    std::string snapshot_;
    RangeKeys keys_;
    std::optional<Key> last_;
    std::int64_t next_id_ = 1;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<RunBackend> open_pg_run(const std::string& uri, std::chrono::milliseconds wait) {
    return std::make_unique<PgRun>(uri, wait);
}

std::unique_ptr<RunBackend> open_run(const std::string& argument, std::chrono::milliseconds wait) {
    if (runtime::is_postgres_uri(argument)) return open_pg_run(argument, wait);
    return open_sqlite_run(std::filesystem::absolute(argument), wait);
}

}  // namespace kuvra::host
