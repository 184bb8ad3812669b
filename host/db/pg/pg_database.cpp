// The kuvra database on a PostgreSQL server, over libpq. Tables are found
// through the connection's search_path, as every unqualified statement
// finds them; rows are read and written with the program's own SQL and
// bound parameters; a scan streams through a cursor, a fill goes through
// COPY.
#include "db/pg/pg_database.hpp"

#include <optional>

#include "db/field_line.hpp"
#include "db/pg/pg_connection.hpp"
#include "db/pg/pg_history.hpp"
#include "db/pg/pg_pay_ledger.hpp"
#include "db/pg/pg_replication.hpp"
#include "db/pg/pg_rows.hpp"
#include "db/pg/pg_terms.hpp"
#include "db/pg/schema_steps.hpp"
#include "runtime/text.h"

namespace kuvra::host {

namespace {

// Rows fetched from a cursor at a time: few round trips, bounded memory.
constexpr int rows_per_fetch = 10000;
// COPY data is sent in pieces of about this size.
constexpr std::size_t copy_piece = 1 << 18;

// COPY's text format, one row a line.
FieldLine copy_line() { return FieldLine('\t', pg::append_copy_text, "\\N"); }

class PgWriter : public RowWriter {
public:
    PgWriter(pg::Connection& connection, bool create_tables) : connection_(connection), transaction_(connection) {
        // With the run tables: a kuvra database made on a server is ready
        // for a shared run.
        if (create_tables) pg::create_tables(connection_);
    }
    ~PgWriter() override {
        // An unfinished COPY is abandoned, so that the rollback can run.
        if (current_ != nullptr) connection_.copy_abandon();
    }

    void add(const Concept& cmp) override { add_line(KuvraTable::CMP, copy_line().row(cmp)); }
    void add(const Setting& setting) override { add_line(KuvraTable::SETTINGS, copy_line().row(setting)); }
    void add(const Payment& payment) override { add_line(KuvraTable::LIB, copy_line().row(payment)); }
    void add(const Loan& loan) override { add_line(KuvraTable::MSP, copy_line().row(loan, true)); }
    void add(const HistoryPart& part) override {
        finish_copy();
        if (!history_table_) {
            pg::upgrade(connection_, pg::history_of_changes);
            history_table_ = true;
        }
        pg::copy_history_part(connection_, part);
    }
    void add(const TermsVersion& version) override {
        finish_copy();
        if (!terms_table_) {
            pg::upgrade(connection_, pg::loan_terms);
            terms_table_ = true;
        }
        pg::insert_terms_version(connection_, version);
    }
    void add(const PayRunRecord& run) override {
        finish_copy();
        ready_ledger();
        pg::add_pay_run_row(connection_, run);
    }
    void add(std::chrono::year_month_day pay_date, const PayLine& line) override {
        ready_ledger();
        switch_to(pg::pay_lines_copy);
        buffer_ += pg::pay_line_copy_row(pay_date, line);
        send_when_full();
    }
    void add(const Settlement& settlement) override {
        finish_copy();
        ready_ledger();
        pg::add_settlement_row(connection_, settlement);
    }
    void flush() override { finish_copy(); }
    void commit() override {
        finish_copy();
        transaction_.commit();
    }

private:
    static const char* copy_sql(KuvraTable table) {
        switch (table) {
            case KuvraTable::CMP: return "COPY CMP (CODE, CPTO_K, CPTO_I) FROM STDIN";
            case KuvraTable::SETTINGS: return "COPY SETTINGS (CONCEPT, KEY, VALUE) FROM STDIN";
            case KuvraTable::LIB: return "COPY LIB (KEY_A, KEY_B, DATE, Valor, MARK) FROM STDIN";
            case KuvraTable::MSP:
                return "COPY MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, "
                       "CALENDAR, Cuota) FROM STDIN";
        }
        return "";
    }
    void add_line(KuvraTable table, FieldLine& line) {
        switch_to(copy_sql(table));
        buffer_ += line.take();
        buffer_ += '\n';
        send_when_full();
    }
    void send_when_full() {
        if (buffer_.size() < copy_piece) return;
        connection_.copy_send(buffer_);
        buffer_.clear();
    }
    // The COPY `sql` under way, ending the one before.
    void switch_to(const char* sql) {
        if (current_ == sql) return;
        finish_copy();
        connection_.copy_begin(sql);
        current_ = sql;
    }
    // A database of an earlier version gets the ledger's tables in the
    // transaction that writes into it.
    void ready_ledger() {
        if (ledger_table_) return;
        finish_copy();
        pg::upgrade(connection_, pg::pay_ledger);
        ledger_table_ = true;
    }
    void finish_copy() {
        if (current_ == nullptr) return;
        connection_.copy_send(buffer_);
        buffer_.clear();
        current_ = nullptr;
        connection_.copy_end();
    }

