#include "shared_runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "backend/database.hpp"
#include "backend/pg_rows.hpp"
#include "chunk_calculator.hpp"
#include "errors.hpp"
#include "progress.hpp"
#include "run_ledger.hpp"
#include "trace_folder.hpp"

namespace kuvra::host::shared_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// On a thread of its own, with a connection of its own: the heartbeat that
// keeps this process's lease, and the whole run's progress bar.
class Background {
public:
    Background(const std::string& uri, const SharedRunOptions& options, const ProcessName& process,
               const RunJoined& run)
        : link_(uri, options.wait), heartbeat_(link_, process, options.lease_seconds), run_(run) {
        // A third of the lease: two beats may be lost before it runs out.
        beat_every_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.lease_seconds / 3));
        if (options.progress) bar_.emplace(static_cast<std::uint64_t>(run.loans));
        thread_ = std::thread([this] { loop(); });
    }
    ~Background() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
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
        auto next_beat = Clock::now() + beat_every_;
        auto next_draw = Clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = Clock::now();
            try {
                if (now >= next_beat) {
                    const auto held = held_;
                    lock.unlock();
                    heartbeat_.beat(run_.id, held);
                    lock.lock();
                    next_beat = now + beat_every_;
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
                next_beat = Clock::now() + beat_every_;
            }
            auto until = bar_ ? std::min(next_beat, next_draw) : next_beat;
            wake_.wait_until(lock, until, [&] { return stopping_; });
        }
    }

    void draw() {
        const PgResult rows = link_.run(
            "SELECT coalesce(sum(c.LOANS) FILTER (WHERE c.STATE = 'done'), 0), "
            "extract(epoch FROM now() - r.STARTED)::double precision FROM KUVRA_RUN r "
            "LEFT JOIN KUVRA_CHUNK c ON c.RUN = r.ID WHERE r.ID = $1 GROUP BY r.STARTED",
            PgParams().add(run_.id));
        if (rows.rows() != 1) return;
        const auto elapsed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real(rows, 0, 1)));
        bar_->draw(static_cast<std::uint64_t>(whole(rows, 0, 0)), elapsed);
    }

    PgLink link_;
    Heartbeat heartbeat_;
    RunJoined run_;
    Clock::duration beat_every_;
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
};

// Claims the next chunk and computes it, on `link`; none when no chunk can
// be claimed now.
std::optional<Computed> compute_next(RunLedger& ledger, PgLink& link, ChunkCalculator& calculator,
                                     Background& background, std::int64_t run) {
    auto claim = ledger.claim(run);
    if (!claim) return std::nullopt;
    background.hold(*claim);
    Computed computed{*claim, link.retrying([&](PgLink& l) { return read_loans(l, claim->range); }), {}};
    for (;;) {
        // A server that restarted while the workers computed may have left
        // them reading nothing part way: the chunk is computed again on the
        // new connections.
        const unsigned connections = link.reconnections();
        computed.installments = calculator.compute(computed.loans);
        link.retrying([](PgLink& l) { return l.run("SELECT 1"); });
        if (link.reconnections() == connections) break;
    }
    return computed;
}

// What one lane did.
struct LaneTotals {
    std::int64_t loans = 0, changed = 0, chunks = 0, takeovers = 0, refused = 0;
    unsigned reconnections = 0;
};

// How many chunks a process saves at once. The server's work to update the
// rows is most of a chunk's time; two saves in flight keep two of its
// processes busy for each of ours.
constexpr unsigned lanes = 2;

// One lane of a process: a connection that saves chunk after chunk, and one
// that claims, reads and computes the next chunk meanwhile. Ends when the
// run is done, or when another lane has failed (`failed`).
LaneTotals run_lane(const std::string& uri, const SharedRunOptions& options, const ProcessName& process,
                    std::int64_t run, ChunkCalculator& calculator, Background& background,
                    const std::atomic<bool>& failed) {
    // How often a lane with nothing to claim looks again: soon enough to take
    // over a lease that ran out within a small part of it, and to see the run
    // end soon after its last chunk.
    const auto poll = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::duration<double>(options.lease_seconds / 20)),
                                 std::chrono::milliseconds(20), std::chrono::milliseconds(200));
    PgLink link(uri, options.wait);
    RunLedger ledger(link, process, options.lease_seconds);
    PgLink ahead_link(uri, options.wait);
    RunLedger ahead_ledger(ahead_link, process, options.lease_seconds);
    auto compute_ahead = [&] {
        return std::async(std::launch::async, [&] {
            return compute_next(ahead_ledger, ahead_link, calculator, background, run);
        });
    };
    LaneTotals totals;
    auto ahead = compute_ahead();
    while (!failed) {
        auto computed = ahead.get();
        if (!computed) {
            if (ledger.finish_if_done(run)) break;
            std::this_thread::sleep_for(poll);
            ahead = compute_ahead();
            continue;
        }
        ahead = compute_ahead();
        if (computed->claim.takeover) ++totals.takeovers;
        if (const auto saved = ledger.save(computed->claim, computed->loans, computed->installments); saved.saved) {
            totals.loans += static_cast<std::int64_t>(computed->loans.size());
            totals.changed += saved.changed;
            ++totals.chunks;
        } else {
            ++totals.refused;
        }
        background.release(computed->claim);
    }
    totals.reconnections = link.reconnections() + ahead_link.reconnections();
    return totals;
}

}  // namespace

SharedRunSummary run_shared(const std::string& uri, const SharedRunOptions& options) {
    const auto start = Clock::now();
    PgLink link(uri, options.wait);
    // The kuvra tables, as any command checks them, and the run's own.
    if (auto missing = connect_pg_database(uri, options.wait)->missing_schema(); !missing.empty()) {
        throw DataError(link.shown() + ": not a kuvra database: " + missing);
    }
    if (const std::string missing = RunLedger::missing_tables(link); !missing.empty()) {
        throw DataError(link.shown() + ": " + missing);
    }
    const ProcessName process = this_process();
    RunLedger ledger(link, process, options.lease_seconds);
    TraceFolder traces(options.trace_dir);
    ChunkCalculator calculator(uri, options.threads, traces.path(), options.wait);
    // Every row is checked before a run starts writing: a row that could not
    // fill a record fails the start, with nothing written.
    const RunJoined run = ledger.join_or_start(options.chunk_size, [&] {
        PgConnection db(uri, options.wait);
        check_pg_tables(db, true);
    });
    Background background(uri, options, process, run);

    SharedRunSummary summary;
    summary.run = run.id;
    summary.started_here = run.started_here;
    summary.run_loans = run.loans;
    summary.threads = std::max(1u, options.threads);
    // A lane that fails stops the others after the chunk each is saving:
    // the process then reports the failure, and its claims run out for the
    // other processes to take over.
    std::atomic<bool> failed{false};
    std::vector<std::future<LaneTotals>> running;
    for (unsigned lane = 0; lane < lanes; ++lane) {
        running.push_back(std::async(std::launch::async, [&] {
            try {
                return run_lane(uri, options, process, run.id, calculator, background, failed);
            } catch (...) {
                failed = true;
                throw;
            }
        }));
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
    if (failure) std::rethrow_exception(failure);
    for (const LaneTotals& lane : done) {
        summary.loans += lane.loans;
        summary.changed += lane.changed;
        summary.chunks += lane.chunks;
        summary.takeovers += lane.takeovers;
        summary.refused += lane.refused;
        summary.reconnections += lane.reconnections;
    }
    ledger.leave(run.id);
    summary.reconnections += link.reconnections();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace kuvra::host::shared_run
