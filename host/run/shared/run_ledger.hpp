// The state of a shared run as the server keeps it: the run, its chunks
// with their claims and leases, and the processes taking part. Every step
// is one short transaction, so that any process may stop at any moment and
// the others carry on from what the tables say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/change_history.hpp"
#include "db/pg/chunk_loans.hpp"
#include "db/pg/pg_connection.hpp"
#include "base/process_name.hpp"
#include "run/shared/lease.hpp"

namespace kuvra::host::shared_run {

struct RunJoined {
    std::int64_t id = 0;
    bool started_here = false;  // this process made the run and its chunks
    std::int64_t loans = 0;     // loans when it started
    std::int64_t chunks = 0;
};

// One claim of a chunk; `attempt` is its lease token.
struct Claim {
    std::int64_t run = 0;
    std::int64_t seq = 0;
    std::int64_t attempt = 0;
    pg::KeyRange range;
    bool takeover = false;  // the chunk was claimed before, and that lease ran out
};

struct SaveOutcome {
    bool saved = false;        // the installments are in, the chunk is done; else refused: nothing written
    std::int64_t changed = 0;  // installments it changed
    // What the history recorded of the save: the chunk's changed loans.
    // None when it changed none.
    std::optional<HistoryPart> recorded;
};

class RunLedger {
public:
    // `lease`: the lease this process's claims get, which the run may raise
    // while it works.
    RunLedger(pg::Connection& link, ProcessName process, const Lease& lease);

    // Empty when the database has the run tables; otherwise what is missing.
    static std::string missing_tables(pg::Connection& link);
    // Empty when the connection's role holds every right a run needs:
    // reading the kuvra tables, updating MSP's installments, a temporary
    // table for saving, and its own tables; otherwise the first right it
    // lacks and what needs it.
    static std::string missing_rights(pg::Connection& link);


    // The first run that has not ended as this process begins: the one
    // under way, or else the number past the last. Read before anything
    // else, so that a process knows which run's end came after it began.
    static std::int64_t first_open_run(pg::Connection& link);

    // Joins the run that is running, or starts one: the loans that exist
    // now, in chunks of `chunk_size` consecutive keys. Two processes that
    // start at once end in the same run. A run that ended since this
    // process began (numbered `first_open` or later) is joined instead of
    // starting another: whatever held the process up meanwhile (a start
    // it waited behind, being stopped), that run was the one it was started
    // for. Registers this process with the run. A process that starts the
    // run runs `check` (on a connection of its own) while it makes the
    // chunks, and starts the run only when `check` returns: what `check`
    // throws leaves no run behind. A start whose connection is lost again
    // and again gives up within the wait, having written nothing.
    RunJoined join_or_start(std::int64_t chunk_size, std::int64_t first_open, const std::function<void()>& check);

    // A pending chunk, or one whose lease ran out (a takeover, counted);
    // none when every chunk is done or held under a live lease, or when the
    // run is not running any more (cancelled).
    std::optional<Claim> claim(std::int64_t run);

    // Saves the chunk's installments, records them in the history, and
    // marks the chunk done in one transaction that first checks, holding
    // the chunk's row, that the claim still has its lease. A refused save
    // writes nothing and is counted.
    SaveOutcome save(const Claim& claim, const std::vector<Loan>& loans, const std::vector<double>& installments);

    // Marks the run done once every chunk is; then, or when the run was
    // cancelled, the run has ended.
    enum class RunEnd { running, done, cancelled };
    RunEnd finish_if_done(std::int64_t run);

    // This process has seen the run end. Its last write to the server,
    // committed so that the server's standbys report at once when they
    // have replayed it (synchronous_commit = remote_apply, which with no
    // synchronous standby named waits for none).
    struct Left {
        // The server's WAL position before that commit: a standby that has
        // replayed up to it has every save of the run.
        std::string wal_position;
        // The server holds the run as ended; not when it took over from a
        // primary before it received the end this process saw.
        bool ended = true;
    };
    Left leave(std::int64_t run);

private:
    // After a lost commit of the start: the run it joined then, when that
    // commit took effect; none when it did not.
    std::optional<std::optional<RunJoined>> joined_earlier(pg::Connection& link, std::int64_t first_open);
    // Inside the start's transaction: the run under way.
    static std::optional<RunJoined> running_run(pg::Connection& link);
    // The last run numbered `first_open` or later that has ended.
    static std::optional<RunJoined> ended_since(pg::Connection& link, std::int64_t first_open);
    // The chunks of the run this process starts, while `check` runs.
    void make_chunks(pg::Connection& link, RunJoined& run, std::int64_t chunk_size, const std::function<void()>& check);

    pg::Connection& link_;
    ProcessName process_;
    const Lease& lease_;
    unsigned prepared_for_ = ~0u;  // the connection (by reconnection count) prepared for saving
};

// Keeps this process's claims alive on a connection of its own: the
// process's last-heard time, and the lease of each chunk it holds, renewed
// unless the lease ran out or the row is being saved or taken over.
class Heartbeat {
public:
    Heartbeat(pg::Connection& link, ProcessName process);
    // Renews the claims for `lease_seconds`, and records it as the lease
    // within which the process is heard from again: the next beat comes a
    // third of it later.
    void beat(std::int64_t run, const std::vector<Claim>& held, double lease_seconds);

private:
    pg::Connection& link_;
    ProcessName process_;
};

}  // namespace kuvra::host::shared_run
