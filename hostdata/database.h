// One thread's read-only connection to the embedded database, with the
// prepared statements that the calculation's data services run. Every
// statement takes its keys as bound parameters; nothing is built from text.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace kuvra::hostdata {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

// Binds a text parameter; the text must outlive the statement's next step.
void bind_text(sqlite3_stmt* statement, int index, std::string_view text);
// A column's text with all its bytes (it may hold zero bytes).
std::string_view column_text(sqlite3_stmt* statement, int column);

class Database {
public:
    // Opens `path` read-only and prepares every statement, which checks that
    // the tables and columns the calculation reads are there. On failure
    // returns nullptr and leaves the reason in `error`.
    static std::unique_ptr<Database> open(const char* path, std::string& error);

    // Starts and ends a read transaction: one consistent view of the tables.
    // False when the database cannot be read (a lock held past the wait, a
    // file that is no database any more): then no transaction is open.
    bool begin_read();
    void end_read();

    sqlite3_stmt* concept_by_code() const { return concept_by_code_.get(); }
    sqlite3_stmt* setting_by_concept_and_key() const { return setting_.get(); }
    sqlite3_stmt* payments_from_key() const { return payments_from_key_.get(); }

private:
    Connection connection_;
    Statement begin_;
    Statement commit_;
    Statement snapshot_;
    Statement concept_by_code_;
    Statement setting_;
    Statement payments_from_key_;
};

}  // namespace kuvra::hostdata
