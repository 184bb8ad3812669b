#include "db/sqlite/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <system_error>

#include "base/errors.hpp"
#include "base/output_place.hpp"
#include "base/text.hpp"
#include "db/row_fields.hpp"
#include "db/sqlite/history_store.hpp"
#include "db/sqlite/pay_ledger_store.hpp"
#include "db/sqlite/schema_steps.hpp"
#include "db/sqlite/terms_store.hpp"
#include "db/sqlite/unfinished_file.hpp"
#include "kuvra.h"
#include "runtime/text.h"

namespace kuvra::host::store {

namespace fs = std::filesystem;

namespace {

// UsageError unless `file` names an existing regular file that can be read.
void require_file(const fs::path& file) {
    std::error_code error;
    const auto status = fs::status(file, error);
    if (!fs::exists(status)) throw UsageError(file.string() + ": no such file");
    if (fs::is_directory(status)) throw UsageError(file.string() + ": is a folder, not a database file");
    if (!fs::is_regular_file(status)) throw UsageError(file.string() + ": not a regular file");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError(file.string() + ": cannot be read: " + std::strerror(errno));
    ::close(fd);
}

// Empty when the connection's database has every table and column of the
// schema; otherwise what is missing ("no table MSP").
std::string missing_schema(Connection& db) {
    auto columns = db.prepare("SELECT name FROM pragma_table_info(?1)");
    return host::missing_schema([&](const char* table) {
        columns.bind(1, std::string_view(table));
        std::vector<std::string> present;
        while (columns.step()) present.emplace_back(columns.text(0));
        columns.reset();
        return present;
    });
}

}  // namespace

std::unique_ptr<Connection> open_existing(const fs::path& file, Connection::Access access,
                                          std::chrono::milliseconds wait) {
    require_file(file);
    // An empty file would be taken by SQLite for an empty database.
    std::error_code error;
    if (fs::file_size(file, error) == 0 && !error) {
        throw DataError(fs::absolute(file).string() + ": an empty file, not a kuvra database");
    }
    auto db = std::make_unique<Connection>(file, access, wait);
    if (auto missing = missing_schema(*db); !missing.empty()) {
        throw DataError(db->label() + ": not a kuvra database: " + missing);
    }
    recorded_version(*db);
    return db;
}

void use_wal(Connection& db) {
    auto mode = db.prepare("PRAGMA journal_mode = WAL");
    std::string result;
    if (mode.step()) result = mode.text(0);
    mode.reset();
    if (result != "wal") throw DataError(db.label() + ": cannot switch the database to write-ahead logging");
}

namespace {

// Puts the schema into an empty database.
void create_schema(Connection& db) {
    Transaction transaction(db);
    create_tables(db);
    transaction.commit();
}

// Reads one row's columns and says precisely which one is wrong.
class RowReader {
public:
    RowReader(const Connection& db, Statement& row, const char* table) : db_(db), row_(row), table_(table) {
        rowid_ = row_.whole(0);
    }

    // Messages about the row name it by these key columns too. Only a
    // message builds that text: most rows never need it.
    void identify_by(int key_a_column, int key_b_column) {
        key_a_column_ = key_a_column;
        key_b_column_ = key_b_column;
    }

    std::string text(int column, const char* name, std::size_t max_bytes) {
        if (row_.column_type(column) != SQLITE_TEXT) wrong(name, describe(column) + " is not a text");
        const auto value = row_.text(column);
        if (value.find('\0') != std::string_view::npos) wrong(name, in_quotes(value) + " holds a zero byte");
        if (value.size() > max_bytes) {
            wrong(name, in_quotes(value) + " is longer than " + std::to_string(max_bytes) + " bytes");
        }
        return std::string(value);
    }

    // A key part: a text that does not end in a space.
    std::string key(int column, const char* name, std::size_t max_bytes) {
        std::string value = text(column, name, max_bytes);
        if (!value.empty() && value.back() == ' ') wrong(name, in_quotes(value) + " ends in a space");
        return value;
    }

