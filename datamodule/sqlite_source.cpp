#include "datamodule/sqlite_source.h"

namespace kuvra::datamodule {
namespace {

// How long a statement waits for another process's lock before it fails.
constexpr int kBusyTimeoutMilliseconds = 10'000;

constexpr const char* kConceptByCode = "SELECT CODE, CPTO_K, CPTO_I FROM CMP WHERE CODE = ?1";
constexpr const char* kSettingByConceptAndKey =
    "SELECT VALUE FROM SETTINGS WHERE CONCEPT = ?1 AND KEY = ?2";
// The scheduled payments in key order from a key on: a keyed file read
// forward, so rows of the loans that follow are returned too.
constexpr const char* kPaymentsFromKey =
    "SELECT KEY_A, KEY_B, DATE, Valor, MARK FROM LIB"
    " WHERE (KEY_A, KEY_B, DATE) >= (?1, ?2, ?3)"
    " ORDER BY KEY_A, KEY_B, DATE, rowid";

Statement prepare(sqlite3* connection, const char* sql, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(connection);
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

// Binds a text parameter; the text must outlive the statement's next step.
void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A column's text with all its bytes (it may hold zero bytes).
std::string_view column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return "";  // NULL reads as an empty text, never as a null pointer
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// Steps a statement that answers one row or none.
Lookup step_lookup(sqlite3_stmt* query) {
    const int stepped = sqlite3_step(query);
    if (stepped == SQLITE_ROW) return Lookup::Found;
    return stepped == SQLITE_DONE ? Lookup::Missing : Lookup::Failed;
}

}  // namespace

std::unique_ptr<SqliteSource> SqliteSource::open(const char* path, Failure& error) {
    auto database = std::make_unique<SqliteSource>();
    sqlite3* connection = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int opened = sqlite3_open_v2(path, &connection, flags, nullptr);
    database->connection_.reset(connection);
    if (opened != SQLITE_OK) {
        error = {KUVRA_ERROR_UNREACHABLE, std::string("cannot open database \"") + path + "\": " +
                                              (connection ? sqlite3_errmsg(connection) : sqlite3_errstr(opened))};
        return nullptr;
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMilliseconds);

    struct Prepared {
        Statement& statement;
        const char* sql;
    };
    const Prepared statements[] = {
        {database->begin_, "BEGIN"},
        {database->commit_, "COMMIT"},
        {database->snapshot_, "SELECT 1 FROM CMP LIMIT 1"},
        {database->concept_by_code_, kConceptByCode},
        {database->setting_, kSettingByConceptAndKey},
        {database->payments_from_key_, kPaymentsFromKey},
    };
    for (const Prepared& prepared : statements) {
        std::string reason;
        prepared.statement = prepare(connection, prepared.sql, reason);
        if (!prepared.statement) {
            error = {KUVRA_ERROR_UNFIT, std::string("database \"") + path + "\" cannot serve the calculation: " + reason};
            return nullptr;
        }
    }
    return database;
}

bool SqliteSource::begin_read(const records::MspRecord&, Span, Failure& error) {
    const bool begun = sqlite3_step(begin_.get()) == SQLITE_DONE;
    sqlite3_reset(begin_.get());
    if (begun) {
        const int read = sqlite3_step(snapshot_.get());
        sqlite3_reset(snapshot_.get());
        if (read == SQLITE_ROW || read == SQLITE_DONE) return true;
    }
    error = failure().said_after("cannot start a read transaction on the database: ");
    end_read();
    return false;
}

void SqliteSource::end_read() {
    for (sqlite3_stmt* statement :
         {concept_by_code_.get(), setting_.get(), payments_from_key_.get()}) {
        sqlite3_reset(statement);
    }
    if (sqlite3_get_autocommit(connection_.get()) == 0) {
        sqlite3_step(commit_.get());
        sqlite3_reset(commit_.get());
    }
}

Lookup SqliteSource::concept_by_code(std::string_view code, records::CmpRecord& record) {
    sqlite3_stmt* query = concept_by_code_.get();
    sqlite3_reset(query);
    bind_text(query, 1, code);
    const Lookup found = step_lookup(query);
    if (found == Lookup::Found) {
        records::CMP::CODE.set(record, column_text(query, 0));
        records::CMP::CPTO_K.set(record, column_text(query, 1));
        records::CMP::CPTO_I.set(record, column_text(query, 2));
    }
    sqlite3_reset(query);
    return found;
}

Lookup SqliteSource::setting(std::string_view concept_code, std::string_view key, std::string& value) {
    sqlite3_stmt* query = setting_.get();
    sqlite3_reset(query);
    bind_text(query, 1, concept_code);
    bind_text(query, 2, key);
    const Lookup found = step_lookup(query);
    if (found == Lookup::Found) value.assign(column_text(query, 0));
    sqlite3_reset(query);
    return found;
}

void SqliteSource::seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) {
    sqlite3_stmt* scan = payments_from_key_.get();
    sqlite3_reset(scan);
    seek_key_a_.assign(key_a);
    seek_key_b_.assign(key_b);
    seek_date_.assign(date);
    bind_text(scan, 1, seek_key_a_);
    bind_text(scan, 2, seek_key_b_);
    bind_text(scan, 3, seek_date_);
    at_end_ = false;
}

Step SqliteSource::next_payment() {
    // Stepping a finished statement would start the query over.
    if (at_end_) return Step::End;
    sqlite3_stmt* scan = payments_from_key_.get();
    const int stepped = sqlite3_step(scan);
    if (stepped == SQLITE_ROW) {
        // The texts stay where SQLite put them until the statement moves.
        row_ = {column_text(scan, 0), column_text(scan, 1), column_text(scan, 2),
                sqlite3_column_double(scan, 3), column_text(scan, 4)};
        return Step::Row;
    }
    if (stepped == SQLITE_DONE) {
        at_end_ = true;
        return Step::End;
    }
    sqlite3_reset(scan);
    return Step::Failed;
}

void SqliteSource::reset_payments() {
    sqlite3_reset(payments_from_key_.get());
    at_end_ = false;
}

Failure SqliteSource::failure() const {
    // A file that opened and prepared every statement fails a read only
    // when the database refuses it: a lock held past the wait, a file that
    // is no database any more, memory short.
    return {KUVRA_ERROR_READ, sqlite3_errmsg(connection_.get())};
}

}  // namespace kuvra::datamodule
