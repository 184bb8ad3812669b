// Creating the shared run's tables (run_tables_pg.sql) on a server.
#pragma once

#include "pg_link.hpp"

namespace kuvra::host::shared_run {

// Creates the kuvra tables and the run tables where they are missing, in
// one transaction; tables that are there are left as they are. True when
// anything was created.
bool create_missing_tables(PgLink& link);

}  // namespace kuvra::host::shared_run
