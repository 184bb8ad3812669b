// The record a single-machine run keeps in its SQLite file, so that `kuvra
// status FILE` can show the last run: a small table KUVRA_RUNS, made by the
// first run that records itself on the file. A run that changes
// installments writes its record in the transaction of its first commit of
// them and keeps it current in each later one, so that whatever of a run
// is committed, its record is too: running until the last commit says done
// or cancelled. A cancelled run is recorded even when it saved nothing. A
// run that fails before it commits, or changes nothing, leaves the file
// exactly as its saved installments left it.
//
// While a run is under way its record shows only its last commit, so the
// status of a run under way is what it shows beside the file
// (run_signal.hpp); a record still running that no run under way shows is
// of a run whose process is gone: interrupted.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "run/status_report.hpp"

namespace kuvra::host::file_run {

// The run under way on the file, or else the last one recorded; none when no
// run was recorded on it yet and none is under way. DataError when the file
// is not a kuvra database.
std::optional<RunStatus> read_file_status(const std::filesystem::path& file, std::chrono::milliseconds wait);

}  // namespace kuvra::host::file_run
