// The pay run of a database on a pay date: for each loan what falls due in
// the period from its schedule (the library's, as `kuvra show --schedule`
// lists it), plus its arrears from the ledger; what each employee's pay can
// bear of it (base/pay_deduction.hpp); the lines recorded in the ledger
// (db/pay_ledger.hpp) in one transaction with the pay run's own row. The
// loans stream in key order and each employee's are kept only while they
// are deducted: memory does not grow with the loans. What a pay run
// records is the rule of docs/payrun.md.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/pay_deduction.hpp"
#include "db/pay_ledger.hpp"

namespace kuvra::host {

struct PayRunRequest {
    std::string database;  // a file path or a PostgreSQL URI
    std::chrono::year_month_day pay_date{};
    std::optional<std::chrono::year_month_day> since;  // the first pay run's period start
    std::optional<std::filesystem::path> pay_file;
    DeductionBounds bounds;
    bool redo = false;     // replace the latest pay run, of pay_date
    bool dry_run = false;  // compute, record nothing
    unsigned threads = 1;
    std::chrono::milliseconds wait{10000};
};

struct PayRunOutcome {
    // The pay date was recorded already (and no --redo): the figures are
    // the recorded ones and nothing was recorded now.
    bool repeated = false;
    // Repeated with a pay file or bounds other than those recorded.
    bool inputs_differ = false;
    bool recorded = false;  // recorded by this command
    PayRunRecord run;       // the totals
    double seconds = 0;
};

// Runs the pay run and hands each of its lines, in key order, to `line`
// (none: not wanted), before anything is recorded for a new one.
// UsageError (exit 2, nothing recorded) for a date before the latest pay
// run, --since given after the first pay run or missing before it, --redo
// of no latest pay run, a bad pay file; DataError when the database cannot
// be read or written, a run is under way on the server, or another pay run
// was recorded meanwhile.
PayRunOutcome pay_run(const PayRunRequest& request, const std::function<void(const PayLine&)>& line);

// The fingerprint of a pay run's inputs: the pay file's bytes (none
// without one), the period's start and the bounds.
std::string pay_run_inputs(const std::string& pay_bytes, bool pay_file_given,
                           std::chrono::year_month_day since, const DeductionBounds& bounds);

}  // namespace kuvra::host
