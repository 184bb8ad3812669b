#include "run/shared/run_status.hpp"

#include <algorithm>
#include <string>

#include "base/errors.hpp"
#include "db/pg/pg_connection.hpp"
#include "run/shared/run_ledger.hpp"
#include "run/shared/run_tables.hpp"

namespace kuvra::host::shared_run {

namespace {

constexpr const char* utc_text = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";

std::optional<RunStatus> read_status(pg::Connection& link) {
    const std::string run_sql =
        std::string("SELECT ID, STATE, to_char(STARTED AT TIME ZONE 'UTC', ") + utc_text +
        "), coalesce(to_char(ENDED AT TIME ZONE 'UTC', " + utc_text +
        "), ''), LOANS, CHUNKS, TAKEOVERS, REFUSED_SAVES, "
        "extract(epoch FROM coalesce(ENDED, now()) - STARTED)::double precision "
        "FROM KUVRA_RUN ORDER BY STATE = 'running' DESC, ID DESC LIMIT 1";
    return link.reading(
        [&](pg::Connection& l) -> std::optional<RunStatus> {
            const pg::Result run = l.query(run_sql.c_str());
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
            const pg::Result chunks = l.query(chunks_sql.c_str(), pg::Params().add(status.id));
            status.chunks_done = whole(chunks, 0, 0);
            status.chunks_claimed = whole(chunks, 0, 1);
            status.chunks_pending = whole(chunks, 0, 2);
            status.leases_expired = whole(chunks, 0, 3);
            status.loans_done = whole(chunks, 0, 4);
            status.leases_live = whole(chunks, 0, 5);
            status.seconds_unheard = std::max(0.0, real(chunks, 0, 6));
            status.abandoned = status.state == "running" && whole(chunks, 0, 7) == 0;
            const pg::Result processes = l.query(
                "SELECT HOST, PID, LOANS_DONE, CHUNKS_DONE, "
                "extract(epoch FROM LAST_HEARD - JOINED)::double precision, "
                "extract(epoch FROM now() - LAST_HEARD)::double precision, LEFT_AT IS NOT NULL "
                "FROM KUVRA_PROCESS WHERE RUN = $1 ORDER BY HOST, PID",
                pg::Params().add(status.id));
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
            status.seconds_left = seconds_left(status);
            return status;
        });  // one snapshot for the three reads, so that their counts agree
}

}  // namespace

std::optional<RunStatus> read_server_status(const std::string& uri, std::chrono::milliseconds wait) {
    pg::Connection link(uri, wait);
    if (const std::string missing = RunLedger::missing_tables(link); !missing.empty()) {
        throw DataError(link.label() + ": " + missing);
    }
    return read_status(link);
}

}  // namespace kuvra::host::shared_run
