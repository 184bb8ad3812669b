// Where the last run of a database stands, as `kuvra status` shows it,
// whichever kind of database keeps it: on a PostgreSQL server the shared
// run's tables (shared/run_status.hpp), in an SQLite file the record that
// single-machine runs keep (file/file_run_record.hpp).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/run_status.hpp"

namespace kuvra::host {

// The estimate of the time left: the loans left at the pace of the run so
// far; none before any loan is done, once the run is not running, or while
// it is abandoned.
std::optional<double> seconds_left(const RunStatus& status);

// The status as text lines and as the JSON document of `kuvra status --json`.
std::string status_text(const std::string& database, const std::optional<RunStatus>& status);
nlohmann::ordered_json status_json(const std::string& database, const std::optional<RunStatus>& status);

// The status in the OpenMetrics text format (`kuvra status --format
// openmetrics`), for a textfile collector or a scrape endpoint's file: every
// family declared (# TYPE, # HELP, # UNIT for seconds) before its samples,
// gauges of the last run (kuvra_run_loans_done, kuvra_run_chunks{state=...},
// kuvra_run_elapsed_seconds ...), its state as a stateset, the database and
// the run's id on kuvra_run_info, each process's figures labelled with its
// host and pid, and "# EOF" last. Before any run, the families alone and
// kuvra_run_recorded 0.
std::string status_openmetrics(const std::string& database, const std::optional<RunStatus>& status);

}  // namespace kuvra::host
