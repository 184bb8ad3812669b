#include "db/pg/shared_run_tables.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "db/pg/pg_replication.hpp"
#include "db/pg/schema_steps.hpp"

namespace kuvra::host::pg {

namespace {

// The SQL of the lease of the process row `row` (an alias of KUVRA_PROCESS):
// its LEASE_SECONDS, or on tables that lack the column the default lease,
// so that a reader that may not change the tables reads either.
std::string process_lease_sql(const std::string& row) {
    // A row's JSON holds the columns the table has.
    return "coalesce((to_jsonb(" + row + ") ->> 'lease_seconds')::double precision, 30)";
}

constexpr const char* utc_text = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";

std::optional<RunStatus> read_last_run(Connection& link) {
    const std::string run_sql =
        std::string("SELECT ID, STATE, to_char(STARTED AT TIME ZONE 'UTC', ") + utc_text +
        "), coalesce(to_char(ENDED AT TIME ZONE 'UTC', " + utc_text +
        "), ''), LOANS, CHUNKS, TAKEOVERS, REFUSED_SAVES, "
        "extract(epoch FROM coalesce(ENDED, now()) - STARTED)::double precision "
        "FROM KUVRA_RUN ORDER BY STATE = 'running' DESC, ID DESC LIMIT 1";
    return link.reading(
        [&](Connection& l) -> std::optional<RunStatus> {
            const Result run = l.query(run_sql.c_str());
            if (run.rows() == 0) return std::nullopt;
            RunStatus status;
            status.id = whole(run, 0, 0);
            status.state = run.text(0, 1);
            status.started = run.text(0, 2);
            status.ended = run.text(0, 3);
            status.loans = whole(run, 0, 4);
            status.chunks = whole(run, 0, 5);
            status.takeovers = whole(run, 0, 6);
            status.refused_saves = whole(run, 0, 7);
            status.seconds = real(run, 0, 8);
            // A process that works is heard from every third of its lease;
            // one that left, or has not been heard from for its lease, works
            // no more.
            const std::string chunks_sql =
                "SELECT count(*) FILTER (WHERE STATE = 'done'), count(*) FILTER (WHERE STATE = 'claimed'), "
                "count(*) FILTER (WHERE STATE = 'pending'), "
                "count(*) FILTER (WHERE STATE = 'claimed' AND LEASE_UNTIL <= now()), "
                "coalesce(sum(LOANS) FILTER (WHERE STATE = 'done'), 0), "
                "count(*) FILTER (WHERE STATE = 'claimed' AND LEASE_UNTIL > now()), "
                "extract(epoch FROM now() - greatest((SELECT max(LAST_HEARD) FROM KUVRA_PROCESS WHERE RUN = $1), "
                "(SELECT STARTED FROM KUVRA_RUN WHERE ID = $1)))::double precision, "
                "(SELECT count(*) FROM KUVRA_PROCESS p WHERE p.RUN = $1 AND p.LEFT_AT IS NULL "
                "AND now() - p.LAST_HEARD < " + process_lease_sql("p") + " * interval '1 second') "
                "FROM KUVRA_CHUNK WHERE RUN = $1";
            const Result chunks = l.query(chunks_sql.c_str(), Params().add(status.id));
            status.chunks_done = whole(chunks, 0, 0);
            status.chunks_claimed = whole(chunks, 0, 1);
            status.chunks_pending = whole(chunks, 0, 2);
            status.leases_expired = whole(chunks, 0, 3);
            status.loans_done = whole(chunks, 0, 4);
            status.leases_live = whole(chunks, 0, 5);
            status.seconds_unheard = std::max(0.0, real(chunks, 0, 6));
            status.abandoned = status.state == "running" && whole(chunks, 0, 7) == 0;
            const Result processes = l.query(
                "SELECT HOST, PID, LOANS_DONE, CHUNKS_DONE, "
                "extract(epoch FROM LAST_HEARD - JOINED)::double precision, "
                "extract(epoch FROM now() - LAST_HEARD)::double precision, LEFT_AT IS NOT NULL "
                "FROM KUVRA_PROCESS WHERE RUN = $1 ORDER BY HOST, PID",
                Params().add(status.id));
            for (int row = 0; row < processes.rows(); ++row) {
                ProcessStatus process;
                process.host = processes.text(row, 0);
                process.pid = whole(processes, row, 1);
                process.loans_done = whole(processes, row, 2);
                process.chunks_done = whole(processes, row, 3);
                const double active = real(processes, row, 4);
                process.loans_per_second = active > 0 ? static_cast<double>(process.loans_done) / active : 0;
                process.seconds_since_heard = std::max(0.0, real(processes, row, 5));
                process.left = is_true(processes, row, 6);
                status.processes.push_back(std::move(process));
            }
            return status;
        });  // one snapshot for the three reads, so that their counts agree
}

class ServerRunTables final : public SharedRunTables {
public:
    ServerRunTables(const std::string& uri, std::chrono::milliseconds wait) : link_(uri, wait) {}

