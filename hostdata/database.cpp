#include "hostdata/database.h"

namespace kuvra::hostdata {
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

}  // namespace

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string_view column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return "";  // NULL reads as an empty text, never as a null pointer
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

std::unique_ptr<Database> Database::open(const char* path, std::string& error) {
    auto database = std::make_unique<Database>();
    sqlite3* connection = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int opened = sqlite3_open_v2(path, &connection, flags, nullptr);
    database->connection_.reset(connection);
    if (opened != SQLITE_OK) {
        error = std::string("cannot open database \"") + path + "\": " +
                (connection ? sqlite3_errmsg(connection) : sqlite3_errstr(opened));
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
            error = std::string("database \"") + path + "\" cannot serve the calculation: " + reason;
            return nullptr;
        }
    }
    return database;
}

bool Database::begin_read() {
    const bool begun = sqlite3_step(begin_.get()) == SQLITE_DONE;
    sqlite3_reset(begin_.get());
    if (!begun) return false;
    // Take the read lock now, not at the first read: the transaction then
    // reads one state of the data from its start, and a lock held by another
    // process is waited for once, here, instead of by every statement.
    const int read = sqlite3_step(snapshot_.get());
    sqlite3_reset(snapshot_.get());
    if (read == SQLITE_ROW || read == SQLITE_DONE) return true;
    end_read();
    return false;
}

void Database::end_read() {
    for (sqlite3_stmt* statement :
         {concept_by_code_.get(), setting_.get(), payments_from_key_.get()}) {
        sqlite3_reset(statement);
    }
    if (sqlite3_get_autocommit(connection_.get()) == 0) {
        sqlite3_step(commit_.get());
        sqlite3_reset(commit_.get());
    }
}

}  // namespace kuvra::hostdata
