// Where a run of a database stands, as the database's records of runs say:
// on a PostgreSQL server the shared run's tables (db/shared_run_tables.hpp),
// in an SQLite file the record that single-machine runs keep
// (db/file_run_records.hpp). What `kuvra status` shows of it is
// run/status_report.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kuvra::host {

struct ProcessStatus {
    std::string host;
    std::int64_t pid = 0;
    std::int64_t loans_done = 0;
    std::int64_t chunks_done = 0;
    double loans_per_second = 0;
    double seconds_since_heard = 0;
    bool left = false;  // it saw the run end
};

struct RunStatus {
    std::int64_t id = 0;
    // running, done, cancelled; for a file also interrupted: recorded
    // running by a process that is gone
    std::string state;
    // UTC, YYYY-MM-DDTHH:MM:SSZ; ended empty while running, of a file run
    // interrupted its last commit
    std::string started, ended;
    std::int64_t loans = 0, loans_done = 0;
    std::int64_t chunks = 0, chunks_done = 0, chunks_claimed = 0, chunks_pending = 0;
    std::int64_t leases_expired = 0;  // claimed chunks whose lease ran out, waiting for a takeover
    std::int64_t takeovers = 0, refused_saves = 0;
    double seconds = 0;                       // from the start to the end, or to now
    std::int64_t leases_live = 0;             // claimed chunks whose lease has not run out
    double seconds_unheard = 0;               // since any process of the run was last heard from
    // Running, with no process working on it: each has left (it saw the
    // run end on a server that a standby took over from before it received
    // that end) or has not been heard from for its lease (a process that
    // works is heard from every third of it). A kuvra run completes it.
    bool abandoned = false;
    std::optional<double> seconds_left;       // estimate while running, unless abandoned
    std::vector<ProcessStatus> processes;
};

}  // namespace kuvra::host
