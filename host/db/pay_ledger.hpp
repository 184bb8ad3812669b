// The pay runs a kuvra database records: one row a pay run (its pay date,
// the start of its period, its totals), its lines (one a loan listed, keyed
// by pay date and loan) and the settlements of employees who left. The
// tables are made by the schema steps of each engine (KUVRA_PAYRUNS,
// KUVRA_PAYLINES, KUVRA_SETTLEMENTS); a database that lacks them has
// recorded no pay run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kuvra::host {

// A pay run's own row.
struct PayRunRecord {
    std::chrono::year_month_day pay_date{};
    std::chrono::year_month_day since{};  // the period runs after it, up to the pay date
    // What the run was given (the pay file's bytes and the bounds), as a
    // fingerprint: running the same date again with other inputs says so.
    std::string inputs;
    // This recording's own mark, by which a commit whose answer was lost
    // is found to have taken effect or not.
    std::string token;
    std::int64_t employees = 0;  // employees paid (lines in the pay file that have loans)
    std::int64_t loans = 0;      // lines
    double due = 0;
    double taken = 0;
    double shortfall = 0;
};

// One loan's line of a pay run.
struct PayLine {
    std::string key_a;
    std::string key_b;
    double arrears = 0;      // brought forward
    double falling_due = 0;  // in the period
    double due = 0;          // their sum
    double taken = 0;
    double shortfall = 0;  // carried forward as arrears
    std::string reason;    // taken, cap, floor, whole-only, not-paid, held
};

// A loan's line with the pay run it belongs to.
struct DatedPayLine {
    std::chrono::year_month_day pay_date{};
    PayLine line;
};

// What settled one loan of an employee who left.
struct Settlement {
    std::string key_a;
    std::string key_b;
    std::chrono::year_month_day date{};
    double final_pay = 0;
    double payoff = 0;
    double taken = 0;
    double residual = 0;
};

// Hands each line of a pay run to its argument, in key order; may be
// called more than once (a transaction tried again replays it).
using PayLineSource = std::function<void(const std::function<void(const PayLine&)>&)>;

}  // namespace kuvra::host
