#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/loan_costing.hpp"
#include "cli/loan_terms.hpp"
#include "db/database.hpp"
#include "explain/explanation.hpp"
#include "explain/pay_standing.hpp"
#include "explain/schedule_output.hpp"
#include "explain/settings.hpp"
#include "explain/traced_call.hpp"

namespace kuvra::host {

int show_command(const ShowArguments& arguments) {
    check_schedule_flags(arguments.schedule, arguments.json);
    const auto payoff_date = payoff_date_value(arguments.cost);
    const auto wait = wait_value(arguments.wait);
    auto db = open_database(database_argument("FILE", arguments.file), wait);

    std::optional<Loan> loan;
    std::vector<Payment> payments;
    std::optional<Concept> cmp;
    std::vector<LoanChange> changes;
    std::vector<TermsVersion> versions;
    {
        View view(*db);
        loan = db->find_loan(arguments.key_a, arguments.key_b);
        if (!loan) {
            throw DataError(db->label() + ": no loan with KEY_A " + in_quotes(arguments.key_a) + " and KEY_B " +
                            in_quotes(arguments.key_b));
        }
        payments = db->payments_of(*loan);
        cmp = db->find_concept(loan->concept_code);
        changes = db->changes_of(loan->key_a, loan->key_b);
        versions = db->terms_versions(loan->key_a, loan->key_b);
    }
    std::vector<std::string> terms_changes;
    for (const TermsVersion& version : versions) terms_changes.push_back(version_line(version));

    // The loan computed on this thread over the same database, as a run
    // computes it, with the trace on whatever its concept says.
    const TracedCall result = call_traced(arguments.file, db->label(), *loan);

    const auto verdicts = payment_verdicts(*loan, payments, result);
    const auto applied = settings::explain(
        result, [&](const std::string& code, const std::string& key) { return db->find_setting(code, key); }, true);
    const std::string concept_text =
        loan->concept_code + (cmp ? " (CPTO_K " + in_quotes(cmp->installment_concept) + ", CPTO_I " +
                                        in_quotes(cmp->interest_concept) + ")"
                                  : std::string(" (no such concept: settings under empty codes)"));
    // What the loan costs, where an output shows it.
    const bool costed = arguments.cost.shown || payoff_date || arguments.json || arguments.schedule.html;
    const CostFigures cost = costed ? cost_figures(*loan, result.schedule, result.figures.equal_split != 0,
                                                   arguments.cost, payoff_date)
                                    : CostFigures{};
    const PayStanding standing = pay_standing(*db, *loan, result.schedule);
    const Explanation explanation{"the " + std::string(db->noun()) + " " + db->label(), *loan, concept_text, verdicts,
                                  applied, result.installment, result.held, result.figures.days_per_year == 365,
                                  result.figures.equal_split != 0, result.schedule, result.trace,
                                  cost, terms_changes, standing};
    if (write_schedule_outputs(arguments.schedule, explanation, arguments.json || arguments.cost.shown)) return exit_ok;

    if (arguments.json) {
        nlohmann::ordered_json document;
        document["loan"] = {{"key_a", loan->key_a},
                            {"key_b", loan->key_b},
                            {"concept", loan->concept_code},
                            {"installment_concept", cmp ? nlohmann::ordered_json(cmp->installment_concept) : nullptr},
                            {"interest_concept", cmp ? nlohmann::ordered_json(cmp->interest_concept) : nullptr},
                            {"date", format_date(loan->date)},
                            {"amount", json_number(loan->amount)},
                            {"rate", json_number(loan->rate)},
                            {"term", loan->term},
                            {"period", loan->period},
                            {"interest_period", loan->interest_period},
                            {"grace", loan->grace},
                            {"calendar", loan->calendar},
                            {"stored_installment", loan->installment ? json_number(*loan->installment) : nullptr}};
        document["last_change"] = changes.empty() ? nlohmann::ordered_json(nullptr) : change_json(changes.front());
        document["terms_changes"] = nlohmann::ordered_json::array();
        for (const TermsVersion& version : versions) document["terms_changes"].push_back(version_json(version));
        document["payments"] = nlohmann::ordered_json::array();
        for (const auto& verdict : verdicts) {
            document["payments"].push_back(
                {{"date", format_date(verdict.payment.date)},
                 {"amount", json_number(verdict.payment.amount)},
                 {"mark", verdict.payment.mark},
                 {"counted", verdict.counted},
                 {"reason", verdict.reason},
                 {"present_value", verdict.present_value ? json_number(*verdict.present_value) : nullptr}});
        }
        document["settings"] = nlohmann::ordered_json::array();
        for (const auto& setting : applied) {
            document["settings"].push_back({{"key", setting.key},
                                            {"concept", setting.concept_code},
                                            {"stored", setting.stored ? nlohmann::ordered_json(*setting.stored) : nullptr},
                                            {"meaning", setting.meaning}});
        }
        document["installment"] = json_number(result.installment);
        document["held"] = result.held ? nlohmann::ordered_json(*result.held) : nullptr;
        document["trace"] = result.trace;
        if (arguments.schedule.rows) add_schedule_json(document, result.schedule);
        document["cost"] = cost_json(cost);
        if (payoff_date) document["payoff"] = payoff_json(cost);
        document["pay_runs"] = pay_runs_json(standing);
        if (cost.payoff) document["pay_runs"]["payoff"] = payoff_pay_runs_json(standing, result.schedule, *cost.payoff);
        print_json(document);
        return exit_ok;
    }

    std::string out;
    out += "Loan " + loan->key_a + " / " + loan->key_b + "\n";
    Table fields({{"FIELD"}, {"VALUE"}});
    fields.add({"concept", concept_text});
    fields.add({"date", format_date(loan->date)});
    fields.add({"amount", format_real(loan->amount)});
    fields.add({"rate", format_real(loan->rate) + " % a year"});
    fields.add({"term", counted(loan->term, "day", "days")});
    fields.add({"period", counted(loan->period, "day", "days")});
    fields.add({"interest period", counted(loan->interest_period, "day", "days")});
    fields.add({"grace", counted(loan->grace, "day", "days")});
    fields.add({"calendar", calendar_text(loan->calendar, result.figures.days_per_year == 365)});
    fields.add({"stored installment", loan->installment ? format_real(*loan->installment) : "none"});
    fields.add({"last change", changes.empty() ? std::string("none recorded") : change_text(changes.front())});
    out += fields.render();
    if (!terms_changes.empty()) {
        out += "\nChanges of its terms, newest first\n";
        for (const std::string& line : terms_changes) out += line + "\n";
    }

    out += "\nScheduled payments\n";
    if (verdicts.empty()) {
        out += "(none)\n";
    } else {
        Table table({{"DATE"}, {"AMOUNT", Table::Align::right}, {"MARK"}, {"PRESENT VALUE", Table::Align::right},
                     {"STATUS"}});
        for (const auto& verdict : verdicts) {
            table.add({format_date(verdict.payment.date), format_real(verdict.payment.amount),
                       in_quotes(verdict.payment.mark),
                       verdict.present_value ? format_real(*verdict.present_value) : "-", verdict.reason});
        }
        out += table.render();
    }

    out += "\nSettings\n";
    Table table({{"KEY"}, {"CONCEPT"}, {"STORED"}, {"MEANING"}});
    for (const auto& setting : applied) {
        table.add({setting.key, in_quotes(setting.concept_code),
                   setting.stored ? in_quotes(*setting.stored) : "(not stored: reads \"No\")", setting.meaning});
    }
    out += table.render();

    out += "\n" + pay_runs_text(standing, result.schedule, payoff_date ? cost.payoff : std::nullopt);

    out += "\nInstallment " + format_real(result.installment) + "\n";
    if (result.held) out += held_explanation(*result.held, loan->installment) + "\n";
    out += "\nTrace\n";
    for (const auto& line : result.trace) out += line + "\n";
    if (arguments.schedule.rows) out += "\nSchedule\n" + schedule_text(result.schedule);
    if (arguments.cost.shown) out += "\n" + cost_text(cost);
    if (payoff_date) out += "\n" + payoff_text(cost);
    print(out);
    return exit_ok;
}

}  // namespace kuvra::host
