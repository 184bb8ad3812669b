// Recalculation of every loan of a database: N workers each take ranges of
// loans, read and check them and compute them through the library, each on
// a binding of its own; one writer saves the changed installments range by
// range, committing for the first time once every row has been checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "run/change_report.hpp"
#include "run/held_for_review.hpp"
#include "db/file_run_database.hpp"
#include "run/trace_folder.hpp"  // trace_file_name(): the workers' trace files in trace_dir

namespace kuvra::host::file_run {

struct RunOptions {
    unsigned threads = 1;
    // Where the workers' trace files go; none: a temporary folder, removed
    // at the end.
    std::optional<std::filesystem::path> trace_dir;
    std::chrono::milliseconds wait{10000};
    bool progress = false;  // a progress bar on standard error
    // Loans saved between two commits, once every row has been checked.
    std::size_t rows_per_transaction = 10000;
    // What a worker takes at a time: at most this many loans, fewer on a
    // small table so that every worker gets a share.
    std::size_t loans_per_range = 2048;
    std::size_t min_loans_per_range = 32;
    std::size_t loans_per_view = 256;    // calls inside one kuvra_begin()
    // Computes and checks every loan as a run does and saves nothing,
    // holding the write lock meanwhile: the database is left as it was.
    bool dry_run = false;
    // Keeps the changed loans for a report (RunSummary::changes). A run that
    // saves keeps them anyway, for the database's history.
    bool list_changes = false;
    // Saves the installment of loans held for review as well: they are
    // still named and counted.
    bool save_held = false;
};

struct RunSummary {
    std::uint64_t loans = 0;
    std::uint64_t changed = 0;  // installments that differ from those stored before
    // Views in which a call could not read: each time that loan and those
    // after it were computed again in a fresh view.
    std::uint64_t views_recomputed = 0;
    double seconds = 0;
    unsigned threads = 0;
    // What the run changed (on a dry run: would change).
    ChangeTally tally;
    // With list_changes: the changed loans, in the parts the run saved (on
    // a dry run, computed).
    std::shared_ptr<ChangeList> changes;
    std::vector<ChangeList::Part> parts;
    // The loans held for review, in the parts the run saved (on a dry run,
    // computed): their installment is not saved; with save_held, those it
    // saved all the same.
    std::uint64_t held = 0;
    std::shared_ptr<HeldForReview> held_loans;
    std::vector<HeldForReview::Part> held_parts;
    // Another process asked the run to stop (kuvra cancel): it saved whole
    // ranges only, those before the ask (none when it came before every
    // row was checked), and `loans` and `changed` count what it saved.
    bool cancelled = false;
};

// Recalculates and saves the installment of every loan (on a dry run,
// saves nothing). Checks every row before it commits anything: DataError (and the database as it was) when a
// row cannot fill a record. A run that stops part way leaves each loan with
// its old or its new installment. The run shows itself beside `database`,
// the file `backend` works on, where another process can ask it to stop
// (run_signal.hpp).
RunSummary recalculate(RunBackend& backend, const std::filesystem::path& database, const RunOptions& options);

// The same on the SQLite file `database`.
RunSummary recalculate(const std::filesystem::path& database, const RunOptions& options);

}  // namespace kuvra::host::file_run
