// The loans of a database on a server as a dry run reads them
// (db/server_loans.hpp).
#include "db/server_loans.hpp"

#include <algorithm>
#include <string>

#include "db/pg/pg_connection.hpp"
#include "db/pg/pg_rows.hpp"

namespace kuvra::host::pg {

namespace {

// The loans in key order through a cursor of one read-only snapshot.
class SnapshotCursor final : public LoanCursor {
public:
    SnapshotCursor(Connection& link, std::int64_t chunk_size)
        : link_(link), fetch_("FETCH " + std::to_string(std::max<std::int64_t>(1, chunk_size)) + " FROM kuvra_dry_run") {
        link_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the loans");
        const std::string declare = std::string("DECLARE kuvra_dry_run NO SCROLL CURSOR FOR SELECT ") +
                                    loan_columns + " FROM MSP ORDER BY KEY_A COLLATE \"C\", KEY_B COLLATE \"C\"";
        link_.exec(declare.c_str(), "cannot read the loans");
    }
    ~SnapshotCursor() override { link_.rollback_quietly(); }
    SnapshotCursor(const SnapshotCursor&) = delete;
    SnapshotCursor& operator=(const SnapshotCursor&) = delete;

    std::vector<Loan> next() override {
        const Result rows = link_.query(fetch_.c_str(), {}, "cannot read the loans");
        std::vector<Loan> loans;
        loans.reserve(static_cast<std::size_t>(rows.rows()));
        for (int row = 0; row < rows.rows(); ++row) loans.push_back(read_loan(link_.label(), rows, row));
        return loans;
    }

private:
    Connection& link_;
    std::string fetch_;
};

class ServerLoansOf final : public ServerLoans {
public:
    ServerLoansOf(const std::string& uri, std::chrono::milliseconds wait) : link_(uri, wait) {}

    std::uint64_t count_loans() override {
        const Result count = link_.query("SELECT count(*) FROM MSP", {}, "cannot read the loans");
        return static_cast<std::uint64_t>(whole(count, 0, 0));
    }

    std::unique_ptr<LoanCursor> in_key_order(std::int64_t chunk_size) override {
        return std::make_unique<SnapshotCursor>(link_, chunk_size);
    }

private:
    Connection link_;
};

}  // namespace

}  // namespace kuvra::host::pg

namespace kuvra::host {

std::unique_ptr<ServerLoans> ServerLoans::open(const std::string& uri, std::chrono::milliseconds wait) {
    return std::make_unique<pg::ServerLoansOf>(uri, wait);
}

void check_server_rows(const std::string& uri, std::chrono::milliseconds wait) {
    pg::Connection db(uri, wait);
    pg::check_tables(db, true);
}

}  // namespace kuvra::host
