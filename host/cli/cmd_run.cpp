#include <unistd.h>

#include <cmath>
#include <cstdint>

#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/output_place.hpp"
#include "db/database.hpp"
#include "cli/run_changes.hpp"
#include "run/runs.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

std::string rounded_text(double value, double per_unit) { return format_real(std::round(value * per_unit) / per_unit); }

// What every run reports of itself, in JSON and as its first line of text.
struct RunFigures {
    std::int64_t loans, changed;
    unsigned threads;
    double seconds;
    double rate() const { return seconds > 0 ? static_cast<double>(loans) / seconds : 0; }
};

nlohmann::ordered_json figures_json(const std::string& database, const RunFigures& run) {
    nlohmann::ordered_json document;
    document["database"] = database_label(database);
    document["loans"] = run.loans;
    document["changed"] = run.changed;
    document["threads"] = run.threads;
    document["seconds"] = run.seconds;
    document["loans_per_second"] = run.rate();
    return document;
}

std::string figures_text(const RunFigures& run) {
    return counted(run.loans, "loan", "loans") + " in " + rounded_text(run.seconds, 1000) + " s (" +
           format_real(std::round(run.rate())) + " loans/s, " + counted(run.threads, "thread", "threads") + "), " +
           counted(run.changed, "installment", "installments") + " changed\n";
}

// The summary's line on views computed again, when there were any: a
// call that could not read ended its view, and its loan and those after it
// were computed again in a fresh one.
std::string views_text(std::uint64_t views_recomputed) {
    if (views_recomputed == 0) return "";
    return counted(static_cast<std::int64_t>(views_recomputed), "view", "views") +
           " computed again after a call could not read\n";
}

// What the summary says of the lease when it did not fit: the claims lost
// in a row before they could be saved, the lease the process ended with.
std::string lease_note(const SharedRunPart& shared) {
    std::string note;
    if (shared.most_lost_in_a_row >= 2) {
        note += "; " + std::to_string(shared.most_lost_in_a_row) +
                " of its chunks in a row were taken over before it could save them";
    }
    if (shared.lease_seconds > shared.lease_asked) note += "; it claimed chunks for " + format_real(shared.lease_seconds) + " s at the end";
    return note;
}

// The summary's line on a run that another process stopped (kuvra cancel).
std::string cancelled_text(const RunOutcome& summary) {
    if (!summary.cancelled) return "";
    if (summary.loans == 0) return "the run was cancelled before it saved anything\n";
    return "the run was cancelled: it saved whole ranges of loans, those above, and no more; a later kuvra run "
           "completes the work\n";
}

// What the summary's line says of the standbys: whether those streaming
// from the server had replayed the run's end when this process left it.
std::string standbys_text(const StandbyReplay& standbys, std::chrono::milliseconds wait) {
    if (!standbys.failure.empty()) return "; whether the standbys replayed its end is not known: " + standbys.failure;
    const std::string unread = standbys.unknown == 0 ? std::string()
                                                     : counted(standbys.unknown, "standby", "standbys") +
                                                           " whose state the user may not read (pg_monitor may)";
    if (standbys.streaming == 0) {
        return unread.empty() ? "; no standby was streaming"
                              : "; whether the standbys replayed its end is not known: " + unread;
    }
    std::string text = "; its end replayed by " + std::to_string(standbys.replayed) + " of " +
                       counted(standbys.streaming, "streaming standby", "streaming standbys");
    if (standbys.replayed < standbys.streaming) text += " within " + format_real(wait.count() / 1000.0) + " s";
    if (!unread.empty()) text += ", and " + unread;
    return text;
}

nlohmann::ordered_json standbys_json(const StandbyReplay& standbys) {
    return {{"streaming", standbys.streaming},
            {"replayed", standbys.replayed},
            {"unknown", standbys.unknown},
            {"seconds", standbys.seconds},
            {"confirmed", standbys.confirmed()},
            {"failure", standbys.failure.empty() ? nlohmann::ordered_json(nullptr)
                                                 : nlohmann::ordered_json(standbys.failure)}};
}

// With --confirm-standbys, the status of a run whose end the standbys have
// not confirmed, and the line that says so.
int confirmed_on_standbys(const RunArguments& arguments, const SharedRunPart& shared, std::chrono::milliseconds wait) {
    if (!arguments.confirm_standbys || shared.standbys.confirmed()) return exit_ok;
    tell(database_label(arguments.file) + ": run " + std::to_string(shared.run) +
         " is done on the primary, but not confirmed on its standbys" + standbys_text(shared.standbys, wait));
    return exit_standbys_unconfirmed;
}

