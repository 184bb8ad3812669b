#include <unistd.h>

#include <cmath>
#include <cstdint>

#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/output_place.hpp"
#include "db/database.hpp"
#include "run/file/runner.hpp"
#include "cli/run_changes.hpp"
#include "run/shared/shared_runner.hpp"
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
std::string lease_note(const shared_run::SharedRunSummary& summary, double asked) {
    std::string note;
    if (summary.most_lost_in_a_row >= 2) {
        note += "; " + std::to_string(summary.most_lost_in_a_row) +
                " of its chunks in a row were taken over before it could save them";
    }
    if (summary.lease_seconds > asked) note += "; it claimed chunks for " + format_real(summary.lease_seconds) + " s at the end";
    return note;
}

// The summary's line on a run that another process stopped (kuvra cancel).
std::string cancelled_text(const RunSummary& summary) {
    if (!summary.cancelled) return "";
    if (summary.loans == 0) return "the run was cancelled before it saved anything\n";
    return "the run was cancelled: it saved whole ranges of loans, those above, and no more; a later kuvra run "
           "completes the work\n";
}

// What the summary's line says of the standbys: whether those streaming
// from the server had replayed the run's end when this process left it.
std::string standbys_text(const pg::StandbyReplay& standbys, std::chrono::milliseconds wait) {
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

nlohmann::ordered_json standbys_json(const pg::StandbyReplay& standbys) {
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
int confirmed_on_standbys(const RunArguments& arguments, const shared_run::SharedRunSummary& summary,
                          std::chrono::milliseconds wait) {
    if (!arguments.confirm_standbys || summary.standbys.confirmed()) return exit_ok;
    tell(database_label(arguments.file) + ": run " + std::to_string(summary.run) +
         " is done on the primary, but not confirmed on its standbys" + standbys_text(summary.standbys, wait));
    return exit_standbys_unconfirmed;
}

// A run on a PostgreSQL server, shared with every other process that runs
// the same database at the same time.
int run_on_server(const RunArguments& arguments, const RunOptions& common, std::optional<ReportFile>& report) {
    const shared_run::SharedRunOptions options{chunk_options(arguments, common, report.has_value()),
                                               lease_value(arguments.lease)};

    const auto summary = shared_run::run_shared(arguments.file, options);
    if (report) report->write(*summary.changes, summary.parts, *summary.held_loans, summary.held_parts);
    const auto held = static_cast<std::uint64_t>(summary.held);
    name_held(*summary.held_loans, summary.held_parts, arguments.save_held);
    const RunFigures figures{summary.loans, summary.changed, summary.threads, summary.seconds};
    if (arguments.json) {
        nlohmann::ordered_json document = figures_json(arguments.file, figures);
        document["run"] = summary.run;
        document["started_here"] = summary.started_here;
        document["run_loans"] = summary.run_loans;
        document["chunks"] = summary.chunks;
        document["takeovers"] = summary.takeovers;
        document["refused_saves"] = summary.refused;
        document["reconnections"] = summary.reconnections;
        document["lease_seconds"] = summary.lease_seconds;
        document["most_lost_in_a_row"] = summary.most_lost_in_a_row;
        document["views_recomputed"] = summary.views_recomputed;
        document["held"] = held;
        document["held_saved"] = arguments.save_held;
        document["report"] = report ? nlohmann::ordered_json(report->path().string()) : nullptr;
        document["cancelled"] = summary.cancelled;
        document["standbys"] = standbys_json(summary.standbys);
        print_json(document);
    } else {
        print(figures_text(figures) + "shared run " + std::to_string(summary.run) + ": " +
              (summary.cancelled ? std::string("cancelled") : counted(summary.run_loans, "loan", "loans") + " done") +
              "; this process saved " +
              counted(summary.chunks, "chunk", "chunks") + ", took " + std::to_string(summary.takeovers) +
              " over, had " + counted(summary.refused, "late save", "late saves") + " refused" +
              lease_note(summary, options.lease_seconds) + standbys_text(summary.standbys, options.wait) + "\n" +
              held_text(held, arguments.save_held) + views_text(summary.views_recomputed) +
              report_text(report, static_cast<std::uint64_t>(summary.changed) + (arguments.save_held ? 0 : held)));
    }
    // A run not confirmed on the standbys is not done where a failover
    // would take it: that comes before the loans it held.
    const int standbys = confirmed_on_standbys(arguments, summary, options.wait);
    return standbys != exit_ok ? standbys : held_status(held, arguments.save_held);
}

}  // namespace

int run_command(const RunArguments& arguments) {
    database_argument("FILE", arguments.file);
    RunOptions options;
    options.threads = threads_value(arguments.threads);
    options.wait = wait_value(arguments.wait);
    if (arguments.trace_dir) options.trace_dir = place_to_write("--trace-dir", *arguments.trace_dir, PlaceKind::folder);
    options.progress = ::isatty(STDERR_FILENO) == 1;
    if (arguments.dry_run) return dry_run(arguments, options);
    std::optional<ReportFile> report = report_for(arguments);
    options.list_changes = report.has_value();
    options.save_held = arguments.save_held;
    if (database_kind(arguments.file) == DatabaseKind::server) return run_on_server(arguments, options, report);
    if (arguments.lease) throw UsageError("--lease: only a run on a PostgreSQL server takes a lease");
    if (arguments.confirm_standbys) throw UsageError("--confirm-standbys: only a PostgreSQL server has standbys");
    if (arguments.chunk_size) throw UsageError("--chunk-size: only a run on a PostgreSQL server is shared in chunks");

    const RunSummary summary = recalculate(existing_database_file(arguments.file), options);
    if (report) report->write(*summary.changes, summary.parts, *summary.held_loans, summary.held_parts);
    name_held(*summary.held_loans, summary.held_parts, arguments.save_held);
    const RunFigures figures{static_cast<std::int64_t>(summary.loans), static_cast<std::int64_t>(summary.changed),
                             summary.threads, summary.seconds};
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
