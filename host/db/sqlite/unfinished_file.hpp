// The file a new database is written into before it is linked into place
// as its target: ".NAME.new-XXXXXX" in the target's folder (the link
// needs the same file system), with the journal, log and shared-memory
// files SQLite keeps beside it ("-journal", "-wal", "-shm").
//
// Whatever ends its maker, nothing of it is left for good:
// - the object removes it when it goes (the target linked or not);
// - a SIGINT, SIGTERM or SIGHUP removes it before the process ends by that
//   signal (RemovedOnSignal);
// - after a SIGKILL, a crash or a power cut, the next file made for the
//   same target removes it: its maker held a lock on it for as long as it
//   was there (an open file description lock on its first byte, which
//   SQLite's own locks never touch, and which the system lets go of when the
//   maker's process ends), so one whose lock can be taken has lost its
//   maker. A maker locks a new name before writing a byte to it, and drops
//   a name whose lock another process took first; so no file that another
//   process still writes is ever removed. Only files of this process's own
//   account are looked at.
#pragma once

#include <filesystem>
#include <optional>

#include "base/removed_on_signal.hpp"

namespace kuvra::host::store {

class UnfinishedFile {
public:
    // Removes the abandoned files of `target` (an absolute path), then
    // makes a new one, empty, with the permissions of any new file.
    // DataError when it cannot be made.
    explicit UnfinishedFile(const std::filesystem::path& target);
    // Removes it and the files beside it.
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int descriptor_ = -1;  // open, holding the lock, until the file is gone
    std::optional<RemovedOnSignal> removed_on_signal_;
};

// Removes the files that a maker of `target` (an absolute path) left
// behind when it was killed: those of UnfinishedFile's name for it whose
// lock nobody holds, each with the files beside it.
void remove_abandoned_files(const std::filesystem::path& target);

}  // namespace kuvra::host::store
