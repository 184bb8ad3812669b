// The installments a run has computed and not saved yet. The pass that
// reads, checks and computes the loans runs ahead of the writer, and none
// of it may be saved before the pass has checked every row; what it holds
// goes to an unnamed temporary file, so that the memory of a run stays the
// same whatever the number of loans.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "db/file_run_database.hpp"

namespace kuvra::host::file_run {

class HeldResults {
public:
    // Where one put() went.
    struct Place {
        std::uint64_t offset = 0;
        std::size_t count = 0;
    };

    HeldResults();  // DataError when no temporary file can be made
    ~HeldResults();
    HeldResults(const HeldResults&) = delete;
    HeldResults& operator=(const HeldResults&) = delete;

    // Holds `installments`; any thread, at the same time as others.
    Place put(std::span<const SavedInstallment> installments);
    // Replaces `installments` with what put() held at `place`.
    void get(const Place& place, std::vector<SavedInstallment>& installments) const;

private:
    int fd_ = -1;
    std::atomic<std::uint64_t> end_{0};  // the file's size as put() leaves it
};

}  // namespace kuvra::host::file_run
