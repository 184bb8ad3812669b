#include "db/pg/pg_replication.hpp"

#include <algorithm>
#include <set>
#include <thread>

namespace kuvra::host::pg {

StandbyReplay wait_for_standbys(Connection& link, const std::string& lsn, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + wait;
    StandbyReplay outcome;
    // The WAL senders by pid: one that restarts is another standby's
    // stream, which the first look did not see.
    std::set<std::int64_t> watched;
    bool first = true;
    auto pause = std::chrono::milliseconds(10);
    try {
        for (;;) {
            // A role without pg_read_all_stats sees a sender's pid alone.
            const Result senders = link.query(
                "SELECT r.pid, r.state IS NULL, r.state = 'streaming' AND r.replay_lsn IS NOT NULL, "
                "coalesce(r.replay_lsn >= $1::pg_lsn, false) FROM pg_stat_replication r "
                "WHERE NOT EXISTS (SELECT 1 FROM pg_replication_slots s WHERE s.active_pid = r.pid "
                "AND s.slot_type = 'logical')",
                Params().add(std::string_view(lsn)), "cannot read the standbys' positions");
            int replayed = 0;
            for (int row = 0; row < senders.rows(); ++row) {
                const std::int64_t pid = whole(senders, row, 0);
                if (first) {
                    if (is_true(senders, row, 1)) ++outcome.unknown;
                    if (is_true(senders, row, 2)) watched.insert(pid);
                }
                if (watched.count(pid) > 0 && is_true(senders, row, 3)) ++replayed;
            }
            first = false;
            outcome.streaming = static_cast<int>(watched.size());
            outcome.replayed = replayed;
            const auto now = Clock::now();
            if (replayed == outcome.streaming || now >= deadline) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    } catch (const std::exception& failure) {
        outcome.failure = failure.what();
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

void require_primary(Connection& link, std::string_view command) {
    const Result recovering = link.retrying([](Connection& l) {
        return l.query("SELECT pg_is_in_recovery()", {}, "cannot tell whether the server takes writes");
    });
    if (!is_true(recovering, 0, 0)) return;
    throw DataError(link.label() + ": the server is a standby, which is read-only: " + std::string(command) +
                    " writes: give it the primary (target_session_attrs=read-write picks it out of several hosts)");
}

}  // namespace kuvra::host::pg
