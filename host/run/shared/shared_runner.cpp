#include "run/shared/shared_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "db/database.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "db/pg/pg_replication.hpp"
#include "db/pg/pooled_sessions.hpp"
#include "db/pg/pg_rows.hpp"
#include "db/pg/schema_steps.hpp"
#include "run/shared/chunk_calculator.hpp"
#include "base/errors.hpp"
#include "base/progress.hpp"
#include "run/shared/lent_sessions.hpp"
#include "run/shared/run_ledger.hpp"
#include "run/shared/lease.hpp"
#include "run/trace_folder.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host::shared_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// On a thread of its own, with a connection of its own: the heartbeat that
// keeps this process's lease, and the whole run's progress bar.
class Background {
public:
    Background(const std::string& uri, const SharedRunOptions& options, const ProcessName& process,
               const RunJoined& run, const pg::SessionBounds& bounds, const Lease& lease)
        : link_(uri, options.wait, bounds, &halt_, pg::Connection::FirstConnect::wait_for_server),
          heartbeat_(link_, process), lease_(lease), run_(run) {
        if (options.progress) bar_.emplace(static_cast<std::uint64_t>(run.loans));
        thread_ = std::thread([this] { loop(); });
    }
    ~Background() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // A beat or a draw under way ends within a moment, whatever the
        // server does.
        halt_ = true;
        wake_.notify_all();
        thread_.join();
        if (bar_) bar_->finish();
    }

    void hold(const Claim& claim) {
        std::lock_guard lock(mutex_);
        held_.push_back(claim);
    }
    void release(const Claim& claim) {
        std::lock_guard lock(mutex_);
        std::erase_if(held_, [&](const Claim& c) { return c.seq == claim.seq && c.attempt == claim.attempt; });
    }

private:
    void loop() {
        auto next_beat = Clock::now() + lease_.heartbeat();
        auto next_draw = Clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = Clock::now();
            try {
                if (now >= next_beat) {
                    const auto held = held_;
                    // The lease the beat records is the one the next beat
                    // is timed by.
                    const double lease = lease_.seconds();
                    const auto beat_every = lease_.heartbeat();
                    lock.unlock();
                    heartbeat_.beat(run_.id, held, lease);
                    lock.lock();
                    next_beat = now + beat_every;
                }
                if (bar_ && now >= next_draw) {
                    lock.unlock();
                    draw();
                    lock.lock();
                    next_draw = now + std::chrono::milliseconds(500);
                }
            } catch (const std::exception&) {
                // The server is away for longer than the wait: the main loop
                // meets the same and reports it; leases simply run out.
                if (!lock.owns_lock()) lock.lock();
                next_beat = Clock::now() + lease_.heartbeat();
            }
            auto until = bar_ ? std::min(next_beat, next_draw) : next_beat;
            wake_.wait_until(lock, until, [&] { return stopping_; });
        }
    }

    void draw() {
        const pg::Result rows = link_.query(
            "SELECT coalesce(sum(c.LOANS) FILTER (WHERE c.STATE = 'done'), 0), "
            "extract(epoch FROM now() - r.STARTED)::double precision FROM KUVRA_RUN r "
            "LEFT JOIN KUVRA_CHUNK c ON c.RUN = r.ID WHERE r.ID = $1 GROUP BY r.STARTED",
            pg::Params().add(run_.id));
        if (rows.rows() != 1) return;
        const auto elapsed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real(rows, 0, 1)));
        bar_->draw(static_cast<std::uint64_t>(whole(rows, 0, 0)), elapsed);
    }

    std::atomic<bool> halt_{false};
    pg::Connection link_;
    Heartbeat heartbeat_;
    const Lease& lease_;
    RunJoined run_;
    std::optional<ProgressBar> bar_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Claim> held_;
    std::thread thread_;
};

// A chunk claimed, read and computed, ready to be saved.
struct Computed {
    Claim claim;
    std::vector<Loan> loans;
    std::vector<double> installments;
    std::vector<HeldLoan> held;  // its loans held for review
    Clock::duration took{};  // from the claim to the last installment
    bool reconnected = false;  // the server went away meanwhile: `took` says nothing of the chunk
};

