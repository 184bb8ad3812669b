// One thread's trace file. The calculation runs its file operations in the
// literal order close, remove, create, close, open, add..., close; this
// class gives each its meaning while sparing the file system work that
// cannot be seen from outside: the descriptor stays open across calls, a
// remove followed by a create empties the file in place when it is still
// the one at the path, and records are written with one write at the close.
// After every close the file at the path holds exactly the records added
// since the last reset, even if another process removed or wrote it.
//
// Whether the file is still as the last call left it is learnt from inotify
// watches on it and on the folders above it: with the trace off, a call then
// costs no system call at all (an io_uring poll on the watches posts into
// shared memory when they see anything), or one (reading no events) where
// io_uring is not available, instead of a stat of the path.
// Any event (a write, a truncation, a removal, a rename of the file or of a
// folder on its path, a lost watch) makes the next reset check the path
// itself; without inotify every reset does.
//
// A record is stored as one text line: the record without its trailing
// spaces, a newline or carriage return inside it written as a space, and a
// newline at the end. Failures are not reported: the calculation ignores
// them, and a later reset tries again.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "datamodule/readiness_probe.h"

namespace kuvra::datamodule {

class TraceFile {
public:
    TraceFile() = default;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile();

    // Takes `path` as the physical file; nothing is opened or created yet.
    void bind(std::string path);
    // Closes the descriptor and forgets the path; the file stays on disk.
    void release();
    const std::string& path() const { return path_; }

    void close();
    void remove();
    void create();
    void open();
    void add(std::span<const unsigned char> record);

private:
    enum class Pending { Nothing, Remove, Create };
    void settle();
    void make_empty();
    void flush();
    std::size_t room_under_size_limit(std::size_t wanted) const;
    void close_descriptor();
    bool descriptor_is_file_at_path(off_t& size) const;
    bool unchanged_since_emptied();
    enum class Events { None, Some, Unreadable };
    Events drain_events();
    void watch_file();
    void stop_watching();

    std::string path_;
    int descriptor_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool is_open_ = false;
    Pending pending_ = Pending::Nothing;
    int watcher_ = -1;  // inotify descriptor
    int watch_ = -1;    // its watch on the file
    std::vector<int> folder_watches_;  // and on every folder above it
    ReadinessProbe events_arrived_;    // whether the watches saw anything
    bool known_empty_ = false;  // emptied by us, written by nobody since
    std::string unwritten_;
};

}  // namespace kuvra::datamodule
