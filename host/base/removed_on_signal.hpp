// Files that must not outlive the process when it is told to stop: a
// SIGINT (Ctrl-C), SIGTERM or SIGHUP (the terminal closed) removes them,
// and the process then ends by that signal as it would have without them
// (its exit status says so to the shell). A signal the process was started
// with ignored (nohup, a background job's SIGINT) stays ignored. SIGKILL
// cannot be caught: whoever makes such files also proves, later, which of
// them are abandoned (see db/sqlite/unfinished_file.hpp).
#pragma once

#include <filesystem>
#include <vector>

namespace kuvra::host {

class RemovedOnSignal {
public:
    // `files` are removed in the order given should one of the signals
    // arrive while this object lives; a folder among them is removed when
    // it is empty by then (list the files it holds before it). std::length_error when more objects
    // hold files so at once than the process keeps room for (eight), or
    // the paths are longer than that room (16 KiB each).
    explicit RemovedOnSignal(const std::vector<std::filesystem::path>& files);
    // Lets go of the files (removing nothing); the signals' former actions
    // come back once no file is held so.
    ~RemovedOnSignal();
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

private:
    std::size_t slot_ = 0;
};

}  // namespace kuvra::host
