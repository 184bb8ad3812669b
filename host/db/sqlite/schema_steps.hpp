// The versions of the tables of a kuvra database in an SQLite file, and
// the ordered steps that bring a file of any earlier version to the one
// this program knows. The one place that creates or changes a table of a
// file: every command that needs one asks here.
//
// The file records its version in PRAGMA user_version, written in the
// transaction of the steps that reach it. The releases made before
// versions were counted wrote 1 into every file, whatever tables their
// runs added later, so each step looks whether what it adds is there.
#pragma once

#include <chrono>
#include <filesystem>

#include "db/schema_version.hpp"
#include "db/sqlite/sqlite.hpp"

namespace kuvra::host::store {

enum FileVersion : int {
    kuvra_tables = 1,        // CMP, SETTINGS, LIB, MSP (datamodule/schema.sql)
    history_of_changes = 2,  // KUVRA_HISTORY (history_table.sql)
    record_of_runs = 3,      // KUVRA_RUNS, with each run's STATE and TOTAL_LOANS
    loan_terms = 4,          // KUVRA_TERMS, each change of a loan's terms (db/terms_versions.hpp)
    pay_ledger = 5,          // KUVRA_PAYRUNS, KUVRA_PAYLINES, KUVRA_SETTLEMENTS (pay_ledger_store.hpp)
};
inline constexpr int file_version = pay_ledger;

// The file's recorded version; DataError, in one line naming both
// versions, when it is newer than this program knows.
int recorded_version(Connection& db);

// Every table into an empty file, at file_version, inside the caller's
// transaction.
void create_tables(Connection& db);

// Inside the caller's write transaction: the steps past the file's
// version up to `version`, which is then recorded.
SchemaUpgrade upgrade(Connection& db, int version = file_version);

// The same on a file of its own, in one transaction.
SchemaUpgrade upgrade_file(const std::filesystem::path& file, std::chrono::milliseconds wait);

}  // namespace kuvra::host::store
