// The record of runs on an SQLite file (db/file_run_records.hpp) as SQL on
// the file's connection: its writing, inside the run's own transaction.
#pragma once

#include "db/file_run_records.hpp"
#include "db/sqlite/sqlite.hpp"

namespace kuvra::host::store {

// Writes the run's record, or brings it up to date, inside the caller's
// transaction; makes the table, or adds the columns a file made by an
// earlier release lacks.
void record_run(Connection& db, const FileRunRecord& run);

}  // namespace kuvra::host::store