    pg::Connection& connection_;
    pg::Transaction transaction_;
    const char* current_ = nullptr;  // the COPY under way
    std::string buffer_;
    bool history_table_ = false;
    bool terms_table_ = false;
    bool ledger_table_ = false;
};

class PgDatabase : public Database {
public:
    // A database whose tables a later kuvra made is refused before
    // anything is read.
    PgDatabase(const std::string& uri, std::chrono::milliseconds wait) : db_(uri, wait) { pg::recorded_version(db_); }

    const std::string& label() const override { return db_.label(); }
    const char* noun() const override { return "database"; }
    bool holds_any_bytes_as_text() const override { return false; }

    std::string missing_schema() override {
        return host::missing_schema([&](const char* table) {
            // The table as an unqualified name finds it: through the
            // search_path. Its name folds to lower case.
            auto columns = db_.query(
                "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(lower($1)) AND attnum > 0 AND NOT "
                "attisdropped",
                pg::Params().add(std::string_view(table)));
            std::vector<std::string> names;
            for (int row = 0; row < columns.rows(); ++row) names.emplace_back(columns.text(row, 0));
            return names;
        });
    }

    bool holds_no_kuvra_table() override {
        auto found = db_.query(
            "SELECT to_regclass('cmp') IS NULL AND to_regclass('settings') IS NULL AND to_regclass('lib') IS NULL "
            "AND to_regclass('msp') IS NULL");
        return found.text(0, 0) == "t";
    }

    bool holds_kuvra_rows() override {
        auto found = db_.query(
            "SELECT EXISTS (SELECT 1 FROM CMP) OR EXISTS (SELECT 1 FROM SETTINGS) OR EXISTS (SELECT 1 FROM LIB) OR "
            "EXISTS (SELECT 1 FROM MSP)");
        return found.text(0, 0) == "t";
    }

    void validate() override {
        View view(*this);
        pg::check_tables(db_, true);
    }

    bool begin_view() override {
        if (!db_.idle()) return false;
        db_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot read the database");
        return true;
    }
    void end_view() override {
        // A view only reads: a commit that fails loses nothing.
        try {
            db_.exec("COMMIT", "cannot read the database");
        } catch (const DataError&) {
        }
    }

    std::optional<Loan> find_loan(std::string_view key_a, std::string_view key_b) override {
        const std::string sql = std::string("SELECT ") + pg::loan_columns + " FROM MSP WHERE KEY_A = $1 AND KEY_B = $2";
        auto row = db_.query(sql.c_str(), pg::Params().add(key_a).add(key_b));
        if (row.rows() == 0) return std::nullopt;
        return pg::read_loan(label(), row, 0);
    }

    std::vector<Loan> loans_of(std::string_view key_a) override {
        const std::string sql =
            std::string("SELECT ") + pg::loan_columns + " FROM MSP WHERE KEY_A = $1 ORDER BY KEY_B COLLATE \"C\"";
        auto rows = db_.query(sql.c_str(), pg::Params().add(key_a));
        std::vector<Loan> loans;
        for (int row = 0; row < rows.rows(); ++row) loans.push_back(pg::read_loan(label(), rows, row));
        return loans;
    }

    std::vector<Payment> payments_of(const Loan& loan) override {
        // Stored keys end in no space (the table's check), so the loan's
        // keys without theirs find them through the index.
        auto rows = db_.query(
            "SELECT SEQ, KEY_A, KEY_B, DATE, Valor, MARK FROM LIB WHERE KEY_A = $1 AND KEY_B = $2 ORDER BY DATE, SEQ",
            pg::Params()
                .add(runtime::trim_trailing_spaces(loan.key_a))
                .add(runtime::trim_trailing_spaces(loan.key_b)));
        std::vector<Payment> payments;
        for (int row = 0; row < rows.rows(); ++row) payments.push_back(pg::read_payment(label(), rows, row));
        return payments;
    }

    std::optional<Concept> find_concept(std::string_view code) override {
        auto row = db_.query("SELECT CODE, CPTO_K, CPTO_I FROM CMP WHERE CODE = $1", pg::Params().add(code));
        if (row.rows() == 0) return std::nullopt;
        return pg::read_concept(label(), row, 0);
    }

    std::vector<Concept> all_concepts() override {
        std::vector<Concept> concepts;
        stream("SELECT CODE, CPTO_K, CPTO_I FROM CMP ORDER BY CODE COLLATE \"C\"",
               [&](const pg::Result& rows, int row) { concepts.push_back(pg::read_concept(label(), rows, row)); });
        return concepts;
    }

    std::optional<std::string> find_setting(std::string_view concept_code, std::string_view key) override {
        auto row = db_.query("SELECT CONCEPT, KEY, VALUE FROM SETTINGS WHERE CONCEPT = $1 AND KEY = $2",
                             pg::Params().add(concept_code).add(key));
        if (row.rows() == 0) return std::nullopt;
        return pg::read_setting(label(), row, 0).value;
    }

    std::vector<Setting> all_settings() override {
        std::vector<Setting> settings;
        stream("SELECT CONCEPT, KEY, VALUE FROM SETTINGS ORDER BY CONCEPT COLLATE \"C\", KEY COLLATE \"C\"",
               [&](const pg::Result& rows, int row) { settings.push_back(pg::read_setting(label(), rows, row)); });
        return settings;
    }

