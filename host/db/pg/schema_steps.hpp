// The versions of the kuvra tables on a PostgreSQL server, and the ordered
// steps that bring a database of any earlier version to the one this
// program knows. The one place that creates or changes a table on a
// server: every command that needs one asks here.
//
// The database records its version in a one-row table of its own,
// KUVRA_SCHEMA, beside the kuvra tables: a row is read with the rights to
// read any kuvra table, changes in the transaction of the steps that reach
// it, and its row lock keeps two processes that upgrade at once in turn.
// Databases made before versions were recorded have none (version 0):
// each step looks whether what it adds is there. The version is recorded
// by the owner of the kuvra tables; a role that may not change them still
// reads and runs on tables that need no step.
#pragma once

#include <chrono>
#include <string>

#include "db/pg/pg_connection.hpp"
#include "db/schema_version.hpp"

namespace kuvra::host::pg {

enum ServerVersion : int {
    kuvra_tables = 1,        // CMP, SETTINGS, LIB, MSP (datamodule/schema_pg.sql)
    nan_checks = 2,          // the checks that keep NaN out of the number columns
    run_tables = 3,          // KUVRA_RUN, KUVRA_CHUNK, KUVRA_PROCESS (run_tables_pg.sql)
    history_of_changes = 4,  // KUVRA_HISTORY (history_table_pg.sql)
    cancelled_runs = 5,      // the state 'cancelled' of KUVRA_RUN.STATE
    process_leases = 6,      // KUVRA_PROCESS.LEASE_SECONDS
    call_reads_function = 7,  // the function kuvra_call_reads (datamodule/schema_pg.sql)
    loan_terms = 8,           // KUVRA_TERMS, each change of a loan's terms (db/terms_versions.hpp)
    room_for_updates = 9,     // free room on the pages of the run tables
    pay_ledger = 10,          // KUVRA_PAYRUNS, KUVRA_PAYLINES, KUVRA_SETTLEMENTS (pg_pay_ledger.hpp)
};
inline constexpr int server_version = pay_ledger;

// The version the database has recorded (0: none); DataError, in one line
// naming both versions, when it is newer than this program knows.
int recorded_version(Connection& db);

// Every table into a database that holds no kuvra table, at
// server_version, inside the caller's transaction.
void create_tables(Connection& db);

// Inside the caller's transaction: the steps past the database's version
// up to `version`. DataError from the first step the role may not take,
// saying who can.
SchemaUpgrade upgrade(Connection& db, int version = server_version);

// The same on a connection of its own, in one transaction.
SchemaUpgrade upgrade(const std::string& uri, std::chrono::milliseconds wait);

// Reads only: empty when the database has what `version` needs, otherwise
// what it lacks and what adds it. DataError when it is newer than known.
std::string lacks(Connection& db, int version);

}  // namespace kuvra::host::pg