// The summary of a run shared with every other process that runs the same
// database on its server at the same time.
int print_shared_run(const RunArguments& arguments, const RunOutcome& summary, const std::optional<ReportFile>& report,
                     std::chrono::milliseconds wait) {
    const SharedRunPart& shared = *summary.shared;
    const RunFigures figures{summary.loans, summary.changed, summary.threads, summary.seconds};
    if (arguments.json) {
        nlohmann::ordered_json document = figures_json(arguments.file, figures);
        document["run"] = shared.run;
        document["started_here"] = shared.started_here;
        document["run_loans"] = shared.run_loans;
        document["chunks"] = shared.chunks;
        document["takeovers"] = shared.takeovers;
        document["refused_saves"] = shared.refused;
        document["reconnections"] = shared.reconnections;
        document["lease_seconds"] = shared.lease_seconds;
        document["most_lost_in_a_row"] = shared.most_lost_in_a_row;
        document["views_recomputed"] = summary.views_recomputed;
        document["held"] = summary.held;
        document["held_saved"] = arguments.save_held;
        document["report"] = report ? nlohmann::ordered_json(report->path().string()) : nullptr;
        document["cancelled"] = summary.cancelled;
        document["standbys"] = standbys_json(shared.standbys);
        print_json(document);
    } else {
        print(figures_text(figures) + "shared run " + std::to_string(shared.run) + ": " +
              (summary.cancelled ? std::string("cancelled") : counted(shared.run_loans, "loan", "loans") + " done") +
              "; this process saved " +
              counted(shared.chunks, "chunk", "chunks") + ", took " + std::to_string(shared.takeovers) +
              " over, had " + counted(shared.refused, "late save", "late saves") + " refused" +
              lease_note(shared) + standbys_text(shared.standbys, wait) + "\n" +
              held_text(summary.held, arguments.save_held) + views_text(summary.views_recomputed) +
              report_text(report, static_cast<std::uint64_t>(summary.changed) + (arguments.save_held ? 0 : summary.held)));
    }
    // A run not confirmed on the standbys is not done where a failover
    // would take it: that comes before the loans it held.
    const int standbys = confirmed_on_standbys(arguments, shared, wait);
    return standbys != exit_ok ? standbys : held_status(summary.held, arguments.save_held);
}

}  // namespace

int run_command(const RunArguments& arguments) {
    database_argument("FILE", arguments.file);
    RunRequest request;
    request.threads = threads_value(arguments.threads);
    request.wait = wait_value(arguments.wait);
    if (arguments.trace_dir) request.trace_dir = place_to_write("--trace-dir", *arguments.trace_dir, PlaceKind::folder);
    request.progress = ::isatty(STDERR_FILENO) == 1;
    if (arguments.dry_run) return dry_run(arguments, request);
    std::optional<ReportFile> report = report_for(arguments);
    request.list_changes = report.has_value();
    request.save_held = arguments.save_held;
    request.confirm_standbys = arguments.confirm_standbys;
    // The chunks before the lease, as a shared run reads them.
    if (arguments.chunk_size) request.chunk_size = chunk_size_value(arguments.chunk_size);
    if (arguments.lease) request.lease_seconds = lease_value(arguments.lease);

    const RunOutcome summary = run_loans(arguments.file, request);
    if (report) report->write(*summary.changes, summary.parts, *summary.held_loans, summary.held_parts);
    name_held(*summary.held_loans, summary.held_parts, arguments.save_held);
    if (summary.shared) return print_shared_run(arguments, summary, report, request.wait);
    const RunFigures figures{summary.loans, summary.changed, summary.threads, summary.seconds};
    if (arguments.json) {
        nlohmann::ordered_json document = figures_json(arguments.file, figures);
        document["views_recomputed"] = summary.views_recomputed;
        document["held"] = summary.held;
        document["held_saved"] = arguments.save_held;
        document["report"] = report ? nlohmann::ordered_json(report->path().string()) : nullptr;
        document["cancelled"] = summary.cancelled;
        print_json(document);
    } else {
        print(figures_text(figures) + held_text(summary.held, arguments.save_held) +
              views_text(summary.views_recomputed) + cancelled_text(summary) +
              report_text(report, summary.changed + (arguments.save_held ? 0 : summary.held)));
    }
    return held_status(summary.held, arguments.save_held);
}

}  // namespace kuvra::host
