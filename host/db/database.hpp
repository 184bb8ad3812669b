// A kuvra database as the program reads and fills it, whichever server or
// file holds it: an embedded SQLite file or a PostgreSQL database named by a
// connection URI. The commands work on this interface only; each backend
// implements it once (sqlite/store.cpp, pg/pg_database.cpp), and
// database.cpp alone decides which one an argument names.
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

#include "base/loan.hpp"
#include "db/change_history.hpp"
#include "db/pay_ledger.hpp"
#include "db/rows.hpp"
#include "db/schema_version.hpp"
#include "db/tables.hpp"
#include "db/terms_versions.hpp"

namespace kuvra::host {

// How long a locked database is waited for where no --wait says.
inline constexpr std::chrono::milliseconds default_wait{10000};

// What holds the database an argument of the command line names: a
// PostgreSQL connection URI names a database on a server, anything else
// the path of an SQLite file. Nothing else decides it; the commands leave
// the question to the functions below and to the runs (run/runs.hpp).
enum class DatabaseKind { file, server };
DatabaseKind database_kind(std::string_view argument);

// What a scan hands over, one callback per table; a table whose callback is
// empty is not read.
struct RowVisitor {
    std::function<void(const Concept&)> concept_row;
    std::function<void(const Setting&)> setting_row;
    std::function<void(const Payment&)> payment_row;
    std::function<void(const Loan&)> loan_row;
};

// Rows added inside one transaction of the database. Nothing is written
// unless commit() is called.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual void add(const Concept& cmp) = 0;
    virtual void add(const Setting& setting) = 0;
    // Payments are read back in the order they were added (within the same
    // keys and date).
    virtual void add(const Payment& payment) = 0;
    virtual void add(const Loan& loan) = 0;
    // A part of the history of changes (db/change_history.hpp); the table
    // is made where it is not there yet.
    virtual void add(const HistoryPart& part) = 0;
    // A version of a loan's terms as it was kept (a copy's); the table is
    // made where it is not there yet.
    virtual void add(const TermsVersion& version) = 0;
    // The ledger of pay runs (db/pay_ledger.hpp), as a copy carries it: a
    // pay run's row before its lines; the tables are made where they are
    // not there yet.
    virtual void add(const PayRunRecord& run) = 0;
    virtual void add(std::chrono::year_month_day pay_date, const PayLine& line) = 0;
    virtual void add(const Settlement& settlement) = 0;
    // Makes what was added visible to reads through the database.
    virtual void flush() = 0;
    virtual void commit() = 0;
};

class Database {
public:
    virtual ~Database() = default;

    // The database as messages show it: the file's absolute path, or the URI
    // with its password masked.
    virtual const std::string& label() const = 0;
    // How a message names what holds the database: "file" or "database".
    virtual const char* noun() const = 0;
    // True when a text field may hold any bytes (an SQLite file); false
    // where it holds UTF-8 text only (a server, in its client encoding).
    virtual bool holds_any_bytes_as_text() const = 0;

    // Empty when every kuvra table and column is there; otherwise what is
    // missing first ("no table MSP", "table MSP has no column Cuota").
    virtual std::string missing_schema() = 0;
    // True when none of the four tables is there.
    virtual bool holds_no_kuvra_table() = 0;
    // True when any of the four tables holds a row.
    virtual bool holds_kuvra_rows() = 0;

    // Checks every row of every table against what its record field can
    // hold; DataError naming the first row that cannot fill a record.
    virtual void validate() = 0;

    // Reads between begin_view() and end_view() see one snapshot. False
    // when a transaction is open already, which the reads then share and
    // end_view() must not end.
    virtual bool begin_view() = 0;
    virtual void end_view() = 0;