    std::chrono::year_month_day date(int column, const char* name) {
        if (row_.column_type(column) != SQLITE_TEXT) wrong(name, describe(column) + " is not a date as YYYY-MM-DD");
        const auto value = row_.text(column);
        const auto date = parse_date(value);
        if (!date) wrong(name, in_quotes(value) + " is not a valid calendar date (YYYY-MM-DD)");
        // Year 0 passes SQLite's date() but no server's date column: one
        // range on both backends, so that every row can be copied.
        if (!in_record_years(*date)) wrong(name, in_quotes(value) + " is not a date " + record_date_range);
        return *date;
    }

    double real(int column, const char* name) {
        const int type = row_.column_type(column);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) wrong(name, describe(column) + " is not a number");
        const double value = row_.real(column);
        // SQLite reads a stored NaN as NULL; checked all the same, as the
        // server's rows are.
        if (std::isnan(value)) wrong(name, "NaN is not a number");
        return value;
    }

    std::optional<double> optional_real(int column, const char* name) {
        if (row_.is_null(column)) return std::nullopt;
        return real(column, name);
    }

    std::int32_t long32(int column, const char* name) {
        if (row_.column_type(column) != SQLITE_INTEGER) wrong(name, describe(column) + " is not a whole number");
        const auto value = row_.whole(column);
        if (value < INT32_MIN || value > INT32_MAX) wrong(name, describe(column) + " does not fit in 32 bits");
        return static_cast<std::int32_t>(value);
    }

    std::int64_t rowid() const { return rowid_; }

private:
    std::string describe(int column) const {
        switch (row_.column_type(column)) {
            case SQLITE_NULL: return "NULL";
            case SQLITE_TEXT: return in_quotes(row_.text(column));
            case SQLITE_BLOB: return "a blob";
            case SQLITE_INTEGER: return std::to_string(row_.whole(column));
            default: return format_real(row_.real(column));
        }
    }

    std::string who() const {
        if (key_a_column_ < 0 || row_.column_type(key_a_column_) != SQLITE_TEXT ||
            row_.column_type(key_b_column_) != SQLITE_TEXT) {
            return {};
        }
        return " (KEY_A " + in_quotes(row_.text(key_a_column_)) + ", KEY_B " + in_quotes(row_.text(key_b_column_)) + ")";
    }

    [[noreturn]] void wrong(const char* column, const std::string& what) const {
        throw DataError(db_.label() + ": table " + table_ + ", row " + std::to_string(rowid_) + who() + ": " + column +
                        " " + what);
    }

    const Connection& db_;
    Statement& row_;
    const char* table_;
    std::int64_t rowid_ = 0;
    int key_a_column_ = -1;
    int key_b_column_ = -1;
};

}  // namespace

const char* const loan_columns =
    "rowid, KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, CALENDAR, Cuota";

Loan read_loan(const Connection& db, Statement& row) {
    RowReader reader(db, row, "MSP");
    reader.identify_by(1, 2);
    Loan loan = loan_fields(reader, 1);
    loan.rowid = reader.rowid();
    return loan;
}

namespace {

constexpr const char* payment_columns = "rowid, KEY_A, KEY_B, DATE, Valor, MARK";

Payment read_payment(const Connection& db, Statement& row) {
    RowReader reader(db, row, "LIB");
    reader.identify_by(1, 2);
    Payment payment = payment_fields(reader, 1);
    payment.rowid = reader.rowid();
    return payment;
}

Concept read_concept(const Connection& db, Statement& row) {
    RowReader reader(db, row, "CMP");
    return concept_fields(reader, 1);
}

Setting read_setting(const Connection& db, Statement& row) {
    RowReader reader(db, row, "SETTINGS");
    return setting_fields(reader, 1);
}

struct TableCheck {
    const char* table;
    std::string columns;  // as the table's reader takes them
    std::function<void(const Connection&, Statement&)> read;
};

}  // namespace

