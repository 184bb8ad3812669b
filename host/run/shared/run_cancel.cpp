#include "run/shared/run_cancel.hpp"

#include <string>
#include <thread>

#include "base/errors.hpp"
#include "db/shared_run_tables.hpp"

namespace kuvra::host::shared_run {

namespace {

using Clock = std::chrono::steady_clock;

// A process that holds no chunk and has not left this long after the
// cancel is gone: a live one leaves within a moment of its next look.
constexpr auto gone_after = std::chrono::seconds(2);

}  // namespace

CancelledRun cancel_shared_run(const std::string& uri, std::chrono::milliseconds wait) {
    const auto tables = SharedRunTables::open(uri, wait);
    // Its mark is a write: a standby is refused before anything is tried.
    tables->require_primary("kuvra cancel");
    if (const std::string missing = tables->missing_tables(); !missing.empty()) {
        throw DataError(tables->label() + ": " + missing);
    }
    // The run under way as the cancel begins: after a lost commit, the
    // cancel took effect when that run is cancelled now.
    const std::int64_t under_way = tables->first_open_run();
    const auto run = tables->cancel_run(under_way);
    if (!run) throw DataError(tables->label() + ": no run under way");
    const auto cancelled_at = Clock::now();
    const auto deadline = cancelled_at + wait;
    CancelledRun outcome;
    outcome.run = *run;
    for (;;) {
        const CancelCounts counts = tables->cancel_counts(*run);
        outcome.chunks = counts.chunks;
        outcome.chunks_done = counts.chunks_done;
        outcome.claimed = counts.claimed;
        outcome.processes = counts.processes;
        outcome.left = counts.left;
        const auto now = Clock::now();
        outcome.stopped = outcome.claimed == 0 && (outcome.left == outcome.processes || now - cancelled_at >= gone_after);
        if (outcome.stopped || now >= deadline) return outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace kuvra::host::shared_run
