#include "run/shared/run_cancel.hpp"

#include <optional>
#include <thread>

#include "base/errors.hpp"
#include "db/pg/pg_connection.hpp"
#include "db/pg/pg_replication.hpp"
#include "db/pg/schema_steps.hpp"
#include "run/shared/run_ledger.hpp"

namespace kuvra::host::shared_run {

namespace {

using Clock = std::chrono::steady_clock;

// A process that holds no chunk and has not left this long after the
// cancel is gone: a live one leaves within a moment of its next look.
constexpr auto gone_after = std::chrono::seconds(2);

}  // namespace

CancelledRun cancel_shared_run(const std::string& uri, std::chrono::milliseconds wait) {
    pg::Connection link(uri, wait);
    // Its mark is a write: a standby is refused before anything is tried.
    pg::require_primary(link, "kuvra cancel");
    if (const std::string missing = RunLedger::missing_tables(link); !missing.empty()) {
        throw DataError(link.label() + ": " + missing);
    }
    // The run under way as the cancel begins: after a lost commit, the
    // cancel took effect when that run is cancelled now.
    const std::int64_t under_way = RunLedger::first_open_run(link);
    const auto run = link.transaction(
        [](pg::Connection& l) -> std::optional<std::int64_t> {
            pg::upgrade(l, pg::cancelled_runs);
            // The same row the run's end marks done: whichever comes first wins.
            const pg::Result cancelled = l.query(
                "UPDATE KUVRA_RUN SET STATE = 'cancelled', ENDED = now() WHERE STATE = 'running' RETURNING ID", {},
                "cannot cancel the run");
            if (cancelled.rows() == 0) return std::nullopt;
            return whole(cancelled, 0, 0);
        },
        [&](pg::Connection& l) -> std::optional<std::optional<std::int64_t>> {
            const pg::Result state = l.query("SELECT STATE FROM KUVRA_RUN WHERE ID = $1", pg::Params().add(under_way),
                                             "cannot read the run");
            if (state.rows() == 1 && state.text(0, 0) == "cancelled") return std::optional<std::int64_t>(under_way);
            return std::nullopt;
        });
    if (!run) throw DataError(link.label() + ": no run under way");
    const auto cancelled_at = Clock::now();
    const auto deadline = cancelled_at + wait;
    CancelledRun outcome;
    outcome.run = *run;
    for (;;) {
        const pg::Result counts = link.retrying([&](pg::Connection& l) {
            return l.query(
                "SELECT count(*), count(*) FILTER (WHERE STATE = 'done'), "
                "count(*) FILTER (WHERE STATE = 'claimed' AND LEASE_UNTIL > now()), "
                "(SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = $1), "
                "(SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = $1 AND LEFT_AT IS NOT NULL) "
                "FROM KUVRA_CHUNK WHERE RUN = $1",
                pg::Params().add(*run), "cannot read the run");
        });
        outcome.chunks = whole(counts, 0, 0);
        outcome.chunks_done = whole(counts, 0, 1);
        outcome.claimed = whole(counts, 0, 2);
        outcome.processes = whole(counts, 0, 3);
        outcome.left = whole(counts, 0, 4);
        const auto now = Clock::now();
        outcome.stopped = outcome.claimed == 0 && (outcome.left == outcome.processes || now - cancelled_at >= gone_after);
        if (outcome.stopped || now >= deadline) return outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace kuvra::host::shared_run
