/*
 * Splits one pass over the loans among several processes, with the PostgreSQL tables as the only
 * state they share. A process joins or starts the run, then claims a chunk under a lease, saves
 * its results and repeats until finish_if_done says the run is over, and then leaves. The lease
 * lets others take over a chunk whose owner fell silent, and the heartbeat pushes it forward while
 * work goes on. The attempt number, raised by each claim, decides whether a late save still
 * counts. Time comparisons use the server's now(), so the clocks of the hosts need not agree.
 */
#include "run_ledger.hpp"

#include <unistd.h>

#include "errors.hpp"

namespace kuvra::host::shared_run {

namespace {

// Host and pid go behind the values given, so a statement that passes one value finds them as $2
// and $3, and anything pushed afterwards starts at $4.
std::vector<PgValue> with_process(std::vector<PgValue> values, const ProcessName& process) {
    values.push_back(process.host);
    values.push_back(pg_value(process.pid));
    return values;
}

// Reads a two-column key from `column` and the one after it. NULL in the first column means the
// range is open on that side. The texts are copied because the key outlives the rows.
std::optional<std::pair<std::string, std::string>> key_at(const PgRows& rows, int row, int column) {
    if (rows.is_null(row, column)) return std::nullopt;
    return std::make_pair(std::string(rows.text(row, column)), std::string(rows.text(row, column + 1)));
}

}  // namespace

ProcessName this_process() {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is never offered to gethostname, so a name cut
    // short still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "localhost");
    return {name, static_cast<std::int64_t>(::getpid())};
}

// The lease is turned into text once and bound as it is; the claim statement casts it back to
// double precision.
RunLedger::RunLedger(PgLink& link, ProcessName process, double lease_seconds)
    : link_(link), process_(std::move(process)), lease_(*pg_value(lease_seconds)) {}

std::string RunLedger::missing_tables(PgLink& link) {
    // MSP's first: a database without the kuvra tables is told as such.
    for (const char* table : {"MSP", "CMP", "SETTINGS", "LIB"}) {
        // to_regclass gives NULL for an unknown table instead of an error. The name is lowered
        // because PostgreSQL folds unquoted names to lower case.
        if (link.run("SELECT to_regclass(lower($1)) IS NULL", {std::string(table)}).text(0, 0) == "t") {
            return std::string("not a kuvra database: no table ") + table;
        }
    }
    for (const char* table : {"KUVRA_RUN", "KUVRA_CHUNK", "KUVRA_PROCESS"}) {
        if (link.run("SELECT to_regclass(lower($1)) IS NULL", {std::string(table)}).text(0, 0) == "t") {
            return std::string("no run tables (no table ") + table + "); kuvra init creates them";
        }
    }
    return {};
}

// Exactly one process inserts the running row and cuts the chunks in the same transaction, so
// others see the run with all of its chunks or not at all. With 10 loans and a chunk size of 4,
// the chunks start at n = 0, 4 and 8, get seq 0, 1 and 2, and hold 4, 4 and least(4, 10 - 8) = 2
// loans. The first has no FROM key and the last no UNTIL key, so together the ranges leave no gap
// between keys.
RunJoined RunLedger::join_or_start(std::int64_t chunk_size) {
    const PgValue size = pg_value(chunk_size);
    for (;;) {
        auto joined = link_.transaction([&](PgLink& link) -> std::optional<RunJoined> {
            RunJoined run;
            // The unique index on the running run makes a second insert wait
            // for the first one's transaction, then do nothing.
            const PgRows inserted = link.run(
                "INSERT INTO KUVRA_RUN (STATE, CHUNK_SIZE) VALUES ('running', $1) ON CONFLICT DO NOTHING RETURNING ID",
                {size});
            if (inserted.count() == 1) {
                run.id = inserted.whole(0, 0);
                run.started_here = true;
                const PgValue id = pg_value(run.id);
                // One statement, so one snapshot: every loan that exists now,
                // numbered in key order; each chunk begins at a multiple of
                // the chunk size and ends where the next begins.
                link.run(
                    "INSERT INTO KUVRA_CHUNK (RUN, SEQ, FROM_A, FROM_B, UNTIL_A, UNTIL_B, LOANS) "
                    "WITH numbered AS (SELECT KEY_A, KEY_B, row_number() OVER (ORDER BY KEY_A, KEY_B) - 1 AS n FROM MSP), "
                    "starts AS (SELECT n / $2 AS seq, KEY_A, KEY_B FROM numbered WHERE n % $2 = 0), "
                    "total AS (SELECT count(*) AS loans FROM MSP) "
                    "SELECT $1, seq, CASE WHEN seq > 0 THEN KEY_A END, CASE WHEN seq > 0 THEN KEY_B END, "
                    "lead(KEY_A) OVER (ORDER BY seq), lead(KEY_B) OVER (ORDER BY seq), least($2, total.loans - seq * $2) "
                    "FROM starts, total",
                    {id, size});
                // The totals come from the chunks just written. Without loans there are no chunks,
                // and the run is put to 'done' at once, since no save would ever come to end it.
                const PgRows counted = link.run(
                    "UPDATE KUVRA_RUN SET LOANS = c.loans, CHUNKS = c.chunks, "
                    "STATE = CASE WHEN c.chunks = 0 THEN 'done' ELSE 'running' END, "
                    "ENDED = CASE WHEN c.chunks = 0 THEN now() END "
                    "FROM (SELECT coalesce(sum(LOANS), 0) AS loans, count(*) AS chunks FROM KUVRA_CHUNK WHERE RUN = $1) c "
                    "WHERE ID = $1 RETURNING KUVRA_RUN.LOANS, KUVRA_RUN.CHUNKS",
                    {id});
                run.loans = counted.whole(0, 0);
                run.chunks = counted.whole(0, 1);
            } else {
                const PgRows running =
                    link.run("SELECT ID, LOANS, CHUNKS FROM KUVRA_RUN WHERE STATE = 'running'");
                if (running.count() == 0) return std::nullopt;  // it ended in between: start one
                run.id = running.whole(0, 0);
                run.loans = running.whole(0, 1);
                run.chunks = running.whole(0, 2);
            }
            // A process that joins the same run again keeps its row and its counts; clearing
            // LEFT_AT marks it as present again.
            link.run(
                "INSERT INTO KUVRA_PROCESS (RUN, HOST, PID) VALUES ($1, $2, $3) "
                "ON CONFLICT (RUN, HOST, PID) DO UPDATE SET LAST_HEARD = now(), LEFT_AT = NULL",
                with_process({pg_value(run.id)}, process_));
            return run;
        });
        if (joined) return *joined;
    }
}

// Takes the lowest chunk that is pending or whose lease has run out, in a single statement. SKIP
// LOCKED makes simultaneous claimers pick different chunks instead of queueing for one. No result
// means only that nothing can be claimed now: other chunks may still be under a live lease, so the
// end of the run has to be asked of finish_if_done.
std::optional<Claim> RunLedger::claim(std::int64_t run) {
    const PgRows rows = link_.retrying([&](PgLink& link) {
        return link.run(
            "WITH next AS (SELECT RUN, SEQ, STATE FROM KUVRA_CHUNK WHERE RUN = $1 AND STATE <> 'done' "
            "AND (STATE = 'pending' OR LEASE_UNTIL <= now()) ORDER BY SEQ LIMIT 1 FOR UPDATE SKIP LOCKED), "
            "claimed AS (UPDATE KUVRA_CHUNK c SET STATE = 'claimed', ATTEMPT = c.ATTEMPT + 1, OWNER_HOST = $2, "
            "OWNER_PID = $3, LEASE_UNTIL = now() + $4::double precision * interval '1 second' "
            "FROM next WHERE c.RUN = next.RUN AND c.SEQ = next.SEQ "
            "RETURNING c.SEQ, c.ATTEMPT, c.FROM_A, c.FROM_B, c.UNTIL_A, c.UNTIL_B, next.STATE = 'claimed' AS takeover), "
            "counted AS (UPDATE KUVRA_RUN SET TAKEOVERS = TAKEOVERS + 1 WHERE ID = $1 "
            "AND EXISTS (SELECT 1 FROM claimed WHERE takeover)) "
            "SELECT SEQ, ATTEMPT, FROM_A, FROM_B, UNTIL_A, UNTIL_B, takeover FROM claimed",
            [&] {
                auto values = with_process({pg_value(run)}, process_);
                values.push_back(lease_);
                return values;
            }());
    });
    if (rows.count() == 0) return std::nullopt;
    Claim claim;
    claim.run = run;
    claim.seq = rows.whole(0, 0);
    claim.attempt = rows.whole(0, 1);
    claim.range.from = key_at(rows, 0, 2);
    claim.range.until = key_at(rows, 0, 4);
    // The statement reads this from the row as it was before the update: a chunk that was already
    // 'claimed' was taken from an earlier holder, and a pending one was not.
    claim.takeover = rows.text(0, 6) == "t";
    return claim;
}

// Writes the installments and marks the chunk done in one transaction, so neither is ever stored
// without the other. If attempt 1 loses its lease and another process claims the chunk as attempt
// 2, the late save of attempt 1 finds 2 in the row and is refused without writing anything.
SaveOutcome RunLedger::save(const Claim& claim, const std::vector<Loan>& loans,
                            const std::vector<double>& installments) {
    const PgValue run = pg_value(claim.run), seq = pg_value(claim.seq);
    const auto outcome = link_.retrying([&](PgLink& link) {
        // The preparation belongs to one connection, so it is repeated once the link has connected
        // anew. It sits inside the retried work because a reconnection can happen between two
        // tries.
        if (prepared_for_ != link.reconnections()) {
            prepare_saving(link);
            prepared_for_ = link.reconnections();
        }
        link.run("BEGIN");
        try {
            // The chunk's row, locked: no claim can take the chunk over
            // while this transaction decides.
            const PgRows held = link.run(
                "SELECT STATE, ATTEMPT, LEASE_UNTIL > now() FROM KUVRA_CHUNK WHERE RUN = $1 AND SEQ = $2 FOR UPDATE",
                {run, seq});
            // Comparing the attempt is enough to know the owner, since every claim raises it.
            const bool mine = held.count() == 1 && held.whole(0, 1) == claim.attempt;
            if (mine && held.text(0, 0) == "done") {
                // An earlier try of this very save committed before its
                // connection broke.
                link.run("ROLLBACK");
                return SaveOutcome::saved;
            }
            // A lease that has run out is refused even if nobody has taken the chunk yet. This
            // test must follow the one for 'done', or a repeated save that had already been
            // committed would count as refused.
            if (!mine || held.text(0, 0) != "claimed" || held.text(0, 2) != "t") {
                link.run("ROLLBACK");
                return SaveOutcome::refused;
            }
            const std::int64_t changed = save_installments(link, claim.range, loans, installments);
            link.run(
                "UPDATE KUVRA_CHUNK SET STATE = 'done', SAVED = $3, CHANGED = $4, SAVES = SAVES + 1, DONE_AT = now(), "
                "LEASE_UNTIL = NULL WHERE RUN = $1 AND SEQ = $2",
                {run, seq, pg_value(static_cast<std::int64_t>(loans.size())), pg_value(changed)});
            link.run(
                "UPDATE KUVRA_PROCESS SET LOANS_DONE = LOANS_DONE + $4, CHUNKS_DONE = CHUNKS_DONE + 1, "
                "LAST_HEARD = now() WHERE RUN = $1 AND HOST = $2 AND PID = $3",
                [&] {
                    auto values = with_process({run}, process_);
                    values.push_back(pg_value(static_cast<std::int64_t>(loans.size())));
                    return values;
                }());
            link.run("COMMIT");
            return SaveOutcome::saved;
        } catch (...) {
            // The connection must be out of the transaction before the exception reaches retrying,
            // which may run this work again from its BEGIN.
            link.rollback_quietly();
            throw;
        }
    });
    if (outcome == SaveOutcome::refused) {
        // Counted after the save's transaction has ended, because that one was rolled back and
        // would have taken the count with it.
        link_.retrying([&](PgLink& link) {
            return link.run("UPDATE KUVRA_RUN SET REFUSED_SAVES = REFUSED_SAVES + 1 WHERE ID = $1", {run});
        });
    }
    return outcome;
}

// Ends the run once no chunk is left undone; any process may call it, and repeated calls change
// nothing. The outer SELECT still sees the run as it was before the update in the same statement,
// so the call that ends the run learns it from `finished`, and later calls from STATE. A run whose
// row is gone counts as over, so that nobody waits for it forever.
bool RunLedger::finish_if_done(std::int64_t run) {
    const PgRows rows = link_.retrying([&](PgLink& link) {
        return link.run(
            "WITH finished AS (UPDATE KUVRA_RUN SET STATE = 'done', ENDED = now() WHERE ID = $1 AND STATE = 'running' "
            "AND NOT EXISTS (SELECT 1 FROM KUVRA_CHUNK WHERE RUN = $1 AND STATE <> 'done') RETURNING ID) "
            "SELECT STATE = 'done' OR EXISTS (SELECT 1 FROM finished) FROM KUVRA_RUN WHERE ID = $1",
            {pg_value(run)});
    });
    return rows.count() == 0 || rows.text(0, 0) == "t";
}

void RunLedger::leave(std::int64_t run) {
    link_.retrying([&](PgLink& link) {
        return link.run(
            "UPDATE KUVRA_PROCESS SET LEFT_AT = now(), LAST_HEARD = now() WHERE RUN = $1 AND HOST = $2 AND PID = $3",
            with_process({pg_value(run)}, process_));
    });
}

// The link is kept by reference and must outlive the heartbeat.
Heartbeat::Heartbeat(PgLink& link, ProcessName process, double lease_seconds)
    : link_(link), process_(std::move(process)), lease_(*pg_value(lease_seconds)) {}

void Heartbeat::beat(std::int64_t run, const std::optional<Claim>& held) {
    // Rows that a save or a claim holds are passed over rather than waited
    // for: the heartbeat never stands still behind them.
    link_.retrying([&](PgLink& link) {
        return link.run(
            "UPDATE KUVRA_PROCESS SET LAST_HEARD = now() WHERE (RUN, HOST, PID) IN (SELECT RUN, HOST, PID FROM "
            "KUVRA_PROCESS WHERE RUN = $1 AND HOST = $2 AND PID = $3 FOR UPDATE SKIP LOCKED)",
            with_process({pg_value(run)}, process_));
    });
    if (!held) return;
    // Only a lease that is still running and still belongs to this attempt is extended. One that
    // has run out is not revived, so a chunk open to takeover stays open.
    link_.retrying([&](PgLink& link) {
        return link.run(
            "UPDATE KUVRA_CHUNK SET LEASE_UNTIL = now() + $4::double precision * interval '1 second' "
            "WHERE (RUN, SEQ) IN (SELECT RUN, SEQ FROM KUVRA_CHUNK WHERE RUN = $1 AND SEQ = $2 AND ATTEMPT = $3 "
            "AND STATE = 'claimed' AND LEASE_UNTIL > now() FOR UPDATE SKIP LOCKED)",
            {pg_value(held->run), pg_value(held->seq), pg_value(held->attempt), lease_});
    });
}

}  // namespace kuvra::host::shared_run