void validate(Connection& db, Tables tables) {
    std::vector<TableCheck> checks = {
        {"CMP", "rowid, CODE, CPTO_K, CPTO_I", [](const Connection& c, Statement& row) { read_concept(c, row); }},
        {"SETTINGS", "rowid, CONCEPT, KEY, VALUE",
         [](const Connection& c, Statement& row) { read_setting(c, row); }},
        {"LIB", payment_columns, [](const Connection& c, Statement& row) { read_payment(c, row); }},
        {"MSP", loan_columns, [](const Connection& c, Statement& row) { read_loan(c, row); }},
    };
    if (tables == Tables::besides_loans) checks.pop_back();

    // The tables are scanned at once, each cut into rowid ranges scanned on
    // connections of their own: a scan is bound by one core, and the loans
    // and their payments are most of the file.
    const unsigned ranges_per_table = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::vector<std::vector<std::future<std::optional<std::int64_t>>>> first_bad_rows(checks.size());
    for (std::size_t table = 0; table < checks.size(); ++table) {
        const auto& check = checks[table];
        // Each bound in a query of its own: SQLite finds a lone min() or
        // max() of the rowid at an end of the b-tree, but scans the whole
        // table for the two together.
        auto bounds = db.prepare(std::string("SELECT (SELECT min(rowid) FROM ") + check.table +
                                 "), (SELECT max(rowid) FROM " + check.table + ")");
        if (!bounds.step() || bounds.is_null(0)) continue;  // an empty table
        const std::int64_t lowest = bounds.whole(0);
        const std::int64_t highest = bounds.whole(1);
        const std::int64_t span = (highest - lowest) / ranges_per_table + 1;
        for (std::int64_t from = lowest; from <= highest; from += span) {
            const std::int64_t to = std::min(highest, from + span - 1);
            first_bad_rows[table].push_back(
                std::async(std::launch::async, [&db, &check, from, to]() -> std::optional<std::int64_t> {
                    Connection scanner(db.path(), Connection::Access::read_only, db.wait(), db.label());
                    // A scan reads each page once: a small cache keeps the
                    // memory of a run the same whatever the file's size.
                    scanner.exec("PRAGMA cache_size = -64");
                    // Each row goes through the table's own reader, so that
                    // the check and the reading can never disagree.
                    auto rows = scanner.prepare(std::string("SELECT ") + check.columns + " FROM " + check.table +
                                                " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid");
                    rows.bind(1, from).bind(2, to);
                    while (rows.step()) {
                        try {
                            check.read(scanner, rows);
                        } catch (const DataError&) {
                            return rows.whole(0);
                        }
                    }
                    return std::nullopt;
                }));
            if (to == highest) break;
        }
    }
    // Every scan ends before a message is given: none outlives the call.
    std::vector<std::optional<std::int64_t>> first_bad_of_table(checks.size());
    for (std::size_t table = 0; table < checks.size(); ++table) {
        for (auto& range : first_bad_rows[table]) {
            const auto first_bad = range.get();
            if (first_bad && !first_bad_of_table[table]) first_bad_of_table[table] = first_bad;
        }
    }
    Transaction view(db, false);
    for (std::size_t table = 0; table < checks.size(); ++table) {
        const auto& check = checks[table];
        const std::optional<std::int64_t> first_bad = first_bad_of_table[table];
        if (!first_bad) continue;
        const std::int64_t rowid = *first_bad;
        auto row = db.prepare(std::string("SELECT ") + check.columns + " FROM " + check.table + " WHERE rowid = ?1");
        row.bind(1, rowid);
        if (row.step()) check.read(db, row);  // throws the message that names the column
        throw DataError(db.label() + ": table " + check.table + ", row " + std::to_string(rowid) +
                        ": cannot fill a record");
    }
}

