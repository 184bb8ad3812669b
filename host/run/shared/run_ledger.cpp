#include "run/shared/run_ledger.hpp"

#include <cctype>
#include <cmath>
#include <future>

#include "base/errors.hpp"
#include "db/loan_changes.hpp"
#include "db/pg/pg_history.hpp"
#include "db/pg/pg_pay_ledger.hpp"
#include "db/pg/schema_steps.hpp"
#include "db/pg/shared_run_tables.hpp"
#include "run/shared/lent_sessions.hpp"

namespace kuvra::host::shared_run {

namespace {

// The run, then this process's host and pid: $1, $2, $3.
pg::Params with_process(std::int64_t run, const ProcessName& process) {
    pg::Params parameters;
    parameters.add(run).add(std::string_view(process.host)).add(process.pid);
    return parameters;
}

// The history's part for a chunk's changed loans (indexes into `loans`,
// in key order).
HistoryPart history_part(const Claim& claim, const std::vector<Loan>& loans, const std::vector<double>& installments,
                         const std::vector<std::size_t>& changed) {
    ChangeListWriter writer;
    for (const std::size_t i : changed) {
        const double after = installments[i];
        writer.add({loans[i].key_a, loans[i].key_b, loans[i].installment,
                    std::isnan(after) ? std::nullopt : std::optional<double>(after)});
    }
    HistoryPart part;
    part.run = claim.run;
    part.part = claim.seq;
    part.first_a = writer.first_key_a();
    part.first_b = writer.first_key_b();
    part.last_a = writer.last_key_a();
    part.last_b = writer.last_key_b();
    part.changes = static_cast<std::int64_t>(writer.count());
    part.list = writer.bytes();
    return part;
}

// The run of a row (ID, LOANS, CHUNKS); none without a row.
std::optional<RunJoined> run_of(const pg::Result& rows) {
    if (rows.rows() == 0) return std::nullopt;
    RunJoined run;
    run.id = whole(rows, 0, 0);
    run.loans = whole(rows, 0, 1);
    run.chunks = whole(rows, 0, 2);
    return run;
}

std::optional<std::pair<std::string, std::string>> key_at(const pg::Result& rows, int row, int column) {
    if (rows.is_null(row, column)) return std::nullopt;
    return std::make_pair(std::string(rows.text(row, column)), std::string(rows.text(row, column + 1)));
}

}  // namespace

RunLedger::RunLedger(pg::Connection& link, ProcessName process, const Lease& lease)
    : link_(link), process_(std::move(process)), lease_(lease) {}

std::string RunLedger::missing_tables(pg::Connection& link) {
    return pg::missing_run_tables(link);
}

std::string RunLedger::missing_rights(pg::Connection& link) {
    // Each right in the order a run needs it; the first one missing is
    // named, in the server's words and in the right's own. Column rights
    // count: UPDATE on MSP's Cuota alone is enough.
    struct Right {
        const char* table;  // none: TEMPORARY on the database
        const char* verb;
        const char* privilege;
        const char* work;
    };
    static constexpr Right rights[] = {
        {"CMP", "read", "SELECT", "cannot read the loans"},
        {"SETTINGS", "read", "SELECT", "cannot read the loans"},
        {"LIB", "read", "SELECT", "cannot read the loans"},
        {"MSP", "read", "SELECT", "cannot read the loans"},
        {"MSP", "update", "UPDATE", "cannot save the installments"},
        {nullptr, "create temporary tables", "TEMPORARY", "cannot save the installments"},
        {"KUVRA_RUN", "read", "SELECT", "cannot take part in the run"},
        {"KUVRA_RUN", "add rows to", "INSERT", "cannot take part in the run"},
        {"KUVRA_RUN", "update", "UPDATE", "cannot take part in the run"},
        {"KUVRA_CHUNK", "read", "SELECT", "cannot take part in the run"},
        {"KUVRA_CHUNK", "add rows to", "INSERT", "cannot take part in the run"},
        {"KUVRA_CHUNK", "update", "UPDATE", "cannot take part in the run"},
        {"KUVRA_PROCESS", "read", "SELECT", "cannot take part in the run"},
        {"KUVRA_PROCESS", "add rows to", "INSERT", "cannot take part in the run"},
        {"KUVRA_PROCESS", "update", "UPDATE", "cannot take part in the run"},
    };
    for (const Right& right : rights) {
        if (right.table == nullptr) {
            const pg::Result held = link.query(
                "SELECT has_database_privilege(current_database(), 'TEMPORARY'), current_database()", {},
                "cannot read the user's rights");
            if (is_true(held, 0, 0)) continue;
            const std::string database(held.text(0, 1));
            return std::string(right.work) + ": permission denied to create temporary tables in database " +
                   database + ": the user has no right to " + right.verb + " (" + right.privilege + ") in database " +
                   database;
        }
        // UPDATE of the one column a save writes is enough on MSP.
        const pg::Result held = link.query(
            "SELECT CASE WHEN $2 = 'UPDATE' AND lower($1) = 'msp' THEN has_column_privilege('msp', 'cuota', 'UPDATE') "
            "ELSE has_table_privilege(lower($1), $2) END",
            pg::Params().add(std::string_view(right.table)).add(std::string_view(right.privilege)),
            "cannot read the user's rights");
        if (is_true(held, 0, 0)) continue;
        std::string lower = right.table;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::string(right.work) + ": permission denied for table " + lower + ": the user has no right to " +
               right.verb + " (" + right.privilege + ") table " + right.table;
    }
    // The history of changes, which every save adds to (made by the run's
    // start where it is not there yet).
    if (pg::has_history_table(link)) {
        for (const auto& [privilege, verb] : {std::pair{"SELECT", "read"}, std::pair{"INSERT", "add rows to"}}) {
            if (is_true(link.query("SELECT has_table_privilege('kuvra_history', $1)", pg::Params().add(privilege),
                                   "cannot read the user's rights"),
                        0, 0)) {
                continue;
            }
            return std::string("cannot record the changes: permission denied for table kuvra_history: the user has "
                               "no right to ") +
                   verb + " (" + privilege + ") table KUVRA_HISTORY";
        }
    }
    return {};
}

std::int64_t RunLedger::first_open_run(pg::Connection& link) {
    return pg::first_open_run(link);
}

RunJoined RunLedger::join_or_start(std::int64_t chunk_size, std::int64_t first_open,
                                   const std::function<void()>& check) {
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    for (;;) {
        auto joined = link_.transaction([&](pg::Connection& link) -> std::optional<RunJoined> {
            RunJoined run;
            // Run numbers go on past those of a history that a copy brought
            // from another database.
            if (pg::has_history_table(link)) {
                link.query(
                    "SELECT setval(pg_get_serial_sequence('kuvra_run', 'id'), h.last) FROM (SELECT max(RUN) AS last "
                    "FROM KUVRA_HISTORY) h WHERE h.last > coalesce((SELECT max(ID) FROM KUVRA_RUN), 0)",
                    {}, "cannot start a run");
            }
            // The unique index on the running run makes a second insert wait
            // for the first one's transaction, then do nothing.
            // A pay run under way deducts what the installments make due:
            // no run starts beside it.
            pg::refuse_during_pay_run(link);
            link.query("SAVEPOINT starting", {}, "cannot start a run");
            const pg::Result inserted = link.query(
                "INSERT INTO KUVRA_RUN (STATE, CHUNK_SIZE) VALUES ('running', $1) ON CONFLICT DO NOTHING RETURNING ID",
                pg::Params().add(chunk_size), "cannot start a run");
            // A run that ended since this process began (it waited behind
            // that run's start, or was stopped in its own until the others
            // had done it) is the run it was started for: it takes part in
            // that one, and starts none.
            const bool inserted_here = inserted.rows() == 1;
            std::optional<RunJoined> under_way;
            if (!inserted_here) under_way = running_run(link);
            if (under_way) {
                run = *under_way;
            } else if (auto ended = ended_since(link, first_open)) {
                if (inserted_here) link.query("ROLLBACK TO SAVEPOINT starting", {}, "cannot start a run");
                run = *ended;
            } else if (inserted_here) {
                run.id = whole(inserted, 0, 0);
                run.started_here = true;
                make_chunks(link, run, chunk_size, check);
            } else {
                return std::nullopt;  // the start it waited for was undone: start one
            }
            // Heard from as it joins, however long the start took: its
            // first beat comes a third of a lease later.
            link.query(
                "INSERT INTO KUVRA_PROCESS (RUN, HOST, PID, LEASE_SECONDS, LAST_HEARD) "
                "VALUES ($1, $2, $3, $4, clock_timestamp()) ON CONFLICT (RUN, HOST, PID) DO UPDATE "
                "SET LAST_HEARD = clock_timestamp(), LEASE_SECONDS = $4, LEFT_AT = NULL",
                with_process(run.id, process_).add(lease_.seconds()), "cannot join the run");
            return run;
        }, [&](pg::Connection& link) { return joined_earlier(link, first_open); });
        if (joined) return *joined;
        // The running run it waited for vanished (its start was rolled
        // back): tried again, within the wait.
        const auto now = std::chrono::steady_clock::now();
        if (!give_up_at) give_up_at = now + link_.wait();
        if (now >= *give_up_at) {
            throw DataError(link_.label() + ": cannot start a run: the start of another process it waited for was "
                            "undone again and again for --wait");
        }
    }
}

std::optional<std::optional<RunJoined>> RunLedger::joined_earlier(pg::Connection& link, std::int64_t first_open) {
    // Its row in a run it was started for: that run, which it joins (as a
    // start tried again would: the run is there now).
    auto run = run_of(link.query(
        "SELECT r.ID, r.LOANS, r.CHUNKS FROM KUVRA_RUN r JOIN KUVRA_PROCESS p ON p.RUN = r.ID "
        "WHERE r.ID >= $1 AND p.HOST = $2 AND p.PID = $3 AND p.LEFT_AT IS NULL ORDER BY r.ID DESC LIMIT 1",
        with_process(first_open, process_), "cannot join the run"));
    if (!run) return std::nullopt;
    return run;
}

std::optional<RunJoined> RunLedger::running_run(pg::Connection& link) {
    return run_of(link.query("SELECT ID, LOANS, CHUNKS FROM KUVRA_RUN WHERE STATE = 'running'", {},
                             "cannot join the run"));
}

std::optional<RunJoined> RunLedger::ended_since(pg::Connection& link, std::int64_t first_open) {
    return run_of(link.query(
        "SELECT ID, LOANS, CHUNKS FROM KUVRA_RUN WHERE ID >= $1 AND STATE <> 'running' ORDER BY ID DESC LIMIT 1",
        pg::Params().add(first_open), "cannot start a run"));
}

void RunLedger::make_chunks(pg::Connection& link, RunJoined& run, std::int64_t chunk_size,
                            const std::function<void()>& check) {
    // The history its saves record the changes in, in a database made
    // before it was kept.
    pg::upgrade(link, pg::history_of_changes);
    auto checked = std::async(std::launch::async, check);
    // One statement, so one snapshot of the loans that exist now. Each
    // chunk begins `chunk_size` keys after the one before (a hop through
    // the primary key's index), and ends where the next begins; the first
    // has no lower end, the last no upper.
    link.query(
        "INSERT INTO KUVRA_CHUNK (RUN, SEQ, FROM_A, FROM_B, UNTIL_A, UNTIL_B, LOANS) "
        "WITH RECURSIVE starts (seq, a, b) AS ("
        "(SELECT 1, KEY_A, KEY_B FROM MSP ORDER BY KEY_A, KEY_B OFFSET $2 LIMIT 1) UNION ALL "
        "(SELECT s.seq + 1, m.KEY_A, m.KEY_B FROM starts s, LATERAL (SELECT KEY_A, KEY_B FROM MSP "
        "WHERE (KEY_A, KEY_B) >= (s.a, s.b) ORDER BY KEY_A, KEY_B OFFSET $2 LIMIT 1) m)), "
        "bounds AS (SELECT 0 AS seq, NULL::text AS a, NULL::text AS b WHERE EXISTS (SELECT 1 FROM MSP) "
        "UNION ALL SELECT seq, a, b FROM starts) "
        "SELECT $1, seq, a, b, lead(a) OVER (ORDER BY seq), lead(b) OVER (ORDER BY seq), $2 FROM bounds",
        pg::Params().add(run.id).add(chunk_size), "cannot start a run");
    // The last chunk holds what is left after the others.
    link.query(
        "UPDATE KUVRA_CHUNK c SET LOANS = (SELECT count(*) FROM MSP WHERE c.FROM_A IS NULL "
        "OR (KEY_A, KEY_B) >= (c.FROM_A, c.FROM_B)) WHERE RUN = $1 AND UNTIL_A IS NULL",
        pg::Params().add(run.id), "cannot start a run");
    const pg::Result counted = link.query(
        "UPDATE KUVRA_RUN SET LOANS = c.loans, CHUNKS = c.chunks, "
        "STATE = CASE WHEN c.chunks = 0 THEN 'done' ELSE 'running' END, "
        "ENDED = CASE WHEN c.chunks = 0 THEN now() END "
        "FROM (SELECT coalesce(sum(LOANS), 0) AS loans, count(*) AS chunks FROM KUVRA_CHUNK WHERE RUN = $1) c "
        "WHERE ID = $1 RETURNING KUVRA_RUN.LOANS, KUVRA_RUN.CHUNKS",
        pg::Params().add(run.id), "cannot start a run");
    run.loans = whole(counted, 0, 0);
    run.chunks = whole(counted, 0, 1);
    // The check may take longer than the session may stay idle in its
    // transaction: a statement now and then shows the server that this
    // process is still there (and if it is not, the server rolls the start
    // back within a lease).
    const auto ping = lease_.heartbeat();
    while (checked.wait_for(ping) != std::future_status::ready) link.query("SELECT 1");
    checked.get();
}

std::optional<Claim> RunLedger::claim(std::int64_t run) {
    const pg::Result rows = link_.retrying([&](pg::Connection& link) {
        return link.query(
            "WITH next AS (SELECT RUN, SEQ, STATE FROM KUVRA_CHUNK WHERE RUN = $1 AND STATE <> 'done' "
            "AND (STATE = 'pending' OR LEASE_UNTIL <= now()) "
            "AND EXISTS (SELECT 1 FROM KUVRA_RUN WHERE ID = $1 AND STATE = 'running') "
            "ORDER BY SEQ LIMIT 1 FOR UPDATE SKIP LOCKED), "
            "claimed AS (UPDATE KUVRA_CHUNK c SET STATE = 'claimed', ATTEMPT = c.ATTEMPT + 1, OWNER_HOST = $2, "
            "OWNER_PID = $3, LEASE_UNTIL = now() + $4::double precision * interval '1 second' "
            "FROM next WHERE c.RUN = next.RUN AND c.SEQ = next.SEQ "
            "RETURNING c.SEQ, c.ATTEMPT, c.FROM_A, c.FROM_B, c.UNTIL_A, c.UNTIL_B, next.STATE = 'claimed' AS takeover), "
            "counted AS (UPDATE KUVRA_RUN SET TAKEOVERS = TAKEOVERS + 1 WHERE ID = $1 "
            "AND EXISTS (SELECT 1 FROM claimed WHERE takeover)) "
            "SELECT SEQ, ATTEMPT, FROM_A, FROM_B, UNTIL_A, UNTIL_B, takeover FROM claimed",
            with_process(run, process_).add(lease_.seconds()), "cannot claim a chunk");
    });
    if (rows.rows() == 0) return std::nullopt;
    Claim claim;
    claim.run = run;
    claim.seq = whole(rows, 0, 0);
    claim.attempt = whole(rows, 0, 1);
    claim.range.from = key_at(rows, 0, 2);
    claim.range.until = key_at(rows, 0, 4);
    claim.takeover = is_true(rows, 0, 6);
    return claim;
}

SaveOutcome RunLedger::save(const Claim& claim, const std::vector<Loan>& loans,
                            const std::vector<double>& installments) {
    // A chunk done under this very claim: an earlier try of this save
    // committed before its connection broke. What it recorded is in the
    // history.
    const auto saved_earlier = [&](pg::Connection& link) -> std::optional<SaveOutcome> {
        const pg::Result seen = link.query(
            "SELECT STATE, CASE WHEN OWNER_HOST = $2 AND OWNER_PID = $3 THEN ATTEMPT ELSE -1 END, "
            "coalesce(CHANGED, 0) FROM KUVRA_CHUNK WHERE RUN = $1 AND SEQ = $4",
            with_process(claim.run, process_).add(claim.seq), "cannot save the installments");
        if (seen.rows() != 1 || whole(seen, 0, 1) != claim.attempt || seen.text(0, 0) != "done") return std::nullopt;
        std::optional<HistoryPart> recorded;
        if (whole(seen, 0, 2) > 0) recorded = pg::history_part(link, claim.run, claim.seq);
        return SaveOutcome{true, whole(seen, 0, 2), std::move(recorded)};
    };
    const auto outcome = link_.transaction([&](pg::Connection& link) {
        // The save's table, made in the save's transaction on a new
        // connection: a save rolled back takes it with it, and the next
        // one makes it again.
        bool made_here = false;
        if (prepared_for_ != link.reconnections()) {
            // A session of the run's own is a new one here, without the
            // table: one that has it is another client's, lent by a pooler.
            if (is_true(link.query("SELECT to_regclass('pg_temp.kuvra_saving') IS NOT NULL", {},
                                   "cannot save the installments"),
                        0, 0)) {
                throw DataError(needs_a_session(link.label(), "kuvra run",
                                                "its save found another client's table on its session, as behind a "
                                                "transaction pooler"));
            }
            prepare_saving(link);
            prepared_for_ = link.reconnections();
            made_here = true;
        }
        const auto roll_back = [&](SaveOutcome outcome) {
            link.query("ROLLBACK");
            if (made_here) prepared_for_ = ~0u;
            return outcome;
        };
        try {
            if (claim.takeover) {
                // The process the chunk was taken from may hold its loans'
                // rows until the server ends its transaction.
                link.query("SELECT set_config('lock_timeout', $1, true)",
                           pg::Params().add(static_cast<std::int64_t>(lease_.takeover_lock_wait(link.wait()).count())),
                           "cannot save the installments");
            }
            // A claim that lost the chunk sends nothing: refused at once.
            // The claim is its attempt and its owner: after a failover to a
            // standby that had not received every claim, another process may
            // claim the chunk under the same attempt.
            // And whether the session is still the one the save's table was
            // made on.
            const pg::Result seen = link.query(
                "SELECT STATE, CASE WHEN OWNER_HOST = $2 AND OWNER_PID = $3 THEN ATTEMPT ELSE -1 END, "
                "coalesce(CHANGED, 0), to_regclass('pg_temp.kuvra_saving') IS NOT NULL "
                "FROM KUVRA_CHUNK WHERE RUN = $1 AND SEQ = $4",
                with_process(claim.run, process_).add(claim.seq), "cannot save the installments");
            if (seen.rows() == 1 && whole(seen, 0, 1) == claim.attempt && seen.text(0, 0) == "done") {
                return roll_back(*saved_earlier(link));
            }
            if (seen.rows() != 1 || whole(seen, 0, 1) != claim.attempt || seen.text(0, 0) != "claimed") {
                return roll_back(SaveOutcome{});
            }
            if (!is_true(seen, 0, 3)) {
                throw DataError(needs_a_session(link.label(), "kuvra run",
                                                "its save found the table it made on its session gone, as behind a "
                                                "transaction pooler"));
            }
            // The installments go in before the chunk's row is locked, so
            // that a process stopped while it sends them holds no row
            // another process needs until the server ends its session
            // (within the lease: they go as parameters of a statement
            // parsed first); the loans' rows are touched only by the UPDATE
            // after them, which the server runs to its end on its own.
            pg::SavedChanges changes = save_installments(link, claim.range, loans, installments);
            std::optional<HistoryPart> recorded;
            if (changes.changed > 0) {
                recorded = history_part(claim, loans, installments, changes.loans);
                pg::add_history_part(link, *recorded);
            }
            // The fence: the chunk's row, locked, still under this claim's
            // attempt. A takeover (a new attempt) waits for this transaction
            // to end, or has happened, and then nothing is written.
            const pg::Result held = link.query(
                "SELECT STATE, CASE WHEN OWNER_HOST = $2 AND OWNER_PID = $3 THEN ATTEMPT ELSE -1 END "
                "FROM KUVRA_CHUNK WHERE RUN = $1 AND SEQ = $4 FOR UPDATE",
                with_process(claim.run, process_).add(claim.seq), "cannot save the installments");
            if (held.rows() != 1 || whole(held, 0, 1) != claim.attempt || held.text(0, 0) != "claimed") {
                return roll_back(SaveOutcome{});
            }
            link.query(
                "UPDATE KUVRA_CHUNK SET STATE = 'done', SAVED = $3, CHANGED = $4, SAVES = SAVES + 1, DONE_AT = now(), "
                "LEASE_UNTIL = NULL WHERE RUN = $1 AND SEQ = $2",
                pg::Params().add(claim.run).add(claim.seq).add(static_cast<std::int64_t>(loans.size())).add(changes.changed),
                "cannot save the installments");
            link.query(
                "UPDATE KUVRA_PROCESS SET LOANS_DONE = LOANS_DONE + $4, CHUNKS_DONE = CHUNKS_DONE + 1, "
                "LAST_HEARD = now() WHERE RUN = $1 AND HOST = $2 AND PID = $3",
                with_process(claim.run, process_).add(static_cast<std::int64_t>(loans.size())),
                "cannot save the installments");
            return SaveOutcome{true, changes.changed, std::move(recorded)};
        } catch (...) {
            if (made_here) prepared_for_ = ~0u;
            throw;
        }
    }, saved_earlier);
    if (!outcome.saved) {
        link_.retrying([&](pg::Connection& link) {
            return link.query("UPDATE KUVRA_RUN SET REFUSED_SAVES = REFUSED_SAVES + 1 WHERE ID = $1",
                            pg::Params().add(claim.run), "cannot count a refused save");
        });
    }
    return outcome;
}

RunLedger::RunEnd RunLedger::finish_if_done(std::int64_t run) {
    const pg::Result rows = link_.retrying([&](pg::Connection& link) {
        return link.query(
            "WITH finished AS (UPDATE KUVRA_RUN SET STATE = 'done', ENDED = now() WHERE ID = $1 AND STATE = 'running' "
            "AND NOT EXISTS (SELECT 1 FROM KUVRA_CHUNK WHERE RUN = $1 AND STATE <> 'done') RETURNING ID) "
            "SELECT CASE WHEN EXISTS (SELECT 1 FROM finished) THEN 'done' ELSE STATE END FROM KUVRA_RUN WHERE ID = $1",
            pg::Params().add(run), "cannot end the run");
    });
    // The run's row is never deleted; a server without it is one that took
    // over from a primary before the run's start reached it.
    if (rows.rows() == 0) {
        throw DataError(link_.label() + ": run " + std::to_string(run) +
                        " is not on the server any more (a standby that took over before it received the run?); "
                        "a new kuvra run starts again");
    }
    const std::string_view state = rows.text(0, 0);
    return state == "done" ? RunEnd::done : state == "cancelled" ? RunEnd::cancelled : RunEnd::running;
}

RunLedger::Left RunLedger::leave(std::int64_t run) {
    // Written even where the process's row is gone (a standby that took
    // over before it received the join), so that there is a commit to
    // report on.
    // After a lost commit: left when its row says so. The WAL position now
    // is past that commit's.
    const auto reported = [&](pg::Connection& link) {
        return link.query(
            "SELECT pg_current_wal_insert_lsn()::text, "
            "coalesce((SELECT STATE <> 'running' FROM KUVRA_RUN WHERE ID = $1), false)",
            pg::Params().add(run), "cannot leave the run");
    };
    const pg::Result left = link_.transaction([&](pg::Connection& link) {
        link.query("SELECT set_config('synchronous_commit', 'remote_apply', true)", {}, "cannot leave the run");
        link.query(
            "INSERT INTO KUVRA_PROCESS (RUN, HOST, PID, LEFT_AT) VALUES ($1, $2, $3, now()) "
            "ON CONFLICT (RUN, HOST, PID) DO UPDATE SET LEFT_AT = now(), LAST_HEARD = now()",
            with_process(run, process_), "cannot leave the run");
        return reported(link);
    }, [&](pg::Connection& link) -> std::optional<pg::Result> {
        const pg::Result gone = link.query("SELECT 1 FROM KUVRA_PROCESS WHERE RUN = $1 AND HOST = $2 AND PID = $3 "
                                           "AND LEFT_AT IS NOT NULL",
                                           with_process(run, process_), "cannot leave the run");
        if (gone.rows() == 0) return std::nullopt;
        return reported(link);
    });
    return Left{std::string(left.text(0, 0)), is_true(left, 0, 1)};
}

Heartbeat::Heartbeat(pg::Connection& link, ProcessName process) : link_(link), process_(std::move(process)) {}

void Heartbeat::beat(std::int64_t run, const std::vector<Claim>& held, double lease_seconds) {
    // Rows that a save or a claim holds are passed over rather than waited
    // for: the heartbeat never stands still behind them.
    link_.retrying([&](pg::Connection& link) {
        return link.query(
            "UPDATE KUVRA_PROCESS SET LAST_HEARD = now(), LEASE_SECONDS = $4 WHERE (RUN, HOST, PID) IN (SELECT RUN, "
            "HOST, PID FROM KUVRA_PROCESS WHERE RUN = $1 AND HOST = $2 AND PID = $3 FOR UPDATE SKIP LOCKED)",
            with_process(run, process_).add(lease_seconds), "cannot keep the lease");
    });
    for (const Claim& claim : held) {
        link_.retrying([&](pg::Connection& link) {
            return link.query(
                "UPDATE KUVRA_CHUNK SET LEASE_UNTIL = now() + $4::double precision * interval '1 second' "
                "WHERE (RUN, SEQ) IN (SELECT RUN, SEQ FROM KUVRA_CHUNK WHERE RUN = $1 AND SEQ = $2 AND ATTEMPT = $3 "
                "AND STATE = 'claimed' AND LEASE_UNTIL > now() FOR UPDATE SKIP LOCKED)",
                pg::Params().add(claim.run).add(claim.seq).add(claim.attempt).add(lease_seconds), "cannot keep the lease");
        });
    }
}

}  // namespace kuvra::host::shared_run
