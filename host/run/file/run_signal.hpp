// How a second process tells a run on an SQLite file to stop, and sees how
// far it has come. The run holds the database's write lock for its whole
// life, so nothing can be written into the file meanwhile, and what it
// saves shows only at its commits; instead the run makes a small file
// beside it, "<database>-kuvra-run", and holds a lock on it (flock) until it
// ends. Its first line names the run's process; a run that saves adds a
// line of fixed width with its progress, which it rewrites in place several
// times a second, with a checksum by which a reader knows a line it caught
// half rewritten. `kuvra cancel FILE` finds the run by that lock and adds a
// line to the file; the run looks at the file's size several times a
// second, stops handing out ranges, and saves no range but whole ones.
// `kuvra status FILE` reads the progress of the run that holds the lock.
// The run removes the file when it ends; one left by a run that was killed
// holds no lock and tells of no run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/file_run_database.hpp"

namespace kuvra::host::file_run {

// What tells a run under way that another process asked it to stop, and
// shows the others how far it has come.
class CancelSignal {
public:
    virtual ~CancelSignal() = default;
    // True once a stop was asked for; cheap enough to ask several times a
    // second.
    virtual bool requested() = 0;
    // Shows `progress` in place of what was shown before; as cheap. Only a
    // signal watched with a progress shows one.
    virtual void show(const RunProgress& progress) = 0;
};

class RunSignal final : public CancelSignal {
public:
    // Made under the database's write lock, so that one run at a time
    // makes it, whole, with `progress` when there is one. DataError when it
    // cannot be made beside the database. Whoever may read the database
    // may read it.
    RunSignal(const std::filesystem::path& database, const std::optional<RunProgress>& progress);
    ~RunSignal() override;
    RunSignal(const RunSignal&) = delete;
    RunSignal& operator=(const RunSignal&) = delete;

    bool requested() override;
    // A progress that cannot be written now is written the next time.
    void show(const RunProgress& progress) override;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    off_t size_ = 0;  // as the run wrote it
    off_t progress_at_ = -1;  // where its progress line starts; none: it shows none
};

// The file beside `database` that a run on it holds.
std::filesystem::path run_signal_path(const std::filesystem::path& database);

struct FileRunCancelled {
    std::string run;      // the run's own line: its process and host
    bool stopped = false;  // the run ended within the wait
};

// The run under way on a file as it shows itself.
struct ShownRun {
    std::string host;
    std::int64_t pid = 0;
    RunProgress progress;
    std::chrono::system_clock::time_point shown;  // when it last showed its progress
};

// The run that holds its file beside `database`, when it shows a progress;
// none when no run is under way, or the one under way saves nothing. Never
// waits for the run. DataError when the file is there and cannot be read.
std::optional<ShownRun> shown_file_run(const std::filesystem::path& database);

// Tells the run under way on `database` to stop, and waits at most `wait`
// for it to end. DataError when no run is under way on it.
FileRunCancelled cancel_file_run(const std::filesystem::path& database, std::chrono::milliseconds wait);

}  // namespace kuvra::host::file_run
