// The record a single-machine run keeps in its SQLite file, so that `kuvra
// status FILE` can show the last run: a small table KUVRA_RUNS, made by the
// first run that records itself on the file (the run's side of it is
// run/file/file_run_record.hpp). Here what the record holds, and its
// reading through db/'s interface; a run writes it inside its own
// transaction of the file (db/sqlite/run_records.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kuvra::host {

// One run as it records itself.
struct FileRunRecord {
    // The number under which the history records the run's changes, which
    // the record takes.
    std::int64_t number = 0;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;  // of a run still running: its last commit
    std::int64_t loans = 0;       // every loan of the run
    std::int64_t loans_done = 0;  // those saved
    unsigned threads = 0;
    std::string state;  // "running", "done" or "cancelled"
    std::string host;   // the process that ran it
    std::int64_t pid = 0;
};

// The last run recorded, as the record reads now. Records made by earlier
// releases lack the later columns: those made before a run could be
// cancelled have no state (each was done), those made before a run
// recorded itself as it went have no count of the run's loans (each did all
// of its loans but a cancelled one, whose count is unknown).
struct RecordedFileRun {
    std::int64_t id = 0;
    std::string state;
    std::string started, ended;  // UTC, as recorded
    double seconds = 0;
    std::int64_t loans_done = 0;
    std::int64_t loans = 0;
    std::string host;
    std::int64_t pid = 0;
    double seconds_since_ended = 0;
};

// The records of the runs on one file, read through one read-only
// connection: each look is a snapshot of its own.
class FileRunRecords {
public:
    // UsageError when the file is not there, DataError when it is not a
    // kuvra database.
    static std::unique_ptr<FileRunRecords> open(const std::filesystem::path& file, std::chrono::milliseconds wait);
    virtual ~FileRunRecords() = default;
    // None when no run was recorded on the file yet.
    virtual std::optional<RecordedFileRun> last() = 0;
};

}  // namespace kuvra::host
