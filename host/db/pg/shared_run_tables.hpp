// The shared run's tables (db/shared_run_tables.hpp) as SQL on a server's
// connection: the reads that the run's own ledger makes too.
#pragma once

#include <cstdint>
#include <string>

#include "db/pg/pg_connection.hpp"
#include "db/shared_run_tables.hpp"

namespace kuvra::host::pg {

// The run tables the database lacks, as a message says it; empty when it
// has them all.
std::string missing_run_tables(Connection& link);

// The number of the run under way, or else the one the next run takes.
std::int64_t first_open_run(Connection& link);

}  // namespace kuvra::host::pg
