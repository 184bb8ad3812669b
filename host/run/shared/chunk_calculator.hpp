// The worker threads of a shared run: the program's worker pool
// (run/worker_pool.hpp), each worker bound to the database and a trace file
// of its own for the whole run, computing a chunk's loans through the
// library in one view per worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/loan.hpp"
#include "run/held_for_review.hpp"
#include "run/worker_pool.hpp"

namespace kuvra::host::shared_run {

// A chunk's computed loans as a run saves them: each loan's installment,
// or, for a loan held for review, the one it keeps (so that the save leaves
// it as it is), unless the run saves held loans as well; and the held loans
// with their places among the chunk's (those that change, when it saves
// them as well).
struct ChunkInstallments {
    std::vector<double> installments;
    std::vector<HeldLoan> held;
    std::vector<std::size_t> held_at;  // increasing
};
ChunkInstallments to_save(const std::vector<Loan>& loans, std::vector<ComputedLoan>& computed, bool save_held);

class ChunkCalculator {
public:
    // Starts `threads` workers, each bound to `database` with the trace file
    // trace_file_name(i) in `trace_folder`. DataError when one cannot bind.
    // Every call's outcome is checked: a call that could not read (its
    // view's connection ended, the server restarting) is made again in a
    // fresh view, and so are the rest of its page; views and calls that go
    // on failing are tried again with growing pauses for up to `wait`.
    ChunkCalculator(const std::string& database, unsigned threads, const std::filesystem::path& trace_folder,
                    std::chrono::milliseconds wait);

    // The installment of each loan, in the loans' order, each from a call
    // that read everything it needed, with why a run would hold it. DataError when a worker could not
    // read the database for the wait: then none of them is to be saved, and
    // every later call fails the same. Callers on several threads take
    // turns.
    std::vector<ComputedLoan> compute(const std::vector<Loan>& loans);

    // Views whose connection was lost under a call since the workers
    // started (each time that loan and the rest of its page were computed
    // again in a fresh view): for the run's summary.
    std::uint64_t views_recomputed() const { return pool_.views_recomputed(); }

private:
    // Loans a view holds at most. Each view costs round trips of its own
    // (its start, each concept it meets, its first fetches of payments):
    // over a slow link they, not the computing, bound a chunk, so a chunk is
    // cut into one page per worker, within these limits.
    static constexpr std::size_t fewest_loans_per_view = 256;
    static constexpr std::size_t most_loans_per_view = 8192;

    std::string database_;
    WorkerPool pool_;
    std::mutex turn_;  // one compute() at a time
    std::optional<std::string> failure_;
};

}  // namespace kuvra::host::shared_run