// Claims the next chunk and computes it, on `link`; none when no chunk can
// be claimed now.
std::optional<Computed> compute_next(RunLedger& ledger, pg::Connection& link, ChunkCalculator& calculator,
                                     Background& background, std::int64_t run, bool save_held) {
    auto claim = ledger.claim(run);
    if (!claim) return std::nullopt;
    const auto claimed = Clock::now();
    const unsigned connections_at_claim = link.reconnections();
    background.hold(*claim);
    Computed computed{*claim, link.retrying([&](pg::Connection& l) { return read_loans(l, claim->range); }), {}, {}};
    for (;;) {
        // A server that restarted while the workers computed may have left
        // them reading nothing part way: the chunk is computed again on the
        // new connections.
        const unsigned connections = link.reconnections();
        std::vector<ComputedLoan> results = calculator.compute(computed.loans);
        ChunkInstallments chunk = to_save(computed.loans, results, save_held);
        computed.installments = std::move(chunk.installments);
        computed.held = std::move(chunk.held);
        link.retrying([](pg::Connection& l) { return l.query("SELECT 1"); });
        if (link.reconnections() == connections) break;
    }
    computed.took = Clock::now() - claimed;
    computed.reconnected = link.reconnections() != connections_at_claim;
    return computed;
}

// What one lane did.
struct LaneTotals {
    std::int64_t loans = 0, changed = 0, chunks = 0, takeovers = 0, refused = 0;
    unsigned reconnections = 0;
    bool cancelled = false;  // the lane saw the run cancelled
};

// What the lanes of one process share.
struct RunState {
    explicit RunState(double lease_seconds) : lease(lease_seconds) {}
    // A lane failed: every other part ends its waits and stops.
    std::atomic<bool> failed{false};
    // The lease this process's claims get: --lease, raised when a chunk
    // takes longer to compute and save, or when a claim was lost while
    // this process worked on it.
    Lease lease;
    std::mutex mutex;
    int lost_in_a_row = 0;       // saves refused since the last one accepted
    int most_lost_in_a_row = 0;
    bool told = false;           // the line about lost claims was written
    std::exception_ptr failure;  // the first lane's failure
    // With a report: the loans this process changed, chunk by chunk.
    std::shared_ptr<ChangeList> changes;
    std::vector<ChangeList::Part> parts;
    // The loans held for review in the chunks this process saved.
    std::shared_ptr<HeldForReview> held_loans = std::make_shared<HeldForReview>();
    std::vector<HeldForReview::Part> held_parts;
};

// The loans held for review in a chunk this process saved.
void list_held(RunState& state, std::vector<HeldLoan>& held) {
    if (held.empty()) return;
    const HeldForReview::Part part = state.held_loans->put(held);
    std::lock_guard lock(state.mutex);
    state.held_parts.push_back(part);
}

// The loans a save changed, as the history recorded them, as a part of the
// process's list.
void list_saved(RunState& state, const HistoryPart& recorded) {
    const ChangeList::Part part = state.changes->put(recorded);
    std::lock_guard lock(state.mutex);
    state.parts.push_back(part);
}

// How many claims a process holds at most: each lane's chunk being saved
// and the one computed ahead. A process stopped past its lease loses that
// many saves in a row and no more.
constexpr int claims_held_at_most = 4;
// Saves refused in a row after which the process says that its claims are
// taken over before it can save them.
constexpr int lost_in_a_row_told = 2 * claims_held_at_most;

void saved(RunState& state) {
    std::lock_guard lock(state.mutex);
    state.lost_in_a_row = 0;
}

// A save refused: the claim was taken over while this process held it.
// The lease is doubled after each run of refusals a single stall can
// cause, so that a lease too short for this machine (heartbeats late under
// load) stops costing the run its work.
void lost(RunState& state, const std::string& shown) {
    std::lock_guard lock(state.mutex);
    state.most_lost_in_a_row = std::max(state.most_lost_in_a_row, ++state.lost_in_a_row);
    if (state.lost_in_a_row % claims_held_at_most == 0) {
        state.lease.raise_to(2 * state.lease.seconds());
    }
    if (state.lost_in_a_row >= lost_in_a_row_told && !state.told) {
        state.told = true;
        tell(shown + ": " + std::to_string(state.lost_in_a_row) +
             " chunks in a row were taken over before this process could save them; it now claims chunks for " +
             format_real(state.lease.seconds()) + " s");
    }
}

// The first failure of a lane is the one the process reports.
void note_failure(RunState& state) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.failure) state.failure = std::current_exception();
    }
    state.failed = true;
}

// How many chunks a process saves at once. The server's work to update the
// rows is most of a chunk's time; two saves in flight keep two of its
// processes busy for each of ours.
constexpr unsigned lanes = 2;

