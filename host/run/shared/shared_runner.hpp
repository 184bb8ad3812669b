// `kuvra run URI`: a run of the loans on a PostgreSQL server shared by every
// process that takes part. A process joins the run under way (or starts it),
// claims chunks of loans under a lease, computes each with its worker
// threads and saves it in one fenced transaction, until every chunk of the
// run is done. A process that stops or stalls loses its leases, and the
// others take its chunks over.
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
#include "run/shared/chunk_options.hpp"

namespace kuvra::host::shared_run {

struct SharedRunOptions : ChunkOptions {
    double lease_seconds = 30;
};

struct SharedRunSummary {
    std::int64_t run = 0;
    bool started_here = false;
    std::int64_t run_loans = 0;  // loans of the whole run when it started
    std::int64_t loans = 0;      // loans this process computed and saved
    std::int64_t chunks = 0;     // chunks it saved
    std::int64_t changed = 0;    // installments it changed
    std::int64_t takeovers = 0;  // chunks it took over from a lease that ran out
    std::int64_t refused = 0;    // its saves refused, the lease lost
    unsigned reconnections = 0;  // times it connected again after losing the server
    // Views of its workers in which a call could not read: each time that
    // loan and the rest of its page were computed again in a fresh view.
    std::uint64_t views_recomputed = 0;
    double lease_seconds = 0;        // the lease its claims got at the end (raised when --lease did not fit)
    int most_lost_in_a_row = 0;      // most saves refused in a row
    double seconds = 0;
    unsigned threads = 0;
    // The run was cancelled (kuvra cancel): this process stopped claiming
    // and left once the chunks it had in hand were saved.
    bool cancelled = false;
    // Whether the standbys streaming from the server had replayed the
    // run's end when this process left it (waited for up to --wait).
    StandbyReplay standbys;
    // With list_changes: the loans this process changed, in the chunks it
    // saved.
    std::shared_ptr<ChangeList> changes;
    std::vector<ChangeList::Part> parts;
    // The loans held for review in the chunks it saved: their installment
    // was not saved unless save_held.
    std::int64_t held = 0;
    std::shared_ptr<HeldForReview> held_loans;
    std::vector<HeldForReview::Part> held_parts;
};

// DataError (one line, the URI's password masked) when the server cannot be
// reached, the database lacks the kuvra or run tables, or the run fails;
// refused as refuse_lent_sessions() and pg::require_primary() say before
// anything is written.
SharedRunSummary run_shared(const std::string& uri, const SharedRunOptions& options);

// A run keeps state on its server sessions for its whole length (its bounds,
// the save's temporary table, the workers' prepared statements), which a
// pooler that lends a session for each transaction would hand to other
// clients. Refused before any connection of the run is made, in one line
// naming `command` and what to give it instead: UsageError when
// KUVRA_PG_POOLED says so, DataError when the run's connections are seen
// to share a server session (pg::seen_sharing_a_session).
void refuse_lent_sessions(const std::string& uri, std::string_view command);

}  // namespace kuvra::host::shared_run
