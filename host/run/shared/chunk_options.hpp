// What a process that reads a server's loans chunk by chunk is given: a
// shared run's process, and a dry run's, which adds no lease (it claims
// nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kuvra::host::shared_run {

struct ChunkOptions {
    unsigned threads = 1;
    std::optional<std::filesystem::path> trace_dir;  // none: a temporary folder
    std::chrono::milliseconds wait{10000};           // a lost server, a locked row
    std::int64_t chunk_size = 10000;                 // loans read and computed at a time
    bool progress = false;                           // the whole run's progress on standard error
    // Keeps the loans this process changed, or would change, for a report
    // (the summary's `changes`).
    bool list_changes = false;
    // Saves the installment of loans held for review as well (they are
    // still named and counted); a dry run's figures are then those of such
    // a run.
    bool save_held = false;
};

}  // namespace kuvra::host::shared_run
