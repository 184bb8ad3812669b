// `kuvra run URI --dry-run`: every loan on the server computed as a shared
// run computes it, and nothing saved. One process reads the loans in key
// order, in one snapshot, chunk after chunk, while its worker threads
// compute the chunk before; every row is checked as a run checks it. No
// row of any table is written, the run's tables included: a dry run is no
// run that others could join.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/change_report.hpp"
#include "run/held_for_review.hpp"
#include "run/shared/chunk_options.hpp"

namespace kuvra::host::shared_run {

struct DryRunSummary {
    ChangeTally tally;
    std::shared_ptr<ChangeList> changes;
    std::vector<ChangeList::Part> parts;
    // The loans a run would hold for review (tally.held of them, unless
    // save_held).
    std::shared_ptr<HeldForReview> held_loans = std::make_shared<HeldForReview>();
    std::vector<HeldForReview::Part> held_parts;
    double seconds = 0;
    unsigned threads = 0;
};

// DataError (one line, the URI's password masked) when the server cannot be
// reached, the database is not a kuvra database, a row cannot fill a record
// or a calculation cannot read.
DryRunSummary dry_run_shared(const std::string& uri, const ChunkOptions& options);

}  // namespace kuvra::host::shared_run