    virtual std::optional<Loan> find_loan(std::string_view key_a, std::string_view key_b) = 0;
    // The loans of one employee, KEY_A matched as find_loan matches it, by
    // KEY_B: found through the keys' index, not by reading every loan.
    virtual std::vector<Loan> loans_of(std::string_view key_a) = 0;
    // Every loan, in key order.
    std::vector<Loan> all_loans();
    // The same, one at a time: memory does not grow with the table.
    virtual void each_loan(const std::function<void(const Loan&)>& visit) = 0;
    // Every payment, one at a time, in the order they were stored.
    virtual void each_payment(const std::function<void(const Payment&)>& visit) = 0;
    // The payments stored under the loan's keys (trailing spaces aside), in
    // the order the calculation reads them: by date, then as stored.
    virtual std::vector<Payment> payments_of(const Loan& loan) = 0;
    virtual std::optional<Concept> find_concept(std::string_view code) = 0;
    virtual std::vector<Concept> all_concepts() = 0;
    virtual std::optional<std::string> find_setting(std::string_view concept_code, std::string_view key) = 0;
    virtual std::vector<Setting> all_settings() = 0;

    // The changes of the loan's installment that the history holds, newest
    // first (none in a database without the history yet). DataError when
    // a part of it cannot be read.
    virtual std::vector<LoanChange> changes_of(std::string_view key_a, std::string_view key_b) = 0;
    // Every part of the history, by run and part, one at a time.
    virtual void each_history_part(const std::function<void(const HistoryPart&)>& visit) = 0;

    // The versions of the loan's terms (db/terms_versions.hpp), newest
    // first; none in a database without their table yet. DataError when
    // one cannot be read.
    virtual std::vector<TermsVersion> terms_versions(std::string_view key_a, std::string_view key_b) = 0;
    // Every version, by loan and version, one at a time.
    virtual void each_terms_version(const std::function<void(const TermsVersion&)>& visit) = 0;
    // Saves `versions` in order, in one transaction (the table made where
    // it is not there yet): each loan's MSP row must still hold the
    // version's `before` and the payments its marks name their `before`
    // mark, else DataError and nothing is saved; the row gets `after`, the
    // payments their `after` mark, and the version its number (after the
    // loan's newest) and time, written into `versions`.
    virtual void save_terms_versions(std::vector<TermsVersion>& versions) = 0;

    // Every row of the tables the visitor asks for, in one snapshot, table
    // by table: concepts by code, settings by concept and key, payments in
    // the order they were stored, loans by key. Rows stream: memory does not
    // grow with the tables.
    void scan(const RowVisitor& visitor);

    // Begins the one transaction that fills the database; reads through
    // this object see it until it ends. The tables are created first in it
    // where the database holds none of them.
    virtual std::unique_ptr<RowWriter> begin_writing() = 0;
    // Inside that transaction: deletes every kuvra row.
    virtual void clear() = 0;

    // The pay runs recorded (db/pay_ledger.hpp); none in a database without
    // their tables. DataError when a row cannot be read.
    virtual std::optional<PayRunRecord> latest_pay_run() = 0;
    // Every pay run's row, by pay date.
    virtual std::vector<PayRunRecord> pay_runs() = 0;
    // The lines of the pay run of `pay_date`, in key order, one at a time.
    virtual void each_pay_line(std::chrono::year_month_day pay_date,
                               const std::function<void(const PayLine&)>& visit) = 0;
    // The loan's lines, by pay date.
    virtual std::vector<DatedPayLine> pay_lines_of(std::string_view key_a, std::string_view key_b) = 0;
    // The settlements, in key order, one at a time.
    virtual void each_settlement(const std::function<void(const Settlement&)>& visit) = 0;
    virtual std::vector<Settlement> settlements_of(std::string_view key_a) = 0;

    // Before a pay run reads anything: on a server, takes the pay run's
    // turn for as long as this connection lasts (a second pay run waits up
    // to `wait` for it, then DataError), and DataError when a `kuvra run`
    // is under way, which changes what is due (a run does not start while
    // a pay run holds its turn). A file's pay runs are kept apart by the
    // transaction that records them.
    virtual void take_pay_run_turn(std::chrono::milliseconds wait) { (void)wait; }

    // Records a pay run and its lines in one transaction, with the tables
    // made first where they are not there. `latest` is the latest pay date
    // the run was computed after (none: the first); DataError, nothing
    // recorded, when another pay run was recorded meanwhile. With `replace`
    // the pay run of `run.pay_date`, the latest, is replaced.
    virtual void record_pay_run(const PayRunRecord& run, const PayLineSource& lines,
                                std::optional<std::chrono::year_month_day> latest, bool replace) = 0;
    // Records the settlements of one employee's loans in one transaction;
    // DataError, nothing recorded, when the employee is settled already.
    virtual void record_settlements(const std::vector<Settlement>& settlements) = 0;

