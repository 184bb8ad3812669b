// The batch run on a kuvra database on a PostgreSQL server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "run_backend.hpp"

namespace kuvra::host {

// Connects for a run: UsageError for a malformed URI, DataError when the
// server cannot be reached or the database is not a kuvra database.
std::unique_ptr<RunBackend> open_pg_run(const std::string& uri, std::chrono::milliseconds wait);

// The run backend for the database `argument` names: an SQLite file or a
// PostgreSQL URI.
std::unique_ptr<RunBackend> open_run(const std::string& argument, std::chrono::milliseconds wait);

}  // namespace kuvra::host
