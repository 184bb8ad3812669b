// The kuvra database as the program sees it: its schema, the checks that a
// file is such a database and that every row can fill a record, and the
// reading and writing of loans, payments, concepts and settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loan.hpp"
#include "sqlite.hpp"

namespace kuvra::host::store {

inline constexpr std::chrono::milliseconds default_wait{10000};

// UsageError unless `file` names an existing regular file that can be read.
void require_file(const std::filesystem::path& file);

// Empty when the connection's database has every table and column of the
// schema; otherwise what is missing ("no table MSP").
std::string missing_schema(Connection& db);
// The same check over any database: `columns_of` gives a table's column
// names as the database spells them (none: no such table); names compare
// without regard to case.
std::string missing_schema(const std::function<std::vector<std::string>(const char* table)>& columns_of);

// Opens an existing kuvra database: UsageError when the file is not there,
// DataError when it is not a kuvra database.
std::unique_ptr<Connection> open_existing(const std::filesystem::path& file, Connection::Access access,
                                          std::chrono::milliseconds wait);

// Puts the schema into an empty database.
void create_schema(Connection& db);

// Switches the database to write-ahead logging, so that one writer and the
// readers do not block each other.
void use_wal(Connection& db);

// Creates `target` whole or not at all: the schema and whatever `fill`
// writes go into a new file next to it, which is then linked into place.
// DataError when `target` exists by then.
void create_file(const std::filesystem::path& target, const std::function<void(Connection&)>& fill);

// Checks every row of every table: texts that fit their record fields,
// dates that exist, numbers where numbers belong. DataError naming the
// table, row and column of the first row that does not; otherwise returns
// the number of loans.
std::uint64_t validate(Connection& db);

// Reads the loans in storage order, a page at a time, each page in a short
// read of its own, so that neither memory nor the write-ahead log grows with
// the size of the table.
class LoanPages {
public:
    explicit LoanPages(Connection& db);
    // Replaces `page` with up to `limit` loans after those read so far;
    // false once there are none left.
    bool next(std::vector<Loan>& page, std::size_t limit);

private:
    Connection& db_;
    Statement statement_;
    std::int64_t last_rowid_ = 0;
};

std::optional<Loan> find_loan(Connection& db, std::string_view key_a, std::string_view key_b);
// Every loan, in key order.
std::vector<Loan> all_loans(Connection& db);
// The same, one at a time, without holding them all.
void each_loan(Connection& db, const std::function<void(const Loan&)>& visit);
// Every payment in the order stored (rowid).
void each_payment(Connection& db, const std::function<void(const Payment&)>& visit);
// The payments stored under the loan's keys (trailing spaces aside), in the
// order the calculation reads them: by date, then as stored.
std::vector<Payment> payments_of(Connection& db, const Loan& loan);

struct Concept {
    std::string code;
    std::string installment_concept;  // CPTO_K
    std::string interest_concept;     // CPTO_I
};
std::optional<Concept> find_concept(Connection& db, std::string_view code);
std::vector<Concept> all_concepts(Connection& db);

struct Setting {
    std::string concept_code;
    std::string key;
    std::string value;
};
std::optional<std::string> find_setting(Connection& db, std::string_view concept_code, std::string_view key);
std::vector<Setting> all_settings(Connection& db);

// Prepared inserts for filling a database.
class Writer {
public:
    explicit Writer(Connection& db);
    void add(const Concept& cmp);
    void add(const Setting& setting);  // replaces a setting stored before
    void add(const Payment& payment);
    void add(const Loan& loan);

private:
    Statement concept_;
    Statement setting_;
    Statement payment_;
    Statement loan_;
};

// Every row of the four tables but the installments, as text, in a fixed
// order: two databases with equal contents give equal lists.
std::vector<std::string> contents(Connection& db);

}  // namespace kuvra::host::store