    // What a change of a loan's terms needs of the pay runs: the loan's
    // arrears (the shortfall of its line in the latest pay run; 0 when it
    // has none there, or none was recorded) and the date of the newest pay
    // run.
    double arrears_of(std::string_view key_a, std::string_view key_b);
    std::optional<std::chrono::year_month_day> newest_pay_date();

    // For `command` (as in "kuvra run"), which is about to write: DataError
    // when the database takes no writes because its server is a hot
    // standby, in one line that says how to reach the primary. A file is
    // written where it lies.
    virtual void require_writable(std::string_view command) { (void)command; }
};

// A view that ends with its scope.
class View {
public:
    explicit View(Database& db) : db_(db), opened_(db_.begin_view()) {}
    ~View() {
        if (opened_) db_.end_view();
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

private:
    Database& db_;
    bool opened_;
};

// The database `argument` names as messages show it: a file's absolute
// path, or the URI with its password masked. UsageError for an empty name.
std::string database_label(const std::string& argument);

// The SQLite file `argument` names, by its absolute path; none when it names
// a database on a server. UsageError for an empty name.
std::optional<std::filesystem::path> database_file(const std::string& argument);

// The SQLite file `argument` names, by its absolute path, which every
// message about it shows: UsageError when the name is empty; DataError when
// it is a file this process cannot read (the system stands in the way, not
// the command line). A name of nothing, or of a folder, is refused as a
// usage error when the file is opened. Every command that reads an existing
// file hands it on through this.
std::filesystem::path existing_database_file(const std::string& argument);

// Opens the existing kuvra database that `argument` names (a file path or a
// PostgreSQL URI): UsageError for a file that is not there or a URI that is
// malformed, DataError when it cannot be reached or is not a kuvra database.
std::unique_ptr<Database> open_database(const std::string& argument, std::chrono::milliseconds wait);
// The same for `command`, which writes to it: a server that is a hot
// standby is refused (require_writable) before anything is written.
std::unique_ptr<Database> open_database_to_write(const std::string& argument, std::chrono::milliseconds wait,
                                                 std::string_view command);

// The database `argument` names as it is, for the command that makes its
// tables (init): a server's database, which may hold no kuvra table yet
// (UsageError for a URI that libpq cannot read, DataError for a server
// that cannot be reached); a file as open_database() opens it.
std::unique_ptr<Database> connect_database(const std::string& argument, std::chrono::milliseconds wait);

// Brings the existing kuvra database `argument` names, a file or a
// server's, up to this release's schema version in one transaction of its
// own, and says what the steps did. DataError when it cannot be reached or
// upgraded, or when a later kuvra made its tables.
SchemaUpgrade upgrade_database(const std::string& argument, std::chrono::milliseconds wait);

// Brings the tables of the database `argument` names up to this release's
// schema version, when it is a server's, before a run works on them (a file
// is brought up when it is opened to write). DataError when it cannot be
// reached or upgraded.
void upgrade_server_database(const std::string& argument, std::chrono::milliseconds wait);

// Fills the database `argument` names in one transaction: a file that does
// not exist is made whole or not at all, with the schema; an existing file
// must be a kuvra database; a PostgreSQL database gets the tables when it has
// none. `check` sees the database inside that transaction, before anything
// is written, and may refuse it (by throwing) or return false to leave it as
// it is; `replace` then deletes every kuvra row before the fill.
// `fill` writes (none: nothing but the tables), and may read back through
// the database before the commit. True when the fill made the kuvra
// tables: a new file, or a server's database that held none of them.
// `command` names the command that fills, when a server that is a hot
// standby is refused (require_writable) before anything else.
bool fill_database(const std::string& argument, std::chrono::milliseconds wait, bool replace,
                   const std::function<bool(Database&)>& check,
                   const std::function<void(Database&, RowWriter&)>& fill, std::string_view command = "kuvra");

}  // namespace kuvra::host
