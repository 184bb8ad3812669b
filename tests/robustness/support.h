// What the robustness tests share: the real library loaded with dlopen as
// a host loads it, loan records filled byte by byte at the header's
// offsets, real SQLite files, real trace files, and child processes for
// the faults that must not touch the test process itself (a file-size
// limit, dropped privileges, another process's lock).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fixture_database.h"
#include "kuvra.h"
#include "kuvra_loader.h"
#include "loan_record.h"
#include "record_bytes.h"
#include "temp_folder.h"

namespace kuvra_robustness {

namespace fs = std::filesystem;

using Api = kuvra_test::KuvraApi;
using kuvra_test::get_real;
using kuvra_test::load_failure;
using kuvra_test::put_long;
using kuvra_test::put_real;
using kuvra_test::put_text;

// The library, loaded once for the whole process; nullptr when it cannot
// be, with the reason in load_failure().
inline const Api* api() { return kuvra_test::kuvra_api(); }

// One loan as a host places it in the loan record; the defaults are the
// typical request.
using Date = kuvra_test::StoredDate;
using Loan = kuvra_test::Loan;

// A well-mixed 64-bit hash, to derive varied loans from their number.
std::uint64_t mix(std::uint64_t x);

// Gives `loan` a date, amount, rate, installment period (one of `periods`),
// term, interest period, grace and calendar, all taken from the hash `h`.
void vary_loan_terms(Loan& loan, std::uint64_t h, std::span<const std::int32_t> periods);

// Puts `loan` into the calling thread's loan record, calls KUVRA and
// returns the installment.
double calculate(const Loan& loan);

// The typical request's concept: "PR01" with installment settings under
// "CUOTAS" and interest settings under "TASAS"; and its scheduled payment
// of 300000 six months after the loan date. With the payment the
// installment is 88282, without it 113472.
inline constexpr double kWithPayment = 88282;
inline constexpr double kWithoutPayment = 113472;

// The tests' database file (see kuvra_test::FixtureDatabase), with the
// typical request one call away.
class Database : public kuvra_test::FixtureDatabase {
public:
    using FixtureDatabase::FixtureDatabase;
    // The typical request's concept, its trace switched on when `traced`,
    // and its payment.
    void add_typical(bool traced);
};

using kuvra_test::schema_text;

// A fresh folder under the system's temporary folder, removed with
// everything in it at the end (permissions restored first).
using TempFolder = kuvra_test::TemporaryFolder;

// The file's lines without their newlines; `whole` tells whether the file
// is empty or ends with a newline (no line cut short).
struct TraceContent {
    bool exists = false;
    bool whole = true;
    std::vector<std::string> lines;
    std::uintmax_t bytes = 0;
};
TraceContent read_trace(const fs::path& file);

// Runs `body` in a forked child process. The body returns an empty text
// when everything held, else what went wrong. The child never returns into
// the test framework.
struct ChildOutcome {
    bool exited = false;   // ended by _exit, not by a signal
    int status = -1;       // exit status, or the signal number
    std::string message;   // what the body returned
    std::string describe() const;
};
ChildOutcome run_in_child(const std::function<std::string()>& body);

// In a child process: makes file permissions bite. Unprivileged, nothing
// is to be done; as root, hands `tree` to an unprivileged user and becomes
// that user. Returns an empty text on success, else why it is not possible.
std::string drop_privileges(const fs::path& tree);

// A child process that holds a write transaction on `database` (BEGIN
// EXCLUSIVE, then `sql` inside it) for `hold_ms` milliseconds and then
// commits, or rolls back when `commit` is false. The constructor returns
// once the lock is held.
class LockHolder {
public:
    LockHolder(const fs::path& database, const std::string& sql, int hold_ms, bool commit = true);
    ~LockHolder();
    bool locked() const { return locked_; }
    const std::string& failure() const { return failure_; }
    // Waits for the child's end; true when it committed (or rolled back) cleanly.
    bool finish();

private:
    int pid_ = -1;
    bool locked_ = false;
    bool finished_ = false;
    bool clean_ = false;
    std::string failure_;
};

}  // namespace kuvra_robustness