namespace {

// Rows added in the one transaction that fills the file, through prepared
// inserts.
class SqliteWriter : public RowWriter {
public:
    explicit SqliteWriter(Connection& db)
        : db_(db),
          transaction_(db),
          concept_(db.prepare("INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES (?1, ?2, ?3)")),
          setting_(db.prepare("INSERT OR REPLACE INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES (?1, ?2, ?3)")),
          payment_(db.prepare("INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES (?1, ?2, ?3, ?4, ?5)")),
          loan_(db.prepare("INSERT INTO MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, "
                           "PER_GR_K, CALENDAR, Cuota) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")) {
        // A file of an earlier version gets the tables of this one in the
        // transaction that writes into it.
        upgrade(db_);
    }

    void add(const Concept& cmp) override {
        concept_.bind(1, cmp.code).bind(2, cmp.installment_concept).bind(3, cmp.interest_concept).run();
    }
    // Replaces a setting stored before.
    void add(const Setting& setting) override {
        setting_.bind(1, setting.concept_code).bind(2, setting.key).bind(3, setting.value).run();
    }
    void add(const Payment& payment) override {
        payment_.bind(1, payment.key_a)
            .bind(2, payment.key_b)
            .bind(3, format_date(payment.date))
            .bind(4, payment.amount)
            .bind(5, payment.mark)
            .run();
    }
    void add(const Loan& loan) override {
        loan_.bind(1, loan.key_a)
            .bind(2, loan.key_b)
            .bind(3, loan.concept_code)
            .bind(4, format_date(loan.date))
            .bind(5, loan.amount)
            .bind(6, loan.term)
            .bind(7, loan.period)
            .bind(8, loan.rate)
            .bind(9, loan.interest_period)
            .bind(10, loan.grace)
            .bind(11, loan.calendar)
            .bind(12, loan.installment)
            .run();
    }
    void add(const HistoryPart& part) override {
        if (!history_) history_.emplace(db_);
        history_->add(part);
    }
    // The table is there: the writer brought the file up to this version.
    void add(const TermsVersion& version) override { insert_terms_version(db_, version); }
    void add(const PayRunRecord& run) override { add_pay_run_row(db_, run); }
    void add(std::chrono::year_month_day pay_date, const PayLine& line) override {
        if (!pay_lines_) pay_lines_.emplace(db_);
        pay_lines_->add(pay_date, line);
    }
    void add(const Settlement& settlement) override { add_settlement_row(db_, settlement); }
    // Each insert is seen by the connection's reads at once.
    void flush() override {}
    void commit() override { transaction_.commit(); }

private:
    Connection& db_;
    Transaction transaction_;
    Statement concept_;
    Statement setting_;
    Statement payment_;
    Statement loan_;
    std::optional<HistoryWriter> history_;
    std::optional<PayLineInserter> pay_lines_;
};

class SqliteDatabase : public Database {
public:
    SqliteDatabase(std::unique_ptr<Connection> owned, Connection& db)
        : owned_(std::move(owned)), db_(db), label_(db.label()) {}

    const std::string& label() const override { return label_; }
    const char* noun() const override { return "file"; }
    bool holds_any_bytes_as_text() const override { return true; }

    std::string missing_schema() override { return store::missing_schema(db_); }

    bool holds_no_kuvra_table() override {
        auto tables = db_.prepare(
            "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND lower(name) IN ('cmp', 'settings', 'lib', "
            "'msp')");
        tables.step();
        return tables.whole(0) == 0;
    }

    bool holds_kuvra_rows() override {
        auto rows = db_.prepare(
            "SELECT EXISTS (SELECT 1 FROM CMP) OR EXISTS (SELECT 1 FROM SETTINGS) OR EXISTS (SELECT 1 FROM LIB) OR "
            "EXISTS (SELECT 1 FROM MSP)");
        rows.step();
        return rows.whole(0) != 0;
    }

    void validate() override { store::validate(db_); }

    bool begin_view() override {
        if (sqlite3_get_autocommit(db_.handle()) == 0) return false;
        view_.emplace(db_, false);
        return true;
    }
    void end_view() override { view_.reset(); }

    std::optional<Loan> find_loan(std::string_view key_a, std::string_view key_b) override {
        auto row = db_.prepare(std::string("SELECT ") + loan_columns + " FROM MSP WHERE KEY_A = ?1 AND KEY_B = ?2");
        row.bind(1, key_a).bind(2, key_b);
        if (!row.step()) return std::nullopt;
        return read_loan(db_, row);
    }

