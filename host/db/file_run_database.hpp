// The database side of a batch run on one machine: where the loans are read
// from and the installments saved to. The run's pipeline
// (run/file/runner.hpp) is written once against these interfaces; an SQLite
// file implements them (db/sqlite/file_run_database.cpp). A run shared by
// processes on a server does not go through them: it has its ledger of
// claims and its fenced saves (run/shared/).
//
// The contract every implementation keeps:
//
// - Loans are identified by a 64-bit id of the database's own (SQLite: the
//   rowid), and handed out in ranges in increasing id order. Ranges never
//   overlap, and together they cover every loan that was there when the run
//   took its write lock.
// - Reading a range checks each loan as it is read: a loan that cannot fill
//   the library's record throws DataError naming the row and the column,
//   and nothing before it in the range is lost by that (the run reports the
//   first bad row of the lowest range). The tables the calculation reads on
//   its own (concepts, settings, payments) are checked by check_tables().
// - The writer takes the database's write lock when it is made, waiting at
//   most the run's wait for it, so that nobody else changes the loans while
//   they are read; a lock still held then throws the DataError that says so.
// - The writer saves whole ranges, in any order (the lowest ready one
//   first), each range's installments in id order. What it saved becomes
//   visible to others only at commit(), all of it at once; destroying the
//   writer undoes everything saved since the last commit. "All or nothing"
//   is therefore the pipeline's choice of when to commit: it commits for
//   the first time only after every loan has been read and every table
//   checked, so a bad row anywhere leaves the database as it was, and a run
//   killed at any moment leaves each loan with its old or its new
//   installment.
// - Readers, the range cutter and the writer are each used by one thread at
//   a time; readers on different threads run at once, and check_tables()
//   runs on a thread of its own alongside all of them.
// - The run holds nothing in memory that grows with the number of loans;
//   an implementation keeps its own caches bounded as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/loan.hpp"

namespace kuvra::host {

// The loans with ids from `first` to `last`, both included.
struct LoanRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// A new installment for the loan with id `loan_id`. NaN (the calculation's
// "no installment") is saved as a missing value.
struct SavedInstallment {
    std::int64_t loan_id = 0;
    double installment = 0;
};

// The changes of a range as the database's history records them: the list
// of its changed loans (db/loan_changes.hpp) and the keys of the first and
// the last in key order.
struct RangeChanges {
    std::string_view list;
    std::uint64_t changes = 0;  // none: nothing to record
    std::string_view first_a, first_b, last_a, last_b;
};

class LoanReader {
public:
    virtual ~LoanReader() = default;
    // Starts reading the loans of `range`, in id order.
    virtual void start(const LoanRange& range) = 0;
    // The next loan of the range into `loan`; false when the range is done.
    // DataError when the row cannot fill a record.
    virtual bool next(Loan& loan) = 0;
};

// How far a run that saves has come: what it shows other processes while
// it runs (kuvra status), and what its record in the database says at each
// commit.
struct RunProgress {
    std::int64_t run = 0;  // its number (InstallmentWriter::run_number())
    std::chrono::system_clock::time_point started;
    unsigned threads = 0;
    std::uint64_t loans = 0;       // every loan of the run
    std::uint64_t loans_done = 0;  // those of the ranges saved so far
};

// Where a run stands in its record: running until its last commit says
// how it ended.
enum class RunState { running, done, cancelled };

// The database's write lock, held while it lives: nobody else changes the
// loans meanwhile.
class LoanLock {
public:
    virtual ~LoanLock() = default;
};

// Destroying the writer undoes what was saved since the last commit.
class InstallmentWriter : public LoanLock {
public:
    // Saves the installments of loans inside `range`, sorted by id; loans
    // of the range not named keep theirs, untouched; and records `changes`,
    // the same changes, in the history, in the same transaction. Ranges
    // come in any order, each once.
    virtual void save(const LoanRange& range, std::span<const SavedInstallment> installments,
                      const RangeChanges& changes) = 0;
    // The number under which the history records this run's changes and
    // the database's record of runs keeps the run: the next free one,
    // taken when the writer takes the write lock.
    virtual std::int64_t run_number() const = 0;
    // Makes everything saved so far visible and durable as crash safety
    // needs, and goes on holding the write lock for what follows. The run's
    // record, `progress` in `state`, is written in the same transaction
    // once the run has saved a change, and by a cancelled run in any case:
    // whatever is committed of a run, its record is too. A run that changed
    // nothing and was not cancelled leaves the database as it was.
    virtual void commit(const RunProgress& progress, RunState state) = 0;
    // Undoes what was saved since the last commit. The write lock is given
    // up for that moment and taken again, waiting at most the run's wait:
    // DataError when another process took it meanwhile and holds it.
    virtual void discard() = 0;
};

class RunBackend {
public:
    virtual ~RunBackend() = default;
    // The database as messages name it.
    virtual std::string label() const = 0;
    // What each worker hands to kuvra_open() to bind the library to this
    // database.
    virtual std::string calculation_database() const = 0;
    // Takes the write lock (see above); at most one writer at a time.
    virtual std::unique_ptr<InstallmentWriter> open_writer() = 0;
    // Takes the write lock as the writer does, for a run that saves
    // nothing: the database is left exactly as it is, and nobody changes
    // the loans while they are read.
    virtual std::unique_ptr<LoanLock> lock_loans() = 0;
    // A reader for one worker thread.
    virtual std::unique_ptr<LoanReader> open_reader() = 0;
    // The next range of at most `loans` loans after those already handed
    // out; none when every loan has been handed out.
    virtual std::optional<LoanRange> next_range(std::size_t loans) = 0;
    // Checks every row of the tables besides the loans; DataError naming
    // the first one that cannot fill a record.
    virtual void check_tables() = 0;
    // How many loans there are (for a progress bar).
    virtual std::uint64_t count_loans() = 0;
    // About how many loans there are, at a small cost; sizes the ranges.
    virtual std::uint64_t estimated_loans() = 0;
};

// Opens the database in the SQLite file `file` for a run: UsageError when the
// file is not there, DataError when it is not a kuvra database.
std::unique_ptr<RunBackend> open_file_run(const std::filesystem::path& file, std::chrono::milliseconds wait);

}  // namespace kuvra::host
