// The loans of a database on a PostgreSQL server as a dry run reads them:
// in key order, chunk after chunk, through a cursor of one read-only
// snapshot, every row checked as it is read; and the check of every row of
// the other tables, on a connection of its own, as a run's start makes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/loan.hpp"

namespace kuvra::host {

// The loans in key order, in one read-only snapshot of the database that
// lasts as long as the cursor does.
class LoanCursor {
public:
    virtual ~LoanCursor() = default;
    // The next loans, at most the cursor's chunk, each checked as it is
    // read (DataError naming the row and the column); none at the end.
    virtual std::vector<Loan> next() = 0;
};

// The loans of one database, through one connection that waits at most the
// command's wait for each answer.
class ServerLoans {
public:
    // DataError (one line, the URI's password masked) when the server
    // cannot be reached.
    static std::unique_ptr<ServerLoans> open(const std::string& uri, std::chrono::milliseconds wait);
    virtual ~ServerLoans() = default;
    // How many loans there are (for a progress bar).
    virtual std::uint64_t count_loans() = 0;
    // The loans in key order, `chunk_size` at a time (at least one). One
    // cursor at a time, and nothing else read meanwhile.
    virtual std::unique_ptr<LoanCursor> in_key_order(std::int64_t chunk_size) = 0;
};

// Checks every row of the tables of the database `uri` names, its loans
// included, on a connection of its own: DataError naming the first one that
// cannot fill a record.
void check_server_rows(const std::string& uri, std::chrono::milliseconds wait);

}  // namespace kuvra::host