// One lane of a process: a connection that saves chunk after chunk, and one
// that claims, reads and computes the next chunk meanwhile. Ends when the
// run is done, or when another lane has failed.
LaneTotals run_lane(const std::string& uri, const SharedRunOptions& options, const pg::SessionBounds& bounds,
                    const ProcessName& process, std::int64_t run, ChunkCalculator& calculator,
                    Background& background, RunState& state) {
    // How often a lane with nothing to claim looks again: soon enough to take
    // over a lease that ran out within a small part of it, and to see the run
    // end soon after its last chunk.
    const auto poll = state.lease.poll();
    // The process has joined the run: a server that went away since is
    // waited for, as by every connection of it.
    pg::Connection link(uri, options.wait, bounds, &state.failed, pg::Connection::FirstConnect::wait_for_server);
    RunLedger ledger(link, process, state.lease);
    pg::Connection ahead_link(uri, options.wait, bounds, &state.failed, pg::Connection::FirstConnect::wait_for_server);
    RunLedger ahead_ledger(ahead_link, process, state.lease);
    auto compute_ahead = [&] {
        return std::async(std::launch::async, [&] {
            return compute_next(ahead_ledger, ahead_link, calculator, background, run, options.save_held);
        });
    };
    LaneTotals totals;
    auto ahead = compute_ahead();
    try {
        while (!state.failed) {
            auto computed = ahead.get();
            if (!computed) {
                // A run cancelled (kuvra cancel) hands out no chunk any more:
                // the lane ends once the chunks it had are saved.
                if (const auto end = ledger.finish_if_done(run); end != RunLedger::RunEnd::running) {
                    totals.cancelled = end == RunLedger::RunEnd::cancelled;
                    break;
                }
                std::this_thread::sleep_for(poll);
                ahead = compute_ahead();
                continue;
            }
            ahead = compute_ahead();
            if (computed->claim.takeover) ++totals.takeovers;
            const auto saving = Clock::now();
            const unsigned connections = link.reconnections();
            if (const auto outcome = ledger.save(computed->claim, computed->loans, computed->installments);
                outcome.saved) {
                totals.loans += static_cast<std::int64_t>(computed->loans.size());
                totals.changed += outcome.changed;
                if (state.changes && outcome.recorded) list_saved(state, *outcome.recorded);
                list_held(state, computed->held);
                ++totals.chunks;
                if (!computed->reconnected && link.reconnections() == connections) {
                    state.lease.fit(computed->took + (Clock::now() - saving));
                }
                saved(state);
            } else {
                ++totals.refused;
                lost(state, link.label());
            }
            background.release(computed->claim);
        }
    } catch (...) {
        // Before the computation ahead is waited for: its waits end once
        // the run is given up.
        note_failure(state);
        throw;
    }
    totals.reconnections = link.reconnections() + ahead_link.reconnections();
    return totals;
}

// Ends the process at once with the lane's failure: a part of the run did
// not end within a moment of it (a wait elsewhere that honours no stop),
// and the one line and status 1 must not wait for it.
[[noreturn]] void give_up_now(const std::exception_ptr& failure) {
    std::string message = "the run was given up";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
    }
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    tell(message);
    std::fflush(nullptr);
    std::_Exit(exit_data_error);
}

// How long the other parts of a process get to end after one failed.
constexpr auto ending_grace = std::chrono::seconds(3);

// This process leaves the run it saw end, and looks (at most `wait`) whether
// the standbys streaming from the server have replayed that end: done on a
// standby that may take over. Only on the server the process saw the run
// end on: one that took over meanwhile is another story, which its status
// tells.
pg::StandbyReplay end_on_the_standbys(pg::Connection& link, RunLedger& ledger, std::int64_t run,
                                      std::chrono::milliseconds wait) {
    const unsigned connections = link.reconnections();
    const RunLedger::Left left = ledger.leave(run);
    if (!left.ended) {
        pg::StandbyReplay outcome;
        outcome.failure = link.label() + ": the server now holds run " + std::to_string(run) +
                          " as under way: it took over from the primary before it received the run's end; " +
                          "kuvra run " + shell_word(link.label()) + " completes it";
        return outcome;
    }
    if (link.reconnections() != connections) {
        pg::StandbyReplay outcome;
        outcome.failure = link.label() + ": the connection to the server was lost as the run ended, and the " +
                          "standbys of the one it reached since were not asked";
        return outcome;
    }
    return pg::wait_for_standbys(link, left.wal_position, wait);
}

}  // namespace

void refuse_lent_sessions(const std::string& uri, std::string_view command) {
    if (const auto lent = pg::lent_sessions()) {
        throw UsageError(needs_a_session(runtime::shown_database(uri), command,
                                         "KUVRA_PG_POOLED=" + *lent + " says that a pooler lends one for each " + *lent));
    }
    if (pg::seen_sharing_a_session(uri)) {
        throw DataError(needs_a_session(runtime::shown_database(uri), command, "this one is shared with other clients, as behind a transaction pooler"));
    }
}

