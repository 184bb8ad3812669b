// Recalculation of every loan of a database: one reader streams the loans,
// N workers compute them through the library, each on a binding of its own,
// and one writer saves the installments in transactions of bounded size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kuvra::host {

struct RunOptions {
    unsigned threads = 1;
    // Where the workers' trace files go; none: a temporary folder, removed
    // at the end.
    std::optional<std::filesystem::path> trace_dir;
    std::chrono::milliseconds wait{10000};
    bool progress = false;  // a progress bar on standard error
    std::size_t rows_per_transaction = 10000;
    std::size_t loans_per_chunk = 256;
};

struct RunSummary {
    std::uint64_t loans = 0;
    std::uint64_t changed = 0;  // installments that differ from those stored before
    double seconds = 0;
    unsigned threads = 0;
};

// The name of worker `index`'s trace file (counting from 1) in its folder.
std::filesystem::path trace_file_name(unsigned index);

// Recalculates and saves MSP.Cuota of every loan in `database`. Checks the
// whole database before it writes anything: DataError (and the database as
// it was) when a row cannot fill a record. A run that stops part way leaves
// each loan with its old or its new installment.
RunSummary recalculate(const std::filesystem::path& database, const RunOptions& options);

}  // namespace kuvra::host
