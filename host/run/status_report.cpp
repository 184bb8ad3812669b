#include "run/status_report.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/output.hpp"
#include "base/text.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host {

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

namespace {

// A label's value as the format quotes it: backslash, double quote and line
// feed escaped; any other byte as it is.
std::string label_value(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\') quoted += "\\\\";
        else if (c == '"') quoted += "\\\"";
        else if (c == '\n') quoted += "\\n";
        else quoted += c;
    }
    return quoted + "\"";
}

// The families of the exposition, each declared once before its samples.
class Exposition {
public:
    // A family: its name, type, help and, for a measure in seconds, its unit.
    void family(std::string_view name, std::string_view type, std::string_view help, bool seconds = false) {
        text_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
        text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
        if (seconds) text_ += "# UNIT " + std::string(name) + " seconds\n";
    }
    // One sample of the family declared last; labels as name, value pairs.
    void sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels, double value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) text_ += ',';
                text_ += labels[i].first + "=" + label_value(labels[i].second);
            }
            text_ += '}';
        }
        text_ += " " + number(value) + "\n";
    }
    std::string end() { return text_ + "# EOF\n"; }

private:
    static std::string number(double value) {
        if (std::isnan(value)) return "NaN";
        if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
        return format_real(value);
    }
    std::string text_;
};

// The states a run can be in, each a sample of the stateset.
constexpr const char* run_states[] = {"running", "done", "cancelled", "interrupted"};

}  // namespace

std::string status_openmetrics(const std::string& database, const std::optional<RunStatus>& status) {
    Exposition out;
    const auto gauge = [&](std::string_view name, std::string_view help, double value, bool seconds = false) {
        out.family(name, "gauge", help, seconds);
        if (status) out.sample(name, {}, value);
    };
    out.family("kuvra_run_recorded", "gauge", "1 when the database holds a run, 0 before its first");
    out.sample("kuvra_run_recorded", {}, status ? 1 : 0);
    out.family("kuvra_run", "info", "The database (its password masked) and the id of its last run");
    if (status) out.sample("kuvra_run_info", {{"database", runtime::shown_database(database)}, {"run", std::to_string(status->id)}}, 1);
    out.family("kuvra_run_state", "stateset", "The state of the last run");
    if (status) {
        for (const char* state : run_states) out.sample("kuvra_run_state", {{"kuvra_run_state", state}}, status->state == state);
    }
    const RunStatus none;
    const RunStatus& s = status ? *status : none;
    gauge("kuvra_run_loans", "The loans of the last run", static_cast<double>(s.loans));
    gauge("kuvra_run_loans_done", "The loans the last run has saved", static_cast<double>(s.loans_done));
    out.family("kuvra_run_chunks", "gauge", "The chunks of a run shared on a server, by state (claimed: being computed)");
    if (status && s.chunks > 0) {
        out.sample("kuvra_run_chunks", {{"state", "done"}}, static_cast<double>(s.chunks_done));
        out.sample("kuvra_run_chunks", {{"state", "claimed"}}, static_cast<double>(s.chunks_claimed));
        out.sample("kuvra_run_chunks", {{"state", "pending"}}, static_cast<double>(s.chunks_pending));
    }
    gauge("kuvra_run_chunks_lease_expired", "The claimed chunks whose lease ran out, waiting for a takeover",
          static_cast<double>(s.leases_expired));
    gauge("kuvra_run_takeovers", "The chunks the last run's processes took over from one whose lease ran out",
          static_cast<double>(s.takeovers));
    gauge("kuvra_run_refused_saves", "The late saves of chunks taken over that the last run refused",
          static_cast<double>(s.refused_saves));
    gauge("kuvra_run_abandoned", "1 when the run is under way but no process works on it", s.abandoned ? 1 : 0);
    gauge("kuvra_run_elapsed_seconds", "From the last run's start to its end, or to now", s.seconds, true);
    gauge("kuvra_run_unheard_seconds", "Since any process of the last run was last heard from", s.seconds_unheard, true);
    out.family("kuvra_run_estimated_left_seconds", "gauge", "The time the run under way needs yet, at its pace so far", true);
    if (s.seconds_left) out.sample("kuvra_run_estimated_left_seconds", {}, *s.seconds_left);
    const auto per_process = [&](std::string_view name, std::string_view help, bool seconds, auto value) {
        out.family(name, "gauge", help, seconds);
        for (const auto& p : s.processes) out.sample(name, {{"host", p.host}, {"pid", std::to_string(p.pid)}}, value(p));
    };
    per_process("kuvra_run_process_loans_done", "The loans each process of the last run saved", false,
                [](const ProcessStatus& p) { return static_cast<double>(p.loans_done); });
    per_process("kuvra_run_process_chunks_done", "The chunks each process of the last run saved", false,
                [](const ProcessStatus& p) { return static_cast<double>(p.chunks_done); });
    per_process("kuvra_run_process_loans_per_second", "The pace of each process of the last run", false,
                [](const ProcessStatus& p) { return p.loans_per_second; });
    per_process("kuvra_run_process_heartbeat_age_seconds", "Since each process of the last run was last heard from",
                true, [](const ProcessStatus& p) { return p.seconds_since_heard; });
    per_process("kuvra_run_process_finished", "1 for a process that saw the last run end", false,
                [](const ProcessStatus& p) { return p.left ? 1.0 : 0.0; });
    return out.end();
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

}  // namespace kuvra::host