SharedRunSummary run_shared(const std::string& uri, const SharedRunOptions& options) {
    const auto start = Clock::now();
    refuse_lent_sessions(uri, "kuvra run");
    RunState state(options.lease_seconds);
    const pg::SessionBounds bounds = state.lease.session_bounds(options.wait);
    if (options.list_changes) state.changes = std::make_shared<ChangeList>();
    pg::Connection link(uri, options.wait, bounds, &state.failed);
    // The kuvra tables, as any command checks them, and the run's own, on
    // a server that takes writes.
    pg::require_primary(link, "kuvra run");
    open_database(uri, options.wait);
    if (const std::string missing = RunLedger::missing_tables(link); !missing.empty()) {
        throw DataError(link.label() + ": " + missing);
    }
    // When this process began, as the runs tell it: a run that ends from
    // now on is one it was started for.
    const std::int64_t first_open = RunLedger::first_open_run(link);
    // Before anything is written: a role that could not save would leave a
    // run under way with chunks claimed.
    if (const std::string missing = RunLedger::missing_rights(link); !missing.empty()) {
        throw DataError(link.label() + ": " + missing);
    }
    // Taking the steps again finds them taken: a lost commit is simply
    // tried again.
    link.transaction([](pg::Connection& l) { return pg::upgrade(l); },
                     [](pg::Connection&) { return std::optional<SchemaUpgrade>(); });
    const ProcessName process = this_process();
    RunLedger ledger(link, process, state.lease);
    TraceFolder traces(options.trace_dir);
    std::optional<ChunkCalculator> bound;
    try {
        bound.emplace(uri, options.threads, traces.path(), options.wait);
    } catch (const DataError& failure) {
        // Behind a pooler that neither KUVRA_PG_POOLED nor the probe gave
        // away, the library's advice (set KUVRA_PG_POOLED) is not a run's.
        if (!shared_session_failure(failure)) throw;
        throw DataError(needs_a_session(runtime::shown_database(uri), "kuvra run", "its workers found theirs shared with other clients, as behind a transaction pooler"));
    }
    ChunkCalculator& calculator = *bound;
    // Every row is checked before a run starts writing: a row that could not
    // fill a record fails the start, with nothing written.
    const RunJoined run = ledger.join_or_start(options.chunk_size, first_open, [&] {
        // On a connection of its own: a check that loses it fails the
        // start, as a refused one does, and is not tried again with the
        // start's transaction.
        try {
            pg::Connection db(uri, options.wait);
            pg::check_tables(db, true);
        } catch (const pg::ConnectionLost& lost) {
            throw DataError(lost.what());
        }
    });
    Background background(uri, options, process, run, bounds, state.lease);

    SharedRunSummary summary;
    summary.run = run.id;
    summary.started_here = run.started_here;
    summary.run_loans = run.loans;
    summary.threads = std::max(1u, options.threads);
    // A lane that fails stops the others: their waits end within a moment,
    // the process reports the failure, and its claims run out for the
    // other processes to take over.
    std::vector<std::future<LaneTotals>> running;
    for (unsigned lane = 0; lane < lanes; ++lane) {
        running.push_back(std::async(std::launch::async, [&] {
            try {
                return run_lane(uri, options, bounds, process, run.id, calculator, background, state);
            } catch (...) {
                note_failure(state);
                throw;
            }
        }));
    }
    std::optional<Clock::time_point> failed_at;
    for (auto& lane : running) {
        while (lane.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (!state.failed) continue;
            if (!failed_at) failed_at = Clock::now();
            if (Clock::now() - *failed_at > ending_grace) give_up_now(state.failure);
        }
    }
    std::vector<LaneTotals> done;
    std::exception_ptr failure;
    for (auto& lane : running) {
        try {
            done.push_back(lane.get());
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (state.failure) std::rethrow_exception(state.failure);
    if (failure) std::rethrow_exception(failure);
    for (const LaneTotals& lane : done) {
        summary.loans += lane.loans;
        summary.changed += lane.changed;
        summary.chunks += lane.chunks;
        summary.takeovers += lane.takeovers;
        summary.refused += lane.refused;
        summary.reconnections += lane.reconnections;
        summary.cancelled = summary.cancelled || lane.cancelled;
    }
    // The run's time is this process's work, without the look at the
    // standbys, which has its own.
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    summary.standbys = end_on_the_standbys(link, ledger, run.id, options.wait);
    summary.reconnections += link.reconnections();
    summary.views_recomputed = calculator.views_recomputed();
    summary.lease_seconds = state.lease.seconds();
    summary.most_lost_in_a_row = state.most_lost_in_a_row;
    summary.changes = std::move(state.changes);
    summary.parts = std::move(state.parts);
    for (const auto& part : state.held_parts) summary.held += static_cast<std::int64_t>(part.loans);
    summary.held_loans = std::move(state.held_loans);
    summary.held_parts = std::move(state.held_parts);
    return summary;
}

}  // namespace kuvra::host::shared_run
