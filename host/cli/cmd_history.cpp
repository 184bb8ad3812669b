// `kuvra history FILE|URI KEY_A KEY_B`: every change the runs made to one
// loan's installment, newest first, as the database's history holds them.
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/loan_terms.hpp"
#include "db/database.hpp"

namespace kuvra::host {

namespace {

std::string installment_text(const std::optional<double>& installment) {
    return installment ? format_real(*installment) : "none";
}

}  // namespace

nlohmann::ordered_json change_json(const LoanChange& change) {
    return {{"run", change.run},
            {"at", change.at},
            {"old", change.before ? json_number(*change.before) : nullptr},
            {"new", change.after ? json_number(*change.after) : nullptr}};
}

std::string change_text(const LoanChange& change) {
    return "run " + std::to_string(change.run) + ", " + change.at + ": " + installment_text(change.before) + " to " +
           installment_text(change.after);
}

int history_command(const HistoryArguments& arguments) {
    const auto wait = wait_value(arguments.wait);
    auto db = open_database(database_argument("FILE", arguments.database), wait);
    std::optional<Loan> loan;
    std::vector<LoanChange> changes;
    std::vector<TermsVersion> versions;
    {
        View view(*db);
        loan = db->find_loan(arguments.key_a, arguments.key_b);
        changes = db->changes_of(arguments.key_a, arguments.key_b);
        versions = db->terms_versions(arguments.key_a, arguments.key_b);
    }
    // A loan deleted since keeps the history of what was done to it.
    if (!loan && changes.empty() && versions.empty()) {
        throw DataError(db->label() + ": no loan with KEY_A " + in_quotes(arguments.key_a) + " and KEY_B " +
                        in_quotes(arguments.key_b));
    }
    if (arguments.json) {
        nlohmann::ordered_json document;
        document["changes"] = nlohmann::ordered_json::array();
        for (const auto& change : changes) document["changes"].push_back(change_json(change));
        document["terms"] = nlohmann::ordered_json::array();
        for (const auto& version : versions) document["terms"].push_back(version_json(version));
        print_json(document);
        return exit_ok;
    }
    std::string text = "Loan " + arguments.key_a + " / " + arguments.key_b;
    if (!loan) text += " (no longer in the database)";
    if (changes.empty() && versions.empty()) {
        print(text + ": no change recorded\n");
        return exit_ok;
    }
    if (versions.empty()) {
        text += ": " + counted(static_cast<std::int64_t>(changes.size()), "change", "changes") + ", newest first\n";
    } else {
        text += ": " + counted(static_cast<std::int64_t>(changes.size()), "change", "changes") +
                " of the installment by a run, " +
                counted(static_cast<std::int64_t>(versions.size()), "change", "changes") + " of its terms, newest first\n";
    }
    if (!versions.empty()) {
        Table terms({{"VERSION", Table::Align::right}, {"AT"}, {"CHANGE"}, {"OLD", Table::Align::right},
                     {"NEW", Table::Align::right}});
        for (const auto& version : versions) {
            terms.add({std::to_string(version.version), version.at, version_summary(version),
                       installment_text(version.before.installment), installment_text(version.after.installment)});
        }
        text += "\nTerms\n" + terms.render();
        if (changes.empty()) {
            print(text);
            return exit_ok;
        }
        text += "\nInstallment\n";
    }
    Table table({{"RUN", Table::Align::right}, {"AT"}, {"OLD", Table::Align::right}, {"NEW", Table::Align::right},
                 {"DIFFERENCE", Table::Align::right}});
    for (const auto& change : changes) {
        std::string difference;
        if (change.before && change.after) {
            const double by = *change.after - *change.before;
            difference = (by > 0 ? "+" : "") + format_real(by);
        }
        table.add({std::to_string(change.run), change.at, installment_text(change.before),
                   installment_text(change.after), difference});
    }
    print(text + table.render());
    return exit_ok;
}

}  // namespace kuvra::host
