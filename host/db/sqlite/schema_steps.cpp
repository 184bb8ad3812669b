#include "db/sqlite/schema_steps.hpp"

#include <string>

#include "base/errors.hpp"
#include "history_table_text.hpp"
#include "schema_text.hpp"

namespace kuvra::host::store {

namespace {

bool has_table(Connection& db, const char* table) {
    auto found = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    found.bind(1, std::string_view(table));
    return found.step();
}

bool has_column(Connection& db, const char* table, const char* column) {
    auto found = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    found.bind(1, std::string_view(table)).bind(2, std::string_view(column));
    return found.step();
}

// The history of changes: a part a range of loans a run changed.
bool add_history(Connection& db) {
    if (has_table(db, "KUVRA_HISTORY")) return false;
    db.exec(history_table_sql);
    return true;
}

// The record of runs, one row a run. Made by the first run of a file
// before the history was kept with neither STATE (each run it recorded
// was done) nor TOTAL_LOANS (each did all of its loans but a cancelled
// one, whose count is unknown): both are added, nullable or with the
// state those runs had, so that the rows read as before.
bool add_record_of_runs(Connection& db) {
    if (!has_table(db, "KUVRA_RUNS")) {
        db.exec(
            "CREATE TABLE KUVRA_RUNS (ID INTEGER PRIMARY KEY, STARTED TEXT NOT NULL, ENDED TEXT NOT NULL, "
            "SECONDS REAL NOT NULL, LOANS INTEGER NOT NULL, HOST TEXT NOT NULL, PID INTEGER NOT NULL, "
            "THREADS INTEGER NOT NULL, STATE TEXT NOT NULL DEFAULT 'done', TOTAL_LOANS INTEGER) STRICT");
        return true;
    }
    bool added = false;
    if (!has_column(db, "KUVRA_RUNS", "STATE")) {
        db.exec("ALTER TABLE KUVRA_RUNS ADD COLUMN STATE TEXT NOT NULL DEFAULT 'done'");
        added = true;
    }
    if (!has_column(db, "KUVRA_RUNS", "TOTAL_LOANS")) {
        db.exec("ALTER TABLE KUVRA_RUNS ADD COLUMN TOTAL_LOANS INTEGER");
        added = true;
    }
    return added;
}

// The versions of the loans' terms, change by change.
bool add_loan_terms(Connection& db) {
    if (has_table(db, "KUVRA_TERMS")) return false;
    db.exec(
        "CREATE TABLE KUVRA_TERMS (KEY_A TEXT NOT NULL, KEY_B TEXT NOT NULL, VERSION INTEGER NOT NULL, "
        "AT TEXT NOT NULL, KIND TEXT NOT NULL, ON_DATE TEXT NOT NULL, VALUE TEXT NOT NULL, KEEP TEXT NOT NULL, "
        "UNDOES INTEGER, TERMS_BEFORE TEXT NOT NULL, TERMS_AFTER TEXT NOT NULL, MARKS TEXT NOT NULL, "
        "PRIMARY KEY (KEY_A, KEY_B, VERSION)) STRICT");
    return true;
}

// The ledger of pay runs (db/pay_ledger.hpp): the pay runs, their lines
// and the settlements.
bool add_pay_ledger(Connection& db) {
    if (has_table(db, "KUVRA_PAYRUNS")) return false;
    db.exec(
        "CREATE TABLE KUVRA_PAYRUNS (PAY_DATE TEXT PRIMARY KEY, SINCE TEXT NOT NULL, INPUTS TEXT NOT NULL, "
        "TOKEN TEXT NOT NULL, EMPLOYEES INTEGER NOT NULL, LOANS INTEGER NOT NULL, DUE REAL NOT NULL, "
        "TAKEN REAL NOT NULL, SHORTFALL REAL NOT NULL) STRICT; "
        "CREATE TABLE KUVRA_PAYLINES (PAY_DATE TEXT NOT NULL REFERENCES KUVRA_PAYRUNS (PAY_DATE), "
        "KEY_A TEXT NOT NULL, KEY_B TEXT NOT NULL, ARREARS REAL NOT NULL, FALLING_DUE REAL NOT NULL, "
        "DUE REAL NOT NULL, TAKEN REAL NOT NULL, SHORTFALL REAL NOT NULL, REASON TEXT NOT NULL, "
        "PRIMARY KEY (PAY_DATE, KEY_A, KEY_B)) STRICT, WITHOUT ROWID; "
        "CREATE TABLE KUVRA_SETTLEMENTS (KEY_A TEXT NOT NULL, KEY_B TEXT NOT NULL, SETTLED TEXT NOT NULL, "
        "FINAL_PAY REAL NOT NULL, PAYOFF REAL NOT NULL, TAKEN REAL NOT NULL, RESIDUAL REAL NOT NULL, "
        "PRIMARY KEY (KEY_A, KEY_B)) STRICT");
    return true;
}

struct Step {
    int version;
    const char* added;  // what init says it added
    bool (*apply)(Connection&);  // true when it changed a table
};

// In order. The four kuvra tables are no step: a file without them is no
// kuvra database, and an empty one gets them from create_tables.
constexpr Step steps[] = {
    {history_of_changes, "the history of changes", add_history},
    {record_of_runs, "the record of runs", add_record_of_runs},
    {loan_terms, "the versions of the loans' terms", add_loan_terms},
    {pay_ledger, "the ledger of pay runs", add_pay_ledger},
};

void record(Connection& db, int version) {
    db.exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
}

}  // namespace

int recorded_version(Connection& db) {
    auto pragma = db.prepare("PRAGMA user_version");
    const int version = pragma.step() ? static_cast<int>(pragma.whole(0)) : 0;
    if (version > file_version) throw DataError(newer_version_text(db.label(), version, file_version));
    return version;
}

void create_tables(Connection& db) {
    db.exec(schema_sql);
    for (const Step& step : steps) step.apply(db);
    record(db, file_version);
}

SchemaUpgrade upgrade(Connection& db, int version) {
    SchemaUpgrade upgrade;
    upgrade.from = recorded_version(db);
    upgrade.to = upgrade.from;
    if (upgrade.from >= version) return upgrade;
    upgrade.added = take_steps(steps, upgrade.from, version, [&](const Step& step) { return step.apply(db); });
    record(db, version);
    upgrade.to = version;
    return upgrade;
}

SchemaUpgrade upgrade_file(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    // A file of this version is only read: one that may not be written
    // is left as it is.
    {
        Connection reader(file, Connection::Access::inspect, wait);
        if (const int version = recorded_version(reader); version >= file_version) return {version, version, {}};
    }
    Connection db(file, Connection::Access::read_write, wait);
    Transaction transaction(db);
    SchemaUpgrade done = upgrade(db);
    transaction.commit();
    return done;
}

}  // namespace kuvra::host::store