    void each_loan(const std::function<void(const Loan&)>& visit) override {
        const std::string sql =
            std::string("SELECT ") + pg::loan_columns + " FROM MSP ORDER BY KEY_A COLLATE \"C\", KEY_B COLLATE \"C\"";
        stream(sql.c_str(), [&](const pg::Result& rows, int row) { visit(pg::read_loan(label(), rows, row)); });
    }

    void each_payment(const std::function<void(const Payment&)>& visit) override {
        stream("SELECT SEQ, KEY_A, KEY_B, DATE, Valor, MARK FROM LIB ORDER BY SEQ",
               [&](const pg::Result& rows, int row) { visit(pg::read_payment(label(), rows, row)); });
    }

    std::vector<LoanChange> changes_of(std::string_view key_a, std::string_view key_b) override {
        return changes_of_loan(pg::history_parts_spanning(db_, key_a, key_b), key_a, key_b, label());
    }

    void each_history_part(const std::function<void(const HistoryPart&)>& visit) override {
        pg::each_history_part(db_, visit);
    }

    std::vector<TermsVersion> terms_versions(std::string_view key_a, std::string_view key_b) override {
        return pg::terms_versions(db_, key_a, key_b);
    }

    void each_terms_version(const std::function<void(const TermsVersion&)>& visit) override {
        pg::each_terms_version(db_, visit);
    }

    void save_terms_versions(std::vector<TermsVersion>& versions) override { pg::save_terms_versions(db_, versions); }

    std::unique_ptr<RowWriter> begin_writing() override {
        const bool create_tables = holds_no_kuvra_table();
        return std::make_unique<PgWriter>(db_, create_tables);
    }

    void clear() override {
        db_.exec("DELETE FROM MSP; DELETE FROM LIB; DELETE FROM SETTINGS; DELETE FROM CMP",
                 "cannot delete the rows of the database");
        // The history too: it tells of the loans deleted.
        if (pg::has_history_table(db_)) db_.exec("DELETE FROM KUVRA_HISTORY", "cannot delete the rows of the database");
        if (pg::has_terms_table(db_)) db_.exec("DELETE FROM KUVRA_TERMS", "cannot delete the rows of the database");
        // The ledger tells of the loans deleted as well.
        if (pg::has_pay_ledger(db_)) {
            db_.exec("DELETE FROM KUVRA_PAYLINES; DELETE FROM KUVRA_PAYRUNS; DELETE FROM KUVRA_SETTLEMENTS",
                     "cannot delete the rows of the database");
        }
    }

    void require_writable(std::string_view command) override { pg::require_primary(db_, command); }

    std::optional<PayRunRecord> latest_pay_run() override { return pg::latest_pay_run(db_); }
    std::vector<PayRunRecord> pay_runs() override { return pg::pay_runs(db_); }
    void each_pay_line(std::chrono::year_month_day pay_date,
                       const std::function<void(const PayLine&)>& visit) override {
        pg::each_pay_line(db_, pay_date, visit);
    }
    std::vector<DatedPayLine> pay_lines_of(std::string_view key_a, std::string_view key_b) override {
        return pg::pay_lines_of(db_, key_a, key_b);
    }
    void each_settlement(const std::function<void(const Settlement&)>& visit) override {
        pg::each_settlement(db_, visit);
    }
    std::vector<Settlement> settlements_of(std::string_view key_a) override {
        return pg::settlements_of(db_, key_a);
    }
    void take_pay_run_turn(std::chrono::milliseconds wait) override { pg::take_pay_run_turn(db_, wait); }
    void record_pay_run(const PayRunRecord& run, const PayLineSource& lines,
                        std::optional<std::chrono::year_month_day> latest, bool replace) override {
        pg::record_pay_run(db_, run, lines, latest, replace);
    }
    void record_settlements(const std::vector<Settlement>& settlements) override {
        pg::record_settlements(db_, settlements);
    }

private:
    // The rows of the program's own `select`, fetched through a cursor in
    // the view (one of its own when none is open).
    void stream(const char* select, const std::function<void(const pg::Result&, int)>& visit) {
        View view(*this);
        db_.exec((std::string("DECLARE kuvra_scan NO SCROLL CURSOR FOR ") + select).c_str(),
                 "cannot read the database");
        const std::string fetch = "FETCH " + std::to_string(rows_per_fetch) + " FROM kuvra_scan";
        for (;;) {
            auto rows = db_.query(fetch.c_str());
            for (int row = 0; row < rows.rows(); ++row) visit(rows, row);
            if (rows.rows() < rows_per_fetch) break;
        }
        db_.exec("CLOSE kuvra_scan", "cannot read the database");
    }

    pg::Connection db_;
};

}  // namespace

std::unique_ptr<Database> connect_pg_database(const std::string& uri, std::chrono::milliseconds wait) {
    return std::make_unique<PgDatabase>(uri, wait);
}

}  // namespace kuvra::host
