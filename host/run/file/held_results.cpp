#include "run/file/held_results.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/errors.hpp"
#include "run/temporary_file.hpp"

namespace kuvra::host::file_run {

namespace {

// The file is this process's own and lives no longer than the run, so the
// values go in as they lie in memory.
static_assert(std::is_trivially_copyable_v<SavedInstallment>);

}  // namespace

HeldResults::HeldResults() : fd_(unnamed_temporary_file("results")) {}

HeldResults::~HeldResults() { ::close(fd_); }

HeldResults::Place HeldResults::put(std::span<const SavedInstallment> installments) {
    const std::size_t bytes = installments.size_bytes();
    const Place place{end_.fetch_add(bytes), installments.size()};
    write_all_at(fd_, place.offset, installments.data(), bytes, "the run's computed installments");
    return place;
}

void HeldResults::get(const Place& place, std::vector<SavedInstallment>& installments) const {
    installments.resize(place.count);
    const std::size_t bytes = place.count * sizeof(SavedInstallment);
    read_all_at(fd_, place.offset, installments.data(), bytes, "the run's computed installments");
}

}  // namespace kuvra::host::file_run
