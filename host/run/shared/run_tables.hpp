// Creating the shared run's tables (run_tables_pg.sql) on a server, beside
// the kuvra tables: a kuvra database the program makes on a server gets
// them, and so does one made before runs were shared.
#pragma once

#include <chrono>
#include <string>

#include "db/pg/pg_connection.hpp"

namespace kuvra::host::shared_run {

// Connects to the database the URI names and creates the run tables unless
// they are there, in one transaction. True when it created them.
bool create_run_tables(const std::string& uri, std::chrono::milliseconds wait);

// Inside the caller's transaction: run tables made before a run could be
// cancelled get the state 'cancelled' into the check of KUVRA_RUN.STATE,
// where the role owns the table (DataError otherwise). True when the check
// was changed.
bool allow_cancelled_runs(pg::Connection& link);

// Inside the caller's transaction: run tables made before a process's lease
// was kept get KUVRA_PROCESS.LEASE_SECONDS, where the role owns the table
// (DataError otherwise, which says who can add it). True when it was added.
bool keep_process_leases(pg::Connection& link);

// The SQL of the lease of the process row `row` (an alias of KUVRA_PROCESS):
// its LEASE_SECONDS, or on tables that lack the column the default lease,
// so that a reader that may not change the tables reads either.
std::string process_lease_sql(const std::string& row);

}  // namespace kuvra::host::shared_run
