// The runs of a database, whichever kind holds it: `kuvra run`, its dry run,
// `kuvra cancel` and `kuvra status` ask here, and runs.cpp alone decides
// whether that is the run on one machine over an SQLite file (file/) or the
// run shared by processes on a PostgreSQL server (shared/). What either
// does comes back in one summary, whose `shared` part only a shared run
// fills.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/standby_replay.hpp"
#include "run/change_report.hpp"
#include "run/held_for_review.hpp"
#include "run/status_report.hpp"

namespace kuvra::host {

// What a run, or a dry run, is given.
struct RunRequest {
    unsigned threads = 1;
    // Where the workers' trace files go; none: a temporary folder.
    std::optional<std::filesystem::path> trace_dir;
    std::chrono::milliseconds wait{10000};
    bool progress = false;  // a progress bar on standard error
    // Keeps the changed loans for a report (the summary's `changes`).
    bool list_changes = false;
    // Saves the installment of loans held for review as well.
    bool save_held = false;
    // A shared run's own, each refused on a file (UsageError naming its
    // flag): the loans read and computed at a time, the lease on a claimed
    // chunk, and whether the standbys' replay of the run's end is asked for.
    std::optional<std::int64_t> chunk_size;
    std::optional<double> lease_seconds;
    bool confirm_standbys = false;
};

// What this process did in a run shared on a server, besides what every
// run does.
struct SharedRunPart {
    std::int64_t run = 0;
    bool started_here = false;
    std::int64_t run_loans = 0;  // loans of the whole run when it started
    std::int64_t chunks = 0;     // chunks it saved
    std::int64_t takeovers = 0;  // chunks it took over from a lease that ran out
    std::int64_t refused = 0;    // its saves refused, the lease lost
    unsigned reconnections = 0;  // times it connected again after losing the server
    double lease_asked = 0;      // the lease it was given
    double lease_seconds = 0;    // the lease its claims got at the end (raised when the asked one did not fit)
    int most_lost_in_a_row = 0;  // most saves refused in a row
    // Whether the standbys streaming from the server had replayed the
    // run's end when this process left it.
    StandbyReplay standbys;
};

// What a run did, or a dry run would do.
struct RunOutcome {
    std::int64_t loans = 0;    // computed and saved by this process (a dry run: computed)
    std::int64_t changed = 0;  // installments it changed
    // Views in which a call could not read, each computed again in a fresh
    // one.
    std::uint64_t views_recomputed = 0;
    double seconds = 0;
    unsigned threads = 0;
    // Another process stopped the run (kuvra cancel): what it saved before
    // is counted, and a later run completes the work.
    bool cancelled = false;
    // What the run changed, or would change (a dry run's figures).
    ChangeTally tally;
    // With list_changes: the changed loans, in the parts saved (a dry run:
    // computed).
    std::shared_ptr<ChangeList> changes;
    std::vector<ChangeList::Part> parts;
    // The loans held for review: their installment is not saved unless
    // save_held.
    std::uint64_t held = 0;
    std::shared_ptr<HeldForReview> held_loans;
    std::vector<HeldForReview::Part> held_parts;
    // None: the run on a file.
    std::optional<SharedRunPart> shared;
};

// Recalculates and saves the installment of every loan of the database
// `database` names (a file path or a PostgreSQL URI); on a server this
// process joins the run under way, or starts it. UsageError for an option
// of a shared run given on a file; DataError as the run fails, with the
// database as it was or each loan with its old or new installment.
RunOutcome run_loans(const std::string& database, const RunRequest& request);

// Computes every loan as a run does and saves nothing. `shared` stays
// empty. UsageError for --chunk-size on a file; a lease or the standbys are
// the caller's to refuse.
RunOutcome dry_run_loans(const std::string& database, const RunRequest& request);

// A run that `kuvra cancel` stopped, or asked to stop.
struct CancelOutcome {
    bool stopped = false;  // it ended (on a server: every process left or gone) within the wait
    std::string file_run;  // of a run on a file, its own line: its process and host
    // Of a run shared on a server.
    struct Shared {
        std::int64_t run = 0;
        std::int64_t chunks = 0, chunks_done = 0;  // when its processes had stopped, or the wait ended
        std::int64_t processes = 0;                // that took part
        std::int64_t left = 0;                     // of them, those that saw the run end
        std::int64_t claimed = 0;                  // chunks still held under a live lease when the wait ended
    };
    std::optional<Shared> shared;
};

// Stops the run under way on the database and waits at most `wait` for it
// to end. DataError when no run is under way, or the database is not a
// kuvra database.
CancelOutcome cancel_run(const std::string& database, std::chrono::milliseconds wait);

// The run under way on the database, or else the last one; none when no
// run was ever made on it. DataError when it is not a kuvra database, or a
// server's lacks the run tables.
std::optional<RunStatus> last_run(const std::string& database, std::chrono::milliseconds wait);

// Refuses, before anything is written, a server reached through a pooler
// that lends sessions, on which `command` could not run (as a shared run
// refuses it). A file is never refused.
void refuse_lent_sessions(const std::string& database, std::string_view command);

// Brings a database on a server to this program's tables, those of its
// shared runs included, as a demo's run needs them (a run on a file brings
// its file up itself). DataError from a step the role may not take.
void ready_for_runs(const std::string& database, std::chrono::milliseconds wait);

}  // namespace kuvra::host
