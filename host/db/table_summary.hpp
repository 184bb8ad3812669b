// What a kuvra database holds, table by table, in a form that does not
// depend on the backend: each row as one line of text, and per table the
// number of rows and a SHA-256 of their lines. Two databases with the same
// rows in the same order give the same summary, whichever backends hold
// them; `kuvra copy` compares the source's with the target's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace kuvra::host {

// A row's line: its fields in column order, texts in single quotes (quotes
// and control characters escaped), numbers in the shortest form that reads
// back bit for bit, dates as YYYY-MM-DD, NULL as NULL, separated by '|'.
// Payments leave their storage number out: their order tells it.
std::string row_line(const Concept& cmp);
std::string row_line(const Setting& setting);
std::string row_line(const Payment& payment);
std::string row_line(const Loan& loan, bool with_installment);

struct TableSummary {
    KuvraTable table;
    std::uint64_t rows = 0;
    std::string sha256;  // lowercase hex of the SHA-256 of the lines, each ended by '\n'
    bool operator==(const TableSummary&) const = default;
};

// The four tables' summaries, in one snapshot, in the order of
// kuvra_tables.
std::vector<TableSummary> summarize(Database& db);

// The history of changes (db/change_history.hpp) as a copy checks it: its
// parts, the changes they hold, and a SHA-256 of their lines
// (history_line), by run and part.
struct HistorySummary {
    std::uint64_t parts = 0;
    std::uint64_t changes = 0;
    std::string sha256;
    bool operator==(const HistorySummary&) const = default;
};
HistorySummary summarize_history(Database& db);

// The versions of the loans' terms (db/terms_versions.hpp) as a copy
// checks them: how many, and a SHA-256 of their lines (terms_version_line),
// by loan and version.
struct TermsSummary {
    std::uint64_t versions = 0;
    std::string sha256;
    bool operator==(const TermsSummary&) const = default;
};
TermsSummary summarize_terms(Database& db);

// The ledger of pay runs (db/pay_ledger.hpp) as a copy checks it: its pay
// runs, their lines and the settlements, and a SHA-256 of their row lines
// (each run's row, then its lines in key order; then the settlements).
struct PayLedgerSummary {
    std::uint64_t runs = 0;
    std::uint64_t lines = 0;
    std::uint64_t settlements = 0;
    std::string sha256;
    bool operator==(const PayLedgerSummary&) const = default;
};
PayLedgerSummary summarize_pay_ledger(Database& db);

// Every row but the installments, as lines: what a demo database holds.
std::vector<std::string> contents(Database& db);

}  // namespace kuvra::host
