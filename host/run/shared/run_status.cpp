#include "run/shared/run_status.hpp"

#include <string>

#include "base/errors.hpp"
#include "db/shared_run_tables.hpp"

namespace kuvra::host::shared_run {

std::optional<RunStatus> read_server_status(const std::string& uri, std::chrono::milliseconds wait) {
    const auto tables = SharedRunTables::open(uri, wait);
    if (const std::string missing = tables->missing_tables(); !missing.empty()) {
        throw DataError(tables->label() + ": " + missing);
    }
    auto status = tables->last_run();
    if (status) status->seconds_left = seconds_left(*status);
    return status;
}

}  // namespace kuvra::host::shared_run
