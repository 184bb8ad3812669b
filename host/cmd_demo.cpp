#include <filesystem>
#include <map>
#include <system_error>

#include "arguments.hpp"
#include "commands.hpp"
#include "demo.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "store.hpp"
#include "tempdir.hpp"
#include "text.hpp"

namespace kuvra::host {

namespace {

namespace fs = std::filesystem;

// An existing file is used only when it holds exactly the demo's data: the
// demo never overwrites anything else.
void use_existing(const fs::path& file) {
    std::vector<std::string> existing;
    {
        auto db = store::open_existing(file, Connection::Access::inspect, store::default_wait);
        existing = store::contents(*db);
    }
    TempDir folder;
    const auto fresh_file = folder.path() / "demo.db";
    store::create_file(fresh_file, demo::fill);
    Connection fresh(fresh_file, Connection::Access::read_only, store::default_wait);
    if (store::contents(fresh) != existing) {
        throw DataError(fs::absolute(file).string() +
                        ": holds other data than the demo and is left as it is; give the demo a file of its own");
    }
}

std::string calendar_name(const std::string& calendar) { return calendar == "J" ? "actual/365" : "30/360"; }

std::string settings_of(const store::Concept& cmp) {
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
    const fs::path file = arguments.file;
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) {
        use_existing(file);
    } else {
        store::create_file(file, demo::fill);
    }

    RunOptions options;
    options.threads = threads_value(std::nullopt);
    recalculate(file, options);

    auto db = store::open_existing(file, Connection::Access::inspect, store::default_wait);
    const auto loans = store::all_loans(*db);
    std::map<std::string, std::string> shows;
    for (const auto& demo_loan : demo::loans()) shows[demo_loan.loan.key_b] = demo_loan.shows;

    if (arguments.json) {
        nlohmann::ordered_json document;
        document["database"] = arguments.file;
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
                                         {"payments", store::payments_of(*db, loan).size()},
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
                   std::to_string(store::payments_of(*db, loan).size()),
                   loan.installment ? format_real(*loan.installment) : "-", shows[loan.key_b]});
    }
    print("Concepts\n" + concepts.render() + "\nLoans of " + arguments.file + "\n" + table.render() +
          "\nExplain a loan with: kuvra show " + arguments.file + " DEMO TRACED\n");
    return exit_ok;
}

}  // namespace kuvra::host
