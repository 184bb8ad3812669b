#include "run/file/file_run_record.hpp"

#include <algorithm>
#include <string>

#include "db/change_history.hpp"
#include "db/file_run_records.hpp"
#include "run/file/run_signal.hpp"

namespace kuvra::host::file_run {

namespace {

using Clock = std::chrono::system_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The last run recorded, as status shows it.
RunStatus recorded_status(const RecordedFileRun& last) {
    RunStatus status;
    status.id = last.id;
    status.state = last.state;
    status.started = last.started;
    status.ended = last.ended;
    status.seconds = last.seconds;
    status.loans_done = last.loans_done;
    status.loans = last.loans;
    ProcessStatus process;
    process.host = last.host;
    process.pid = last.pid;
    process.loans_done = status.loans_done;
    process.loans_per_second = status.seconds > 0 ? static_cast<double>(status.loans_done) / status.seconds : 0;
    process.seconds_since_heard = std::max(0.0, last.seconds_since_ended);
    process.left = true;
    status.processes.push_back(std::move(process));
    return status;
}

// A run under way as it shows itself beside the file.
RunStatus shown_status(const ShownRun& run) {
    const auto now = Clock::now();
    RunStatus status;
    status.id = run.progress.run;
    status.state = "running";
    status.started = utc_text(run.progress.started);
    status.seconds = std::max(0.0, seconds_between(run.progress.started, now));
    status.loans = static_cast<std::int64_t>(run.progress.loans);
    status.loans_done = static_cast<std::int64_t>(run.progress.loans_done);
    status.seconds_unheard = std::max(0.0, seconds_between(run.shown, now));
    ProcessStatus process;
    process.host = run.host;
    process.pid = run.pid;
    process.loans_done = status.loans_done;
    const double active = seconds_between(run.progress.started, run.shown);
    process.loans_per_second = active > 0 ? static_cast<double>(process.loans_done) / active : 0;
    process.seconds_since_heard = status.seconds_unheard;
    status.processes.push_back(std::move(process));
    status.seconds_left = seconds_left(status);
    return status;
}

}  // namespace

std::optional<RunStatus> read_file_status(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    const auto records = FileRunRecords::open(file, wait);
    // A record still running is of the run under way or of one whose
    // process is gone. The run under way shows itself beside the file from
    // before its first commit until after its last, so a record found
    // running twice, with no run shown in between, is of a run that is
    // gone. Each record read is a snapshot of its own: a few looks settle
    // it even while runs end and start.
    std::optional<std::int64_t> running_before;
    for (int look = 0;; ++look) {
        if (const auto shown = shown_file_run(file)) return shown_status(*shown);
        const auto last = records->last();
        std::optional<RunStatus> recorded;
        if (last) recorded = recorded_status(*last);
        if (!recorded || recorded->state != "running") return recorded;
        if (running_before == recorded->id || look == 3) {
            recorded->state = "interrupted";
            recorded->processes.front().left = false;
            return recorded;
        }
        running_before = recorded->id;
    }
}

}  // namespace kuvra::host::file_run
