// The tables of the run shared by processes on a PostgreSQL server
// (db/pg/run_tables_pg.sql), as the commands that look at a run and cancel
// it read and mark them; the processes of a run keep them through their
// ledger (run/shared/run_ledger.hpp). db/pg/schema_steps.hpp creates and
// changes them; each read here reads them as a database of any version has
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/run_status.hpp"

namespace kuvra::host {

// How far the processes of a cancelled run have stopped.
struct CancelCounts {
    std::int64_t chunks = 0, chunks_done = 0;
    std::int64_t claimed = 0;    // chunks held under a live lease
    std::int64_t processes = 0;  // that took part
    std::int64_t left = 0;       // of them, those that saw the run end
};

// The run tables of one database, through one connection that waits at most
// the command's wait for each answer.
class SharedRunTables {
public:
    // DataError (one line, the URI's password masked) when the server
    // cannot be reached.
    static std::unique_ptr<SharedRunTables> open(const std::string& uri, std::chrono::milliseconds wait);
    virtual ~SharedRunTables() = default;
    // The database as messages name it.
    virtual std::string label() const = 0;
    // The run tables the database lacks, as a message says it; empty when
    // it has them all.
    virtual std::string missing_tables() = 0;
    // DataError when the server is a standby, which takes no write:
    // `command` is refused before anything is tried.
    virtual void require_primary(std::string_view command) = 0;
    // The number of the run under way, or else the one the next run takes.
    virtual std::int64_t first_open_run() = 0;
    // The run under way, or else the last one, read in one snapshot so that
    // its counts agree; none when no run was ever made. Its estimate of the
    // time left is not there (run/status_report.hpp makes it).
    virtual std::optional<RunStatus> last_run() = 0;
    // Marks the run under way cancelled, in one transaction, and returns
    // its number; none when no run is under way. `under_way` is the run
    // under way before: when the answer to the commit is lost, the cancel
    // took effect if that run is cancelled now. DataError when the tables
    // cannot take the state (made before a run could be cancelled, by
    // another role).
    virtual std::optional<std::int64_t> cancel_run(std::int64_t under_way) = 0;
    // How far the processes of the cancelled run `run` have stopped.
    virtual CancelCounts cancel_counts(std::int64_t run) = 0;
};

}  // namespace kuvra::host
