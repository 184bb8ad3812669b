#include "run/file/file_run_record.hpp"

#include <algorithm>
#include <string>

#include "db/change_history.hpp"
#include "db/sqlite/schema_steps.hpp"
#include "db/sqlite/store.hpp"
#include "run/file/run_signal.hpp"
#include "run/process_name.hpp"

namespace kuvra::host::file_run {

namespace {

using Clock = std::chrono::system_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

bool has_record_table(Connection& db) {
    auto query = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'KUVRA_RUNS'");
    return query.step();
}

// Records made by earlier releases lack the later columns: those made
// before a run could be cancelled have no state (each was done), those made
// before a run recorded itself as it went have no count of the run's loans
// (each did all of its loans but a cancelled one, whose count is unknown).
bool has_column(Connection& db, std::string_view column) {
    auto query = db.prepare("SELECT 1 FROM pragma_table_info('KUVRA_RUNS') WHERE name = ?1");
    query.bind(1, column);
    return query.step();
}

std::string_view state_text(RunState state) {
    switch (state) {
        case RunState::running: return "running";
        case RunState::done: return "done";
        case RunState::cancelled: return "cancelled";
    }
    return "running";
}

// The last run recorded, its state as the record has it.
std::optional<RunStatus> last_recorded(Connection& db) {
    if (!has_record_table(db)) return std::nullopt;
    const std::string state = has_column(db, "STATE") ? "STATE" : "'done'";
    const std::string run_loans = has_column(db, "TOTAL_LOANS") ? "coalesce(TOTAL_LOANS, LOANS)" : "LOANS";
    auto last = db.prepare(
        "SELECT ID, STARTED, ENDED, SECONDS, LOANS, HOST, PID, THREADS, (julianday('now') - julianday(ENDED)) * 86400, " +
        state + ", " + run_loans + " FROM KUVRA_RUNS ORDER BY ID DESC LIMIT 1");
    if (!last.step()) return std::nullopt;
    RunStatus status;
    status.id = last.whole(0);
    status.state = last.text(9);
    status.started = last.text(1);
    status.ended = last.text(2);
    status.seconds = last.real(3);
    status.loans_done = last.whole(4);
    status.loans = last.whole(10);
    ProcessStatus process;
    process.host = last.text(5);
    process.pid = last.whole(6);
    process.loans_done = status.loans_done;
    process.loans_per_second = status.seconds > 0 ? static_cast<double>(status.loans_done) / status.seconds : 0;
    process.seconds_since_heard = std::max(0.0, last.real(8));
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

void record_file_run(Connection& db, const FileRun& run) {
    store::upgrade(db);
    const ProcessName process = this_process();
    auto insert = db.prepare(
        "INSERT OR REPLACE INTO KUVRA_RUNS (ID, STARTED, ENDED, SECONDS, LOANS, HOST, PID, THREADS, STATE, "
        "TOTAL_LOANS) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    insert.bind(1, run.number)
        .bind(2, utc_text(run.started))
        .bind(3, utc_text(run.ended))
        .bind(4, std::max(0.0, seconds_between(run.started, run.ended)))
        .bind(5, run.loans_done)
        .bind(6, std::string_view(process.host))
        .bind(7, process.pid)
        .bind(8, static_cast<std::int64_t>(run.threads))
        .bind(9, state_text(run.state))
        .bind(10, run.loans)
        .run();
}

std::optional<RunStatus> read_file_status(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    auto db = store::open_existing(file, Connection::Access::read_only, wait);
    // A record still running is of the run under way or of one whose
    // process is gone. The run under way shows itself beside the file from
    // before its first commit until after its last, so a record found
    // running twice, with no run shown in between, is of a run that is
    // gone. Each record read is a snapshot of its own: a few looks settle
    // it even while runs end and start.
    std::optional<std::int64_t> running_before;
    for (int look = 0;; ++look) {
        if (const auto shown = shown_file_run(file)) return shown_status(*shown);
        auto recorded = last_recorded(*db);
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
