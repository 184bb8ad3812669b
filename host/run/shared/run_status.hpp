// Where the last shared run of a database on a PostgreSQL server stands, as
// the run's tables say, for `kuvra status`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "run/status_report.hpp"

namespace kuvra::host::shared_run {

// The run under way on the server `uri` names, or else the last one; none
// when no run was ever made. DataError when the database has no run tables.
std::optional<RunStatus> read_server_status(const std::string& uri, std::chrono::milliseconds wait);

}  // namespace kuvra::host::shared_run