    std::vector<Loan> loans_of(std::string_view key_a) override {
        auto row = db_.prepare(std::string("SELECT ") + loan_columns + " FROM MSP WHERE KEY_A = ?1 ORDER BY KEY_B");
        row.bind(1, key_a);
        std::vector<Loan> loans;
        while (row.step()) loans.push_back(read_loan(db_, row));
        return loans;
    }

    std::vector<Payment> payments_of(const Loan& loan) override {
        // The keys with trailing spaces aside; the range on KEY_A (the key
        // with at most a field's worth of spaces after it) finds them
        // through the index, which rtrim() alone would not.
        auto row = db_.prepare(std::string("SELECT ") + payment_columns +
                               " FROM LIB WHERE KEY_A >= ?1 AND KEY_A <= ?3 AND rtrim(KEY_A, ' ') = ?1 AND "
                               "rtrim(KEY_B, ' ') = ?2 ORDER BY DATE, rowid");
        const std::string_view key_a = runtime::trim_trailing_spaces(loan.key_a);
        const std::string spaced = std::string(key_a) + std::string(KUVRA_LIB_KEY_A_SIZE, ' ');
        row.bind(1, key_a).bind(2, runtime::trim_trailing_spaces(loan.key_b)).bind(3, spaced);
        std::vector<Payment> payments;
        while (row.step()) payments.push_back(read_payment(db_, row));
        return payments;
    }

    std::optional<Concept> find_concept(std::string_view code) override {
        auto row = db_.prepare("SELECT rowid, CODE, CPTO_K, CPTO_I FROM CMP WHERE CODE = ?1");
        row.bind(1, code);
        if (!row.step()) return std::nullopt;
        return read_concept(db_, row);
    }

    std::vector<Concept> all_concepts() override {
        auto row = db_.prepare("SELECT rowid, CODE, CPTO_K, CPTO_I FROM CMP ORDER BY CODE");
        std::vector<Concept> concepts;
        while (row.step()) concepts.push_back(read_concept(db_, row));
        return concepts;
    }

    std::optional<std::string> find_setting(std::string_view concept_code, std::string_view key) override {
        auto row = db_.prepare("SELECT rowid, CONCEPT, KEY, VALUE FROM SETTINGS WHERE CONCEPT = ?1 AND KEY = ?2");
        row.bind(1, concept_code).bind(2, key);
        if (!row.step()) return std::nullopt;
        return read_setting(db_, row).value;
    }

    std::vector<Setting> all_settings() override {
        auto row = db_.prepare("SELECT rowid, CONCEPT, KEY, VALUE FROM SETTINGS ORDER BY CONCEPT, KEY");
        std::vector<Setting> settings;
        while (row.step()) settings.push_back(read_setting(db_, row));
        return settings;
    }

    void each_loan(const std::function<void(const Loan&)>& visit) override {
        auto row = db_.prepare(std::string("SELECT ") + loan_columns + " FROM MSP ORDER BY KEY_A, KEY_B");
        while (row.step()) visit(read_loan(db_, row));
    }

    void each_payment(const std::function<void(const Payment&)>& visit) override {
        auto row = db_.prepare(std::string("SELECT ") + payment_columns + " FROM LIB ORDER BY rowid");
        while (row.step()) visit(read_payment(db_, row));
    }

    std::vector<LoanChange> changes_of(std::string_view key_a, std::string_view key_b) override {
        return changes_of_loan(history_parts_spanning(db_, key_a, key_b), key_a, key_b, label_);
    }

    void each_history_part(const std::function<void(const HistoryPart&)>& visit) override {
        store::each_history_part(db_, visit);
    }

    std::vector<TermsVersion> terms_versions(std::string_view key_a, std::string_view key_b) override {
        return store::terms_versions(db_, key_a, key_b);
    }

