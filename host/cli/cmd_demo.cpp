#include <filesystem>
#include <map>
#include <system_error>

#include "cli/arguments.hpp"
#include "db/database.hpp"
#include "db/table_summary.hpp"
#include "cli/commands.hpp"
#include "db/demo.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "run/runs.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

namespace fs = std::filesystem;

// The rows of the demo, as a database holds them.
std::vector<std::string> demo_contents() {
    const TempDir folder{"demo.db", "demo.db-journal", "demo.db-wal", "demo.db-shm"};
    const std::string fresh = (folder.path() / "demo.db").string();
    fill_database(fresh, default_wait, false, {}, [](Database&, RowWriter& writer) { demo::fill(writer); });
    return contents(*open_database(fresh, default_wait));
}

// An existing database is used only when it holds exactly the demo's data
// (from an earlier run) or nothing: the demo never overwrites anything else.
bool fill_unless_done(Database& db) {
    if (!db.holds_kuvra_rows()) return true;
    if (contents(db) != demo_contents()) {
        throw DataError(db.label() + ": holds other data than the demo and is left as it is; give the demo a " +
                        db.noun() + " of its own");
    }
    return false;
}

std::string calendar_name(const std::string& calendar) { return calendar == "J" ? "actual/365" : "30/360"; }

std::string settings_of(const Concept& cmp) {
    std::string text;
    for (const auto& setting : demo::settings()) {
        if (setting.concept_code != cmp.installment_concept && setting.concept_code != cmp.interest_concept) {
            continue;
        }
        if (!text.empty()) text += ' ';
        text += setting.key + "=" + setting.value;
    }
    return text.empty() ? "(none)" : text;
}

}  // namespace

int demo_command(const DemoArguments& arguments) {
    const std::string& file = database_argument("FILE", arguments.file);
    // On a server the demo recalculates as a shared run: refused through a
    // pooler that lends sessions before the demo's rows are written.
    refuse_lent_sessions(file, "kuvra demo");
    fill_database(file, default_wait, false, fill_unless_done,
                  [](Database&, RowWriter& writer) { demo::fill(writer); }, "kuvra demo");

    // Recalculated as `kuvra run` does it: on a server through the shared
    // run (a database of an earlier release gets this one's tables first),
    // on a file recorded as a run is, so that `kuvra status` shows it.
    ready_for_runs(file, default_wait);
    RunRequest request;
    request.threads = threads_value(std::nullopt);
    run_loans(file, request);

    auto db = open_database(file, default_wait);
    const auto loans = db->all_loans();
    // The file by its absolute path, the URI without its password.
    const std::string shown = database_label(file);
    std::map<std::string, std::string> shows;
    for (const auto& demo_loan : demo::loans()) shows[demo_loan.loan.key_b] = demo_loan.shows;

    if (arguments.json) {
        nlohmann::ordered_json document;
        document["database"] = shown;
        document["concepts"] = nlohmann::ordered_json::array();
        for (const auto& cmp : demo::concepts()) {
            nlohmann::ordered_json settings = nlohmann::ordered_json::object();
            for (const auto& setting : demo::settings()) {
                if (setting.concept_code == cmp.installment_concept ||
                    setting.concept_code == cmp.interest_concept) {
                    settings[setting.key] = setting.value;
                }
            }
            document["concepts"].push_back({{"code", cmp.code},
                                            {"installment_concept", cmp.installment_concept},
                                            {"interest_concept", cmp.interest_concept},
                                            {"settings", settings}});
        }
        document["loans"] = nlohmann::ordered_json::array();
        for (const auto& loan : loans) {
            document["loans"].push_back({{"key_a", loan.key_a},
                                         {"key_b", loan.key_b},
                                         {"concept", loan.concept_code},
                                         {"date", format_date(loan.date)},
                                         {"amount", json_number(loan.amount)},
                                         {"rate", json_number(loan.rate)},
                                         {"term", loan.term},
                                         {"period", loan.period},
                                         {"interest_period", loan.interest_period},
                                         {"grace", loan.grace},
                                         {"calendar", loan.calendar},
                                         {"payments", db->payments_of(loan).size()},
                                         {"installment", loan.installment ? json_number(*loan.installment) : nullptr},
                                         {"shows", shows[loan.key_b]}});
        }
        print_json(document);
        return exit_ok;
    }

    using Align = Table::Align;
    Table concepts({{"CONCEPT"}, {"CPTO_K"}, {"CPTO_I"}, {"SETTINGS"}});
    for (const auto& cmp : demo::concepts()) {
        concepts.add({cmp.code, cmp.installment_concept, cmp.interest_concept, settings_of(cmp)});
    }
    Table table({{"KEY_A"},
                 {"KEY_B"},
                 {"CONCEPT"},
                 {"DATE"},
                 {"AMOUNT", Align::right},
                 {"RATE %", Align::right},
                 {"TERM", Align::right},
                 {"PERIOD", Align::right},
                 {"INT.PERIOD", Align::right},
                 {"GRACE", Align::right},
                 {"CALENDAR"},
                 {"PAYMENTS", Align::right},
                 {"INSTALLMENT", Align::right},
                 {"SHOWS"}});
    for (const auto& loan : loans) {
        table.add({loan.key_a, loan.key_b, loan.concept_code, format_date(loan.date), format_real(loan.amount),
                   format_real(loan.rate), std::to_string(loan.term), std::to_string(loan.period),
                   std::to_string(loan.interest_period), std::to_string(loan.grace), calendar_name(loan.calendar),
                   std::to_string(db->payments_of(loan).size()),
                   loan.installment ? format_real(*loan.installment) : "-", shows[loan.key_b]});
    }
    print("Concepts\n" + concepts.render() + "\nLoans of " + shown + "\n" + table.render() +
          "\nExplain a loan with: kuvra show " + shell_word(shown) + " DEMO TRACED\n");
    return exit_ok;
}

}  // namespace kuvra::host
