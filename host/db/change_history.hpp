// The history a kuvra database keeps of the installments its runs changed,
// in a table KUVRA_HISTORY beside the kuvra tables (the library never reads
// it): one row a part of a run (a range of loans on a file, a chunk on a
// server) that changed installments, with when it was saved, the first and
// the last loan it changed in key order, how many, and the list of its
// changes (db/loan_changes.hpp: each loan's keys, the installment before
// and the one after). A run records each part in the transaction that
// saves its installments, so that the history holds exactly what was
// saved. A loan's history is found through the parts whose keys span it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::host {

struct HistoryPart {
    std::int64_t run = 0;
    std::int64_t part = 0;
    std::string at;  // UTC, YYYY-MM-DDTHH:MM:SSZ
    std::string first_a, first_b, last_a, last_b;
    std::int64_t changes = 0;
    std::string list;  // the list of changes, as db/loan_changes.hpp writes it
};

// One change of one loan's installment.
struct LoanChange {
    std::int64_t run = 0;
    std::string at;
    std::optional<double> before, after;
};

// The changes of the loan (key_a, key_b) that `parts` hold, newest first
// (by run, then part). Each list is read whole: DataError naming `where`
// and the part when one is damaged, or is not the list its row describes
// (its number of changes, its first and last loan).
std::vector<LoanChange> changes_of_loan(const std::vector<HistoryPart>& parts, std::string_view key_a,
                                        std::string_view key_b, const std::string& where);

// A part's line for a copy's check: its fields, the list in hex.
std::string history_line(const HistoryPart& part);

// A moment as the records write it, to the second: YYYY-MM-DDTHH:MM:SSZ.
std::string utc_text(std::chrono::system_clock::time_point at);
// Now, as the history writes when a part was saved.
std::string utc_now();

}  // namespace kuvra::host
