// The loans of one chunk on the server: read in key order from MSP, and
// their new installments saved back, each only while the loan still holds
// the terms it was computed from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/loan.hpp"
#include "db/pg/pg_connection.hpp"

namespace kuvra::host::pg {

// A range of MSP's primary key: from `from` on (none: from the first key)
// up to but not including `until` (none: to the last key).
struct KeyRange {
    std::optional<std::pair<std::string, std::string>> from;
    std::optional<std::pair<std::string, std::string>> until;
};

// The loans in `range`, in key order, as they stand now.
std::vector<Loan> read_loans(pg::Connection& link, const KeyRange& range);

// Prepares the session for save_installments (once per connection).
void prepare_saving(pg::Connection& link);

// What a save changed: how many installments, and which loans (indexes
// into the loans saved, in their order).
struct SavedChanges {
    std::int64_t changed = 0;
    std::vector<std::size_t> loans;
};

// Inside the caller's transaction: saves `installments[i]` into loans[i]
// wherever it differs from the installment read (NaN is saved as NULL), but
// only on loans whose terms and installment are still those read: a loan
// changed since is left for the next run, and the installment each change
// replaced is the one read.
SavedChanges save_installments(pg::Connection& link, const KeyRange& range, const std::vector<Loan>& loans,
                               const std::vector<double>& installments);

}  // namespace kuvra::host::pg
