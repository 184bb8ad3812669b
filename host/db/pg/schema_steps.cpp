#include "db/pg/schema_steps.hpp"

#include <stdexcept>
#include <string_view>

#include "base/errors.hpp"
#include "pg_history_table_text.hpp"
#include "pg_run_tables_text.hpp"
#include "pg_schema_text.hpp"

namespace kuvra::host::pg {

namespace {

bool has_table(Connection& db, const char* table) {
    return is_true(db.query("SELECT to_regclass($1) IS NOT NULL", Params().add(std::string_view(table))), 0, 0);
}

// Tables made before the schema kept NaN out of its number columns get the
// checks that do, where the role owns the table; for any other role they
// stay as they are, and the row readers keep NaN out. The rows must have
// been checked first (check_tables), or the server refuses the checks.
bool add_nan_checks(Connection& db) {
    struct NumberColumn {
        const char* table;
        const char* column;
        const char* add;
    };
    static constexpr NumberColumn columns[] = {
        {"lib", "valor", "ALTER TABLE LIB ADD CHECK (Valor <> 'NaN')"},
        {"msp", "valor", "ALTER TABLE MSP ADD CHECK (Valor <> 'NaN')"},
        {"msp", "i", "ALTER TABLE MSP ADD CHECK (I <> 'NaN')"},
        {"msp", "cuota", "ALTER TABLE MSP ADD CHECK (Cuota <> 'NaN')"},
    };
    bool added = false;
    for (const auto& number : columns) {
        // A check of that column alone that compares it with NaN, whatever
        // its name.
        auto found = db.query(
            "SELECT EXISTS (SELECT 1 FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND "
            "c.conkey = ARRAY[a.attnum] WHERE c.conrelid = to_regclass($1) AND c.contype = 'c' AND a.attname = $2 "
            "AND pg_get_constraintdef(c.oid) LIKE '%''NaN''%') OR NOT EXISTS (SELECT 1 FROM pg_class WHERE oid = "
            "to_regclass($1) AND pg_has_role(relowner, 'USAGE'))",
            Params().add(std::string_view(number.table)).add(std::string_view(number.column)));
        if (found.text(0, 0) == "t") continue;
        db.exec(number.add, "cannot add the checks that keep NaN out");
        added = true;
    }
    return added;
}

// The tables of a run shared by several processes.
bool add_run_tables(Connection& db) {
    if (has_table(db, "kuvra_run")) return false;
    db.exec(pg_run_tables_sql, "cannot create the run tables");
    return true;
}

bool add_history(Connection& db) {
    if (has_table(db, "kuvra_history")) return false;
    db.exec(pg_history_table_sql,
            "cannot add the table of the history of changes, KUVRA_HISTORY (kuvra init by the owner of the kuvra "
            "tables adds it)");
    return true;
}

// Run tables made before a run could be cancelled allow only 'running'
// and 'done' in the check of KUVRA_RUN.STATE.
bool allow_cancelled_runs(Connection& db) {
    const Result old = db.query(
        "SELECT count(*) FROM pg_constraint WHERE conrelid = 'kuvra_run'::regclass AND contype = 'c' "
        "AND pg_get_constraintdef(oid) LIKE '%state%' AND pg_get_constraintdef(oid) NOT LIKE '%cancelled%'");
    if (whole(old, 0, 0) == 0) return false;
    db.exec(
        "DO $$ DECLARE old_check text; BEGIN "
        "SELECT conname INTO old_check FROM pg_constraint WHERE conrelid = 'kuvra_run'::regclass AND contype = 'c' "
        "AND pg_get_constraintdef(oid) LIKE '%state%' AND pg_get_constraintdef(oid) NOT LIKE '%cancelled%'; "
        "EXECUTE format('ALTER TABLE kuvra_run DROP CONSTRAINT %I', old_check); "
        "ALTER TABLE kuvra_run ADD CONSTRAINT kuvra_run_state_check CHECK (STATE IN ('running', 'done', 'cancelled')); "
        "END $$",
        "cannot let a run be cancelled (KUVRA_RUN was made before; kuvra init by the owner of the run tables "
        "changes it)");
    return true;
}

// Run tables made before a process's lease was kept: its readers take the
// default lease of 30 s for a row without one (db/pg/shared_run_tables.cpp).
bool keep_process_leases(Connection& db) {
    const Result kept = db.query(
        "SELECT count(*) FROM pg_attribute WHERE attrelid = 'kuvra_process'::regclass AND attname = 'lease_seconds' "
        "AND NOT attisdropped");
    if (whole(kept, 0, 0) > 0) return false;
    db.exec("ALTER TABLE KUVRA_PROCESS ADD COLUMN LEASE_SECONDS double precision NOT NULL DEFAULT 30",
            "cannot keep the lease of each process (KUVRA_PROCESS was made before; kuvra init by the owner of the run "
            "tables adds it)");
    return true;
}

// The function that reads what one call outside a view reads, the last
// statement of the library's schema: the one text both the tables' start
// and this step create it from.
// (Found when the step runs rather than at compile time: a compiler
// checking for undefined behaviour cannot evaluate the search over the
// embedded text as a constant.)
std::string_view call_reads_sql() {
    const std::string_view schema{pg_schema_sql};
    const std::size_t at = schema.find("CREATE OR REPLACE FUNCTION kuvra_call_reads(");
    if (at == std::string_view::npos) throw std::logic_error("the library's schema creates no kuvra_call_reads");
    return schema.substr(at);
}

// Databases made before the library could read a call through one function
// get it where the role owns the kuvra tables; for any other role the
// library reads them through separate statements, to the same answer.
bool add_call_reads_function(Connection& db) {
    const Result there = db.query(
        "SELECT to_regprocedure('kuvra_call_reads(text, text, text, date)') IS NOT NULL OR NOT EXISTS (SELECT 1 FROM "
        "pg_class WHERE oid = to_regclass('msp') AND pg_has_role(relowner, 'USAGE'))");
    if (is_true(there, 0, 0)) return false;
    db.exec(std::string(call_reads_sql()).c_str(), "cannot create the function kuvra_call_reads");
    return true;
}

// The versions of the loans' terms, change by change.
bool add_loan_terms(Connection& db) {
    if (has_table(db, "kuvra_terms")) return false;
    db.exec(
        "CREATE TABLE KUVRA_TERMS (KEY_A text COLLATE \"C\" NOT NULL, KEY_B text COLLATE \"C\" NOT NULL, "
        "VERSION bigint NOT NULL, AT text NOT NULL, KIND text NOT NULL, ON_DATE text NOT NULL, VALUE text NOT NULL, "
        "KEEP text NOT NULL, UNDOES bigint, TERMS_BEFORE text NOT NULL, TERMS_AFTER text NOT NULL, "
        "MARKS text NOT NULL, PRIMARY KEY (KEY_A, KEY_B, VERSION))",
        "cannot add the table of the versions of the loans' terms, KUVRA_TERMS (kuvra init by the owner of the "
        "kuvra tables adds it)");
    return true;
}

// Every row of the run tables is updated several times a run (a chunk when
// it is claimed, as its lease is kept and when it is saved; a process at
// each beat): with half of each page free, an update finds room beside its
// row and the server adds no index entry for it. Only on the tables the
// role owns, and not where their owner chose a fill factor of their own;
// MSP, which may be a suite's own table, is never changed here.
bool leave_room_for_updates(Connection& db) {
    struct RunTable {
        const char* table;
        const char* alter;
    };
    static constexpr RunTable tables[] = {
        {"kuvra_run", "ALTER TABLE KUVRA_RUN SET (fillfactor = 50)"},
        {"kuvra_chunk", "ALTER TABLE KUVRA_CHUNK SET (fillfactor = 50)"},
        {"kuvra_process", "ALTER TABLE KUVRA_PROCESS SET (fillfactor = 50)"},
    };
    bool changed = false;
    for (const RunTable& run_table : tables) {
        const Result plain = db.query(
            "SELECT pg_has_role(relowner, 'USAGE') AND NOT EXISTS (SELECT 1 FROM unnest(reloptions) o "
            "WHERE o LIKE 'fillfactor=%') FROM pg_class WHERE oid = to_regclass($1)",
            Params().add(std::string_view(run_table.table)), "cannot read the run tables' settings");
        if (plain.rows() != 1 || !is_true(plain, 0, 0)) continue;
        db.exec(run_table.alter, "cannot leave room for updates on the run tables' pages");
        changed = true;
    }
    return changed;
}

// The ledger of pay runs (db/pay_ledger.hpp): the pay runs, their lines
// and the settlements.
bool add_pay_ledger(Connection& db) {
    if (has_table(db, "kuvra_payruns")) return false;
    db.exec(
        "CREATE TABLE KUVRA_PAYRUNS (PAY_DATE date PRIMARY KEY, SINCE date NOT NULL, INPUTS text NOT NULL, "
        "TOKEN text NOT NULL, EMPLOYEES bigint NOT NULL, LOANS bigint NOT NULL, DUE double precision NOT NULL, "
        "TAKEN double precision NOT NULL, SHORTFALL double precision NOT NULL); "
        "CREATE TABLE KUVRA_PAYLINES (PAY_DATE date NOT NULL REFERENCES KUVRA_PAYRUNS (PAY_DATE), "
        "KEY_A text COLLATE \"C\" NOT NULL, KEY_B text COLLATE \"C\" NOT NULL, ARREARS double precision NOT NULL, "
        "FALLING_DUE double precision NOT NULL, DUE double precision NOT NULL, TAKEN double precision NOT NULL, "
        "SHORTFALL double precision NOT NULL, REASON text NOT NULL, PRIMARY KEY (PAY_DATE, KEY_A, KEY_B)); "
        "CREATE TABLE KUVRA_SETTLEMENTS (KEY_A text COLLATE \"C\" NOT NULL, KEY_B text COLLATE \"C\" NOT NULL, "
        "SETTLED date NOT NULL, FINAL_PAY double precision NOT NULL, PAYOFF double precision NOT NULL, "
        "TAKEN double precision NOT NULL, RESIDUAL double precision NOT NULL, PRIMARY KEY (KEY_A, KEY_B))",
        "cannot add the tables of the pay runs (kuvra init by the owner of the kuvra tables adds them)");
    return true;
}

std::string run_tables_lacking(Connection& db) {
    for (const char* table : {"KUVRA_RUN", "KUVRA_CHUNK", "KUVRA_PROCESS"}) {
        if (is_true(db.query("SELECT to_regclass(lower($1)) IS NULL", Params().add(table)), 0, 0)) {
            return std::string("no run tables (no table ") + table + "); kuvra init creates them";
        }
    }
    return {};
}

struct Step {
    int version;
    const char* added;  // what init says it added
    bool (*apply)(Connection&);  // true when it changed a table
    // What a reader misses when the step is not taken; none for a step
    // whose readers read the tables either way.
    std::string (*lacking)(Connection&);
};

// In order. The four kuvra tables are no step: a database without them is
// no kuvra database, and an empty one gets them from create_tables.
constexpr Step steps[] = {
    {nan_checks, "the checks that keep NaN out", add_nan_checks, nullptr},
    {run_tables, "the run tables", add_run_tables, run_tables_lacking},
    {history_of_changes, "the history of changes", add_history, nullptr},
    {cancelled_runs, "the state of a cancelled run", allow_cancelled_runs, nullptr},
    {process_leases, "the lease of each process", keep_process_leases, nullptr},
    {call_reads_function, "the reads of a call in one function", add_call_reads_function, nullptr},
    {loan_terms, "the versions of the loans' terms", add_loan_terms, nullptr},
    {room_for_updates, "room for updates on the run tables' pages", leave_room_for_updates, nullptr},
    {pay_ledger, "the ledger of pay runs", add_pay_ledger, nullptr},
};

bool owns_kuvra_tables(Connection& db) {
    return is_true(db.query("SELECT EXISTS (SELECT 1 FROM pg_class WHERE oid = to_regclass('msp') AND "
                            "pg_has_role(relowner, 'USAGE'))"),
                   0, 0);
}

void record(Connection& db, int version) {
    const std::string what = "cannot record the version of the kuvra tables";
    if (!has_table(db, "kuvra_schema")) {
        // Every role may read it: a version says nothing of the rows.
        db.exec(
            "CREATE TABLE KUVRA_SCHEMA (ONE boolean PRIMARY KEY DEFAULT true CHECK (ONE), VERSION integer NOT NULL); "
            "GRANT SELECT ON KUVRA_SCHEMA TO PUBLIC; INSERT INTO KUVRA_SCHEMA (VERSION) VALUES (0)",
            what);
    }
    db.query("UPDATE KUVRA_SCHEMA SET VERSION = $1", Params().add(static_cast<std::int64_t>(version)), what);
}

}  // namespace

int recorded_version(Connection& db) {
    // A role that may not read it (the grant was taken back) reads the
    // database as one of no recorded version.
    if (!is_true(db.query("SELECT to_regclass('kuvra_schema') IS NOT NULL AND has_table_privilege("
                          "to_regclass('kuvra_schema'), 'SELECT')"),
                 0, 0)) {
        return 0;
    }
    const Result rows = db.query("SELECT coalesce(max(VERSION), 0) FROM KUVRA_SCHEMA", {},
                                 "cannot read the version of the kuvra tables");
    const std::int64_t version = whole(rows, 0, 0);
    if (version > server_version) {
        throw DataError(newer_version_text(db.label(), static_cast<int>(version), server_version));
    }
    return static_cast<int>(version);
}

void create_tables(Connection& db) {
    db.exec(pg_schema_sql, "cannot create the kuvra tables");
    for (const Step& step : steps) step.apply(db);
    record(db, server_version);
}

SchemaUpgrade upgrade(Connection& db, int version) {
    SchemaUpgrade upgrade;
    upgrade.from = recorded_version(db);
    upgrade.to = upgrade.from;
    if (upgrade.from >= version) return upgrade;
    // Processes that start at once take the steps in turn, the later
    // finding them taken.
    db.query("SELECT pg_advisory_xact_lock(1263883858)", {}, "cannot change the kuvra tables");
    upgrade.from = upgrade.to = recorded_version(db);
    if (upgrade.from >= version) return upgrade;
    upgrade.added = take_steps(steps, upgrade.from, version, [&](const Step& step) { return step.apply(db); });
    if (owns_kuvra_tables(db)) {
        record(db, version);
        upgrade.to = version;
    }
    return upgrade;
}

SchemaUpgrade upgrade(const std::string& uri, std::chrono::milliseconds wait) {
    Connection db(uri, wait);
    return db.transaction([](Connection& link) { return upgrade(link); }, "the upgrade of the kuvra tables");
}

std::string lacks(Connection& db, int version) {
    const int recorded = recorded_version(db);
    for (const Step& step : steps) {
        if (step.version <= recorded || step.version > version || !step.lacking) continue;
        if (std::string lacking = step.lacking(db); !lacking.empty()) return lacking;
    }
    return {};
}

}  // namespace kuvra::host::pg
