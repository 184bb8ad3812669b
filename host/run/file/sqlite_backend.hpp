// The batch run on a kuvra database in an SQLite file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "run/file/run_backend.hpp"

namespace kuvra::host::file_run {

// Opens the database for a run: UsageError when the file is not there,
// DataError when it is not a kuvra database.
std::unique_ptr<RunBackend> open_sqlite_run(const std::filesystem::path& file, std::chrono::milliseconds wait);

}  // namespace kuvra::host::file_run
