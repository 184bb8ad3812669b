#include "run/status_report.hpp"

#include <algorithm>
#include <cmath>

#include "base/output.hpp"
#include "base/text.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host::shared_run {

namespace {

std::string seconds_text(double seconds) { return format_real(std::round(seconds * 10) / 10) + " s"; }

// The command that takes an abandoned run up and completes it.
std::string complete_with(const std::string& database) {
    return "kuvra run " + shell_word(runtime::shown_database(database));
}

}  // namespace

std::optional<double> seconds_left(const RunStatus& status) {
    if (status.state != "running" || status.abandoned || status.loans_done <= 0 || status.seconds <= 0) {
        return std::nullopt;
    }
    const double rate = static_cast<double>(status.loans_done) / status.seconds;
    return static_cast<double>(std::max<std::int64_t>(0, status.loans - status.loans_done)) / rate;
}

std::string status_text(const std::string& database, const std::optional<RunStatus>& status) {
    std::string text = "database   " + runtime::shown_database(database) + "\n";
    if (!status) return text + "run        none yet\n";
    const RunStatus& s = *status;
    text += "run        " + std::to_string(s.id) + ", " + s.state + ", started " + s.started;
    text += s.ended.empty() ? ", " + seconds_text(s.seconds) + " so far\n"
                            : ", ended " + s.ended + " (" + seconds_text(s.seconds) + ")\n";
    text += "loans      " + std::to_string(s.loans_done) + " of " + std::to_string(s.loans) + " done\n";
    if (s.chunks > 0) {
        text += "chunks     " + std::to_string(s.chunks_done) + " of " + std::to_string(s.chunks) + " done, " +
                std::to_string(s.chunks_claimed) + " claimed";
        if (s.leases_expired > 0) text += " (" + std::to_string(s.leases_expired) + " with the lease run out)";
        text += ", " + std::to_string(s.chunks_pending) + " pending\n";
        text += "takeovers  " + std::to_string(s.takeovers) + "; refused late saves " +
                std::to_string(s.refused_saves) + "\n";
    }
    if (s.abandoned) {
        text += "abandoned  no process works on it (none heard from for " + seconds_text(s.seconds_unheard) +
                "); " + complete_with(database) + " completes it\n";
    } else if (s.state == "interrupted") {
        text += "time left  none: its process is gone; a kuvra run on this file completes the work\n";
    } else if (s.state == "running") {
        text += "time left  " + (s.seconds_left ? "about " + seconds_text(*s.seconds_left) : std::string("unknown yet")) +
                "\n";
    }
    if (!s.processes.empty()) {
        Table table({{"host"}, {"pid", Table::Align::right}, {"loans", Table::Align::right},
                     {"loans/s", Table::Align::right}, {"last heard", Table::Align::right}, {""}});
        for (const auto& p : s.processes) {
            table.add({p.host, std::to_string(p.pid), std::to_string(p.loans_done),
                       format_real(std::round(p.loans_per_second)), seconds_text(p.seconds_since_heard) + " ago",
                       p.left ? "finished" : ""});
        }
        text += "\n" + table.render();
    }
    return text;
}

nlohmann::ordered_json status_json(const std::string& database, const std::optional<RunStatus>& status) {
    nlohmann::ordered_json document;
    document["database"] = runtime::shown_database(database);
    if (!status) {
        document["state"] = nullptr;
        return document;
    }
    const RunStatus& s = *status;
    document["run"] = s.id;
    document["state"] = s.state;
    document["started"] = s.started;
    document["ended"] = s.ended.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.ended);
    document["seconds"] = s.seconds;
    document["loans"] = s.loans;
    document["loans_done"] = s.loans_done;
    document["chunks"] = s.chunks;
    document["chunks_done"] = s.chunks_done;
    document["chunks_claimed"] = s.chunks_claimed;
    document["chunks_pending"] = s.chunks_pending;
    document["leases_expired"] = s.leases_expired;
    document["takeovers"] = s.takeovers;
    document["refused_saves"] = s.refused_saves;
    document["seconds_left"] = s.seconds_left ? json_number(*s.seconds_left) : nlohmann::ordered_json(nullptr);
    document["abandoned"] = s.abandoned;
    document["complete_with"] = s.abandoned ? nlohmann::ordered_json(complete_with(database)) : nullptr;
    document["seconds_unheard"] = json_number(s.seconds_unheard);
    auto& processes = document["processes"] = nlohmann::ordered_json::array();
    for (const auto& p : s.processes) {
        processes.push_back({{"host", p.host},
                             {"pid", p.pid},
                             {"loans_done", p.loans_done},
                             {"chunks_done", p.chunks_done},
                             {"loans_per_second", json_number(p.loans_per_second)},
                             {"seconds_since_heard", json_number(p.seconds_since_heard)},
                             {"finished", p.left}});
    }
    return document;
}

}  // namespace kuvra::host::shared_run