    void each_terms_version(const std::function<void(const TermsVersion&)>& visit) override {
        store::each_terms_version(db_, visit);
    }

    void save_terms_versions(std::vector<TermsVersion>& versions) override {
        Transaction transaction(db_);
        upgrade(db_);
        for (TermsVersion& version : versions) save_terms_version(db_, *this, version);
        transaction.commit();
    }

    std::unique_ptr<RowWriter> begin_writing() override { return std::make_unique<SqliteWriter>(db_); }

    std::optional<PayRunRecord> latest_pay_run() override { return store::latest_pay_run(db_); }
    std::vector<PayRunRecord> pay_runs() override { return store::pay_runs(db_); }
    void each_pay_line(std::chrono::year_month_day pay_date,
                       const std::function<void(const PayLine&)>& visit) override {
        store::each_pay_line(db_, pay_date, visit);
    }
    std::vector<DatedPayLine> pay_lines_of(std::string_view key_a, std::string_view key_b) override {
        return store::pay_lines_of(db_, key_a, key_b);
    }
    void each_settlement(const std::function<void(const Settlement&)>& visit) override {
        store::each_settlement(db_, visit);
    }
    std::vector<Settlement> settlements_of(std::string_view key_a) override {
        return store::settlements_of(db_, key_a);
    }
    // On a connection of its own, opened to write: this one only reads.
    void record_pay_run(const PayRunRecord& run, const PayLineSource& lines,
                        std::optional<std::chrono::year_month_day> latest, bool replace) override {
        Connection writer(db_.path(), Connection::Access::read_write, db_.wait());
        store::record_pay_run(writer, run, lines, latest, replace);
    }
    void record_settlements(const std::vector<Settlement>& settlements) override {
        Connection writer(db_.path(), Connection::Access::read_write, db_.wait());
        store::record_settlements(writer, settlements);
    }

    // The history too: it tells of the loans deleted.
    void clear() override {
        db_.exec("DELETE FROM MSP; DELETE FROM LIB; DELETE FROM SETTINGS; DELETE FROM CMP");
        if (has_history_table(db_)) db_.exec("DELETE FROM KUVRA_HISTORY");
        if (has_terms_table(db_)) db_.exec("DELETE FROM KUVRA_TERMS");
        // The ledger tells of the loans deleted as well; the writer made
        // its tables.
        db_.exec("DELETE FROM KUVRA_PAYLINES; DELETE FROM KUVRA_PAYRUNS; DELETE FROM KUVRA_SETTLEMENTS");
    }

private:
    std::unique_ptr<Connection> owned_;
    Connection& db_;
    std::string label_;
    std::optional<Transaction> view_;
};

}  // namespace

std::unique_ptr<Database> open_database(const fs::path& file, std::chrono::milliseconds wait) {
    auto connection = open_existing(file, Connection::Access::inspect, wait);
    Connection& db = *connection;
    return std::make_unique<SqliteDatabase>(std::move(connection), db);
}

void create_file(const fs::path& target, const std::function<void(Database&)>& fill) {
    const fs::path absolute = place_to_write("FILE", target.string(), PlaceKind::file, "a database file");

    const UnfinishedFile temporary(absolute);
    {
        // Messages name the target: the temporary file is removed whatever
        // happens, and is nobody's business.
        Connection db(temporary.path(), Connection::Access::read_write, host::default_wait, absolute);
        create_schema(db);
        if (fill) {
            SqliteDatabase database(nullptr, db);
            fill(database);
        }
        use_wal(db);
    }  // the last connection closing folds the log into the file and removes it
    if (const int written = ::open(temporary.path().c_str(), O_RDONLY | O_CLOEXEC); written >= 0) {
        ::fsync(written);
        ::close(written);
    }
    if (::link(temporary.path().c_str(), absolute.c_str()) != 0) {
        const int link_error = errno;
        if (link_error == EEXIST) throw DataError(absolute.string() + ": the file exists already");
        throw DataError(absolute.string() + ": cannot create the file: " + std::strerror(link_error));
    }
}


}  // namespace kuvra::host::store
