// The kuvra database in an SQLite file: its schema, the checks that a file
// is such a database and that every row can fill a record, and the reading
// and writing of its rows as the program's interface to a database
// (db/database.hpp) asks for them. The run on a file (run/file) reads and
// saves loans over its own connections with the same checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/loan.hpp"
#include "db/database.hpp"
#include "db/sqlite/sqlite.hpp"

namespace kuvra::host::store {

// Opens an existing kuvra database: UsageError when the file is not there,
// DataError when it is not a kuvra database.
std::unique_ptr<Connection> open_existing(const std::filesystem::path& file, Connection::Access access,
                                          std::chrono::milliseconds wait);

// Switches the database to write-ahead logging, so that one writer and the
// readers do not block each other.
void use_wal(Connection& db);

// Which tables a check covers: all of them, or all but MSP when the loans
// are checked as they are read (read_loan checks each one).
enum class Tables { all, besides_loans };

// Checks every row of the tables: texts that fit their record fields, dates
// that exist, numbers where numbers belong. DataError naming the table, row
// and column of the first row that does not, the tables taken in the order
// CMP, SETTINGS, LIB, MSP.
void validate(Connection& db, Tables tables = Tables::all);

// The columns of MSP that read_loan takes, in its order.
extern const char* const loan_columns;
// The loan in the current row of a statement selecting loan_columns;
// DataError naming the row and column when it cannot fill a record.
Loan read_loan(const Connection& db, Statement& row);

// The existing kuvra database `file`, as the program reads and fills it
// (open_existing's errors).
std::unique_ptr<Database> open_database(const std::filesystem::path& file, std::chrono::milliseconds wait);

// Creates `target` whole or not at all: the schema and whatever `fill`
// writes through the database go into a new file next to it (an
// UnfinishedFile, never left behind), which is then linked into place.
// DataError when `target` exists by then.
void create_file(const std::filesystem::path& target, const std::function<void(Database&)>& fill);

}  // namespace kuvra::host::store
