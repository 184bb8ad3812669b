// Reading the shared run's tables (db/pg/run_tables_pg.sql) as a database
// of any version has them: db/pg/schema_steps.hpp creates and changes them.
#pragma once

#include <string>

namespace kuvra::host::shared_run {

// The SQL of the lease of the process row `row` (an alias of KUVRA_PROCESS):
// its LEASE_SECONDS, or on tables that lack the column the default lease,
// so that a reader that may not change the tables reads either.
std::string process_lease_sql(const std::string& row);

}  // namespace kuvra::host::shared_run
