#include "run/runs.hpp"

#include "base/errors.hpp"
#include "db/database.hpp"
#include "run/file/file_run_record.hpp"
#include "run/file/run_signal.hpp"
#include "run/file/runner.hpp"
#include "run/shared/dry_run.hpp"
#include "run/shared/run_cancel.hpp"
#include "run/shared/run_ledger.hpp"
#include "run/shared/run_status.hpp"
#include "run/shared/shared_runner.hpp"

namespace kuvra::host {

namespace {

bool on_server(const std::string& database) { return database_kind(database) == DatabaseKind::server; }

file_run::RunOptions file_options(const RunRequest& request) {
    if (request.chunk_size) throw UsageError("--chunk-size: only a run on a PostgreSQL server is shared in chunks");
    file_run::RunOptions options;
    options.threads = request.threads;
    options.trace_dir = request.trace_dir;
    options.wait = request.wait;
    options.progress = request.progress;
    options.list_changes = request.list_changes;
    options.save_held = request.save_held;
    return options;
}

shared_run::ChunkOptions chunk_options(const RunRequest& request) {
    shared_run::ChunkOptions options;
    options.threads = request.threads;
    options.trace_dir = request.trace_dir;
    options.wait = request.wait;
    options.progress = request.progress;
    if (request.chunk_size) options.chunk_size = *request.chunk_size;
    options.list_changes = request.list_changes;
    options.save_held = request.save_held;
    return options;
}

// What every run reports, as either kind of run summarizes it.
template <class Summary>
RunOutcome outcome_of(Summary&& summary) {
    RunOutcome outcome;
    outcome.seconds = summary.seconds;
    outcome.threads = summary.threads;
    outcome.changes = std::move(summary.changes);
    outcome.parts = std::move(summary.parts);
    outcome.held_loans = std::move(summary.held_loans);
    outcome.held_parts = std::move(summary.held_parts);
    return outcome;
}

RunOutcome run_on_server(const std::string& uri, const RunRequest& request) {
    shared_run::SharedRunOptions options{chunk_options(request)};
    if (request.lease_seconds) options.lease_seconds = *request.lease_seconds;
    auto summary = shared_run::run_shared(uri, options);
    RunOutcome outcome = outcome_of(summary);
    outcome.loans = summary.loans;
    outcome.changed = summary.changed;
    outcome.views_recomputed = summary.views_recomputed;
    outcome.cancelled = summary.cancelled;
    outcome.held = static_cast<std::uint64_t>(summary.held);
    outcome.shared = SharedRunPart{summary.run,
                                   summary.started_here,
                                   summary.run_loans,
                                   summary.chunks,
                                   summary.takeovers,
                                   summary.refused,
                                   summary.reconnections,
                                   options.lease_seconds,
                                   summary.lease_seconds,
                                   summary.most_lost_in_a_row,
                                   summary.standbys};
    return outcome;
}

}  // namespace

RunOutcome run_loans(const std::string& database, const RunRequest& request) {
    if (on_server(database)) return run_on_server(database, request);
    if (request.lease_seconds) throw UsageError("--lease: only a run on a PostgreSQL server takes a lease");
    if (request.confirm_standbys) throw UsageError("--confirm-standbys: only a PostgreSQL server has standbys");
    const file_run::RunOptions options = file_options(request);
    auto summary = file_run::recalculate(existing_database_file(database), options);
    RunOutcome outcome = outcome_of(summary);
    outcome.loans = static_cast<std::int64_t>(summary.loans);
    outcome.changed = static_cast<std::int64_t>(summary.changed);
    outcome.views_recomputed = summary.views_recomputed;
    outcome.cancelled = summary.cancelled;
    outcome.held = summary.held;
    return outcome;
}

RunOutcome dry_run_loans(const std::string& database, const RunRequest& request) {
    if (on_server(database)) {
        auto summary = shared_run::dry_run_shared(database, chunk_options(request));
        RunOutcome outcome = outcome_of(summary);
        outcome.tally = std::move(summary.tally);
        return outcome;
    }
    file_run::RunOptions options = file_options(request);
    options.dry_run = true;
    auto summary = file_run::recalculate(std::filesystem::path(database), options);
    RunOutcome outcome = outcome_of(summary);
    outcome.tally = std::move(summary.tally);
    outcome.cancelled = summary.cancelled;
    return outcome;
}

CancelOutcome cancel_run(const std::string& database, std::chrono::milliseconds wait) {
    CancelOutcome outcome;
    if (on_server(database)) {
        const auto cancelled = shared_run::cancel_shared_run(database, wait);
        outcome.stopped = cancelled.stopped;
        outcome.shared = CancelOutcome::Shared{cancelled.run,       cancelled.chunks, cancelled.chunks_done,
                                               cancelled.processes, cancelled.left,   cancelled.claimed};
        return outcome;
    }
    // A kuvra database, as any command checks it, before its run is sought.
    open_database(database, wait);
    const auto cancelled = file_run::cancel_file_run(database_label(database), wait);
    outcome.stopped = cancelled.stopped;
    outcome.file_run = cancelled.run;
    return outcome;
}

std::optional<RunStatus> last_run(const std::string& database, std::chrono::milliseconds wait) {
    if (!on_server(database)) return file_run::read_file_status(existing_database_file(database), wait);
    return shared_run::read_server_status(database, wait);
}

void refuse_lent_sessions(const std::string& database, std::string_view command) {
    if (on_server(database)) shared_run::refuse_lent_sessions(database, command);
}

void ready_for_runs(const std::string& database, std::chrono::milliseconds wait) {
    upgrade_server_database(database, wait);
}

}  // namespace kuvra::host
