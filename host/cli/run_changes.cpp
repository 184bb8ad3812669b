#include "cli/run_changes.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "db/database.hpp"

namespace kuvra::host {

namespace {

// A count with what it counts: "1 loan", "2 loans".
std::string how_many(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A figure with its sign, as a change is read: +12, -3, 0.
std::string signed_text(double value) { return (value > 0 ? "+" : "") + format_real(value); }

std::string largest_text(const char* title, const std::vector<LargestChange>& changes) {
    std::string text = std::string("\n") + title + "\n";
    if (changes.empty()) return text + "(none)\n";
    Table table({{"KEY_A"}, {"KEY_B"}, {"OLD", Table::Align::right}, {"NEW", Table::Align::right},
                 {"DIFFERENCE", Table::Align::right}});
    for (const auto& largest : changes) {
        table.add({largest.change.key_a, largest.change.key_b, format_real(*largest.change.before),
                   format_real(*largest.change.after), signed_text(largest.difference)});
    }
    return text + table.render();
}

std::string tally_text(const ChangeTally& tally) {
    ExactSum difference = tally.after;
    difference.subtract(tally.before);
    std::vector<std::pair<std::string, std::string>> figures = {
        {"loans", std::to_string(tally.loans)},
        {"unchanged", std::to_string(tally.unchanged)},
        {"would rise", std::to_string(tally.rises)},
        {"would fall", std::to_string(tally.falls)},
        {"newly computed", std::to_string(tally.newly_computed)},
    };
    if (tally.held > 0) figures.emplace_back("held for review", std::to_string(tally.held));
    if (tally.no_longer > 0) figures.emplace_back("left without one", std::to_string(tally.no_longer));
    figures.emplace_back("installments before", format_real(tally.before.value()));
    figures.emplace_back("installments after", format_real(tally.after.value()));
    figures.emplace_back("difference", signed_text(difference.value()));
    std::size_t label = 0, value = 0;
    for (const auto& [name, figure] : figures) {
        label = std::max(label, name.size());
        value = std::max(value, figure.size());
    }
    std::string text;
    for (const auto& [name, figure] : figures) {
        text += name + std::string(label - name.size() + 2 + value - figure.size(), ' ') + figure + "\n";
    }
    return text + largest_text("Largest rises", tally.largest_rises) +
           largest_text("Largest falls", tally.largest_falls);
}

nlohmann::ordered_json largest_json(const std::vector<LargestChange>& changes) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& largest : changes) {
        list.push_back({{"key_a", largest.change.key_a},
                        {"key_b", largest.change.key_b},
                        {"old", json_number(*largest.change.before)},
                        {"new", json_number(*largest.change.after)},
                        {"difference", json_number(largest.difference)}});
    }
    return list;
}

nlohmann::ordered_json tally_json(const ChangeTally& tally) {
    ExactSum difference = tally.after;
    difference.subtract(tally.before);
    nlohmann::ordered_json document;
    document["loans"] = tally.loans;
    document["unchanged"] = tally.unchanged;
    document["rises"] = tally.rises;
    document["falls"] = tally.falls;
    document["newly_computed"] = tally.newly_computed;
    document["left_without_one"] = tally.no_longer;
    document["installments_before"] = json_number(tally.before.value());
    document["installments_after"] = json_number(tally.after.value());
    document["difference"] = json_number(difference.value());
    document["largest_rises"] = largest_json(tally.largest_rises);
    document["largest_falls"] = largest_json(tally.largest_falls);
    return document;
}

}  // namespace

std::optional<ReportFile> report_for(const RunArguments& arguments) {
    if (!arguments.report) return std::nullopt;
    return std::optional<ReportFile>(std::in_place, *arguments.report, database_file(arguments.file));
}

std::string report_text(const std::optional<ReportFile>& report, std::uint64_t changes) {
    if (!report) return "";
    return "report " + report->path().string() + ": " + how_many(changes, "loan", "loans") +
           "\n";
}

void name_held(const HeldForReview& held, const std::vector<HeldForReview::Part>& parts, bool saved) {
    // A site that saves them all the same wants the module's number
    // whatever it is: the summary counts them and a report lists them.
    if (saved) return;
    std::uint64_t named = 0, total = 0;
    for (const auto& part : parts) total += part.loans;
    held.merge(parts, [&](const HeldLoan& loan) {
        if (named == held_named_at_most) return;
        ++named;
        tell("held for review: " + in_quotes(loan.key_a) + " " + in_quotes(loan.key_b) + ": " + loan.reason);
    });
    if (total > named) tell("and " + how_many(total - named, "loan", "loans") + " more held, all listed by --report");
}

std::string held_text(std::uint64_t held, bool saved) {
    if (held == 0) return "";
    if (saved) {
        return how_many(held, "loan", "loans") + " that a run holds for review saved all the same (--save-held)\n";
    }
    return how_many(held, "loan", "loans") + " held for review: " + (held == 1 ? "its" : "their") +
           " installment left as it was (exit status 3)\n";
}

int held_status(std::uint64_t held, bool saved) { return held > 0 && !saved ? exit_held_for_review : exit_ok; }

int dry_run(const RunArguments& arguments, const RunRequest& common) {
    if (arguments.lease) throw UsageError("--lease: a dry run claims no chunks");
    if (arguments.confirm_standbys) throw UsageError("--confirm-standbys: a dry run saves nothing for standbys to replay");
    std::optional<ReportFile> report = report_for(arguments);
    RunRequest request = common;
    if (arguments.chunk_size) request.chunk_size = chunk_size_value(arguments.chunk_size);
    request.list_changes = report.has_value();
    request.save_held = arguments.save_held;
    auto summary = dry_run_loans(arguments.file, request);
    if (summary.cancelled) {
        if (arguments.json) {
            print_json({{"database", database_label(arguments.file)}, {"dry_run", true}, {"cancelled", true}});
        } else {
            print("the dry run of " + database_label(arguments.file) +
                  " was cancelled; nothing was saved, and no report written\n");
        }
        return exit_ok;
    }
    const ChangeTally& tally = summary.tally;
    const double seconds = summary.seconds;
    const unsigned threads = summary.threads;
    if (report) report->write(*summary.changes, summary.parts, *summary.held_loans, summary.held_parts);
    std::uint64_t held = 0;
    for (const auto& part : summary.held_parts) held += part.loans;
    name_held(*summary.held_loans, summary.held_parts, arguments.save_held);

    const std::string database = database_label(arguments.file);
    if (arguments.json) {
        nlohmann::ordered_json document;
        document["database"] = database;
        document["dry_run"] = true;
        document.update(tally_json(tally));
        document["threads"] = threads;
        document["seconds"] = seconds;
        document["held"] = held;
        document["held_saved"] = arguments.save_held;
        document["report"] = report ? nlohmann::ordered_json(report->path().string()) : nullptr;
        print_json(document);
        return held_status(held, arguments.save_held);
    }
    const double rate = seconds > 0 ? static_cast<double>(tally.loans) / seconds : 0;
    print("Dry run of " + database + ": nothing was saved\n" + how_many(tally.loans, "loan", "loans") +
          " computed in " + format_real(std::round(seconds * 1000) / 1000) + " s (" + format_real(std::round(rate)) +
          " loans/s, " + how_many(threads, "thread", "threads") + ")\n\n" + tally_text(tally) +
          (report ? "\n" + report_text(report, tally.changed() + tally.held) : ""));
    return held_status(held, arguments.save_held);
}

}  // namespace kuvra::host