    std::string label() const override { return link_.label(); }
    std::string missing_tables() override { return missing_run_tables(link_); }
    void require_primary(std::string_view command) override { pg::require_primary(link_, command); }
    std::int64_t first_open_run() override { return pg::first_open_run(link_); }
    std::optional<RunStatus> last_run() override { return read_last_run(link_); }

    std::optional<std::int64_t> cancel_run(std::int64_t under_way) override {
        return link_.transaction(
            [](Connection& l) -> std::optional<std::int64_t> {
                upgrade(l, cancelled_runs);
                // The same row the run's end marks done: whichever comes first wins.
                const Result cancelled = l.query(
                    "UPDATE KUVRA_RUN SET STATE = 'cancelled', ENDED = now() WHERE STATE = 'running' RETURNING ID", {},
                    "cannot cancel the run");
                if (cancelled.rows() == 0) return std::nullopt;
                return whole(cancelled, 0, 0);
            },
            [&](Connection& l) -> std::optional<std::optional<std::int64_t>> {
                const Result state = l.query("SELECT STATE FROM KUVRA_RUN WHERE ID = $1", Params().add(under_way),
                                             "cannot read the run");
                if (state.rows() == 1 && state.text(0, 0) == "cancelled") return std::optional<std::int64_t>(under_way);
                return std::nullopt;
            });
    }

    CancelCounts cancel_counts(std::int64_t run) override {
        const Result counts = link_.retrying([&](Connection& l) {
            return l.query(
                "SELECT count(*), count(*) FILTER (WHERE STATE = 'done'), "
                "count(*) FILTER (WHERE STATE = 'claimed' AND LEASE_UNTIL > now()), "
                "(SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = $1), "
                "(SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = $1 AND LEFT_AT IS NOT NULL) "
                "FROM KUVRA_CHUNK WHERE RUN = $1",
                Params().add(run), "cannot read the run");
        });
        CancelCounts counted;
        counted.chunks = whole(counts, 0, 0);
        counted.chunks_done = whole(counts, 0, 1);
        counted.claimed = whole(counts, 0, 2);
        counted.processes = whole(counts, 0, 3);
        counted.left = whole(counts, 0, 4);
        return counted;
    }

private:
    Connection link_;
};

}  // namespace

std::string missing_run_tables(Connection& link) {
    return lacks(link, run_tables);
}

std::int64_t first_open_run(Connection& link) {
    // The run under way is the last one: no run starts while one runs.
    return whole(link.retrying([](Connection& l) {
        return l.query(
            "SELECT coalesce((SELECT ID FROM KUVRA_RUN WHERE STATE = 'running'), "
            "(SELECT coalesce(max(ID), 0) + 1 FROM KUVRA_RUN))",
            {}, "cannot read the runs");
    }), 0, 0);
}

}  // namespace kuvra::host::pg

namespace kuvra::host {

std::unique_ptr<SharedRunTables> SharedRunTables::open(const std::string& uri, std::chrono::milliseconds wait) {
    return std::make_unique<pg::ServerRunTables>(uri, wait);
}

}  // namespace kuvra::host
