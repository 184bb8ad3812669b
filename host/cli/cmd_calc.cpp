#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "calc/setting_keys.h"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "cli/dated_amount.hpp"
#include "cli/loan_costing.hpp"
#include "db/database.hpp"
#include "explain/explanation.hpp"
#include "explain/schedule_output.hpp"
#include "explain/settings.hpp"
#include "explain/traced_call.hpp"

namespace kuvra::host {

namespace {

namespace keys = calc::setting_keys;

// The temporary database's one concept, loan and key.
constexpr const char* concept_code = "CALC";
constexpr const char* key_a = "CALC";
constexpr const char* key_b = "LOAN";
constexpr const char* payment_mark = "scheduled";

// A loan that is no loan by the program's rule (base/loan_rule.hpp) is
// refused, naming the flag: the library would compute a number for it all
// the same (a term within the grace gives a negative installment).
void refuse_senseless(const Loan& loan, const CalcArguments& arguments) {
    const auto broken = broken_term(loan);
    if (!broken) return;
    const auto [flag, text] = [&]() -> std::pair<const char*, std::string> {
        switch (broken->term) {
            case LoanTerm::amount: return {"--amount", arguments.amount};
            case LoanTerm::date: return {"--date", arguments.date.value_or("")};
            case LoanTerm::period: return {"--period", arguments.period};
            case LoanTerm::interest_period:
                return {"--interest-period", arguments.interest_period.value_or(arguments.period)};
            case LoanTerm::grace: return {"--grace", arguments.grace.value_or("0")};
            case LoanTerm::term: return {"--term", arguments.term};
            case LoanTerm::rate: return {"--rate", arguments.rate};
            case LoanTerm::payment_amount: break;
        }
        return {"--payment", ""};
    }();
    const char* space = broken->condition.starts_with(' ') ? "" : " ";
    throw UsageError(std::string(flag) + ": " + quoted_value(text) + space + broken->condition);
}

Payment payment_value(const std::string& text) {
    const DatedAmountValue value = dated_amount_value("--payment", text, "2024-07-15:300000");
    Payment payment;
    payment.key_a = key_a;
    payment.key_b = key_b;
    payment.date = value.date;
    if (!(std::fabs(value.amount) < amount_limit)) {
        throw UsageError("--payment: " + quoted_value(text) + " has an amount whose size is not below " +
                         amount_limit_text);
    }
    if (const auto broken = broken_payment(value.amount)) {
        throw UsageError("--payment: " + quoted_value(text) + " has an amount " +
                         broken->condition.substr(std::string_view("is ").size()));
    }
    payment.amount = value.amount;
    payment.mark = payment_mark;
    return payment;
}

}  // namespace

int calc_command(const CalcArguments& arguments) {
    check_schedule_flags(arguments.schedule, arguments.json);
    const auto payoff_date = payoff_date_value(arguments.cost);
    Loan loan;
    loan.key_a = key_a;
    loan.key_b = key_b;
    loan.concept_code = concept_code;
    loan.amount = real_value("--amount", arguments.amount);
    loan.rate = real_value("--rate", arguments.rate);
    loan.term = days_value("--term", arguments.term, fewest_days(LoanTerm::term));
    loan.period = days_value("--period", arguments.period, fewest_days(LoanTerm::period));
    loan.interest_period =
        arguments.interest_period
            ? days_value("--interest-period", *arguments.interest_period, fewest_days(LoanTerm::interest_period))
            : loan.period;
    loan.grace = arguments.grace ? days_value("--grace", *arguments.grace, fewest_days(LoanTerm::grace)) : 0;
    if (arguments.calendar && *arguments.calendar != "360" && *arguments.calendar != "365") {
        throw UsageError("--calendar: " + in_quotes(*arguments.calendar) + " is neither 360 nor 365");
    }
    loan.calendar = arguments.calendar && *arguments.calendar == "365" ? "J" : "";
    loan.date = arguments.date ? date_value("--date", *arguments.date) : local_today();
    refuse_senseless(loan, arguments);

    std::vector<Payment> payments;
    for (const auto& text : arguments.payments) payments.push_back(payment_value(text));

    std::vector<Setting> chosen;
    if (arguments.effective) chosen.push_back({concept_code, std::string(keys::rate_kind), "A"});
    if (arguments.per_year) {
        if (!arguments.effective) throw UsageError("--per-year: goes with --effective only");
        const auto count = long_value("--per-year", *arguments.per_year, 1, 9);
        chosen.push_back({concept_code, std::string(keys::periods_per_year), std::to_string(count)});
    }
    if (arguments.equal_split) chosen.push_back({concept_code, std::string(keys::equal_split), "S"});
    if (arguments.face_value) chosen.push_back({concept_code, std::string(keys::face_value), "S"});
    // The page holds the trace lines, so it turns the trace on.
    const bool page = arguments.schedule.html.has_value();
    if (arguments.trace || page) chosen.push_back({concept_code, std::string(keys::debug), "1"});
    const Concept calc_concept{concept_code, concept_code, concept_code};

    // The loan's rows, and nothing else, held in memory for the one call.
    const kuvra_row_concept concept_row{calc_concept.code.c_str(), calc_concept.installment_concept.c_str(),
                                        calc_concept.interest_concept.c_str()};
    std::vector<kuvra_row_setting> setting_rows;
    for (const auto& setting : chosen) {
        setting_rows.push_back({setting.concept_code.c_str(), setting.key.c_str(), setting.value.c_str()});
    }
    std::vector<kuvra_row_payment> payment_rows;
    for (const auto& payment : payments) {
        payment_rows.push_back({payment.key_a.c_str(), payment.key_b.c_str(), static_cast<int>(payment.date.year()),
                                static_cast<int>(static_cast<unsigned>(payment.date.month())),
                                static_cast<int>(static_cast<unsigned>(payment.date.day())), payment.amount,
                                payment.mark.c_str()});
    }
    const kuvra_rows rows{1, &concept_row, setting_rows.size(), setting_rows.data(), payment_rows.size(),
                          payment_rows.data()};
    const TracedCall result = call_traced(rows, loan);

    const auto verdicts = payment_verdicts(loan, payments, result);
    const auto applied = settings::explain(
        result,
        [&](const std::string& code, const std::string& key) -> std::optional<std::string> {
            for (const auto& setting : chosen) {
                if (setting.concept_code == code && setting.key == key) return setting.value;
            }
            return std::nullopt;
        },
        page && !arguments.trace);
    // What the loan costs, where an output shows it.
    const bool costed = arguments.cost.shown || payoff_date || arguments.json || arguments.schedule.html;
    const CostFigures cost = costed ? cost_figures(loan, result.schedule, result.figures.equal_split != 0,
                                                   arguments.cost, payoff_date)
                                    : CostFigures{};
    const Explanation explanation{std::nullopt,
                                  loan,
                                  std::string(concept_code) + " (the flags' settings)",
                                  verdicts,
                                  applied,
                                  result.installment,
                                  result.held,
                                  result.figures.days_per_year == 365,
                                  result.figures.equal_split != 0,
                                  result.schedule,
                                  result.trace,
                                  cost,
                                  {},
                                  std::nullopt};
    // Terms that keep the rule can still give an installment no payroll
    // can deduct (scheduled payments worth more than the loan): it is shown,
    // and said to be one a run would hold.
    const int status = result.held ? exit_held_for_review : exit_ok;
    if (result.held) tell("a run would hold this loan for review: " + *result.held);
    if (write_schedule_outputs(arguments.schedule, explanation, arguments.json || arguments.cost.shown || arguments.trace)) {
        return status;
    }

    if (arguments.json) {
        nlohmann::ordered_json document;
        document["installment"] = json_number(result.installment);
        document["held"] = result.held ? nlohmann::ordered_json(*result.held) : nullptr;
        if (arguments.trace) document["trace"] = result.trace;
        if (arguments.schedule.rows) add_schedule_json(document, result.schedule);
        document["cost"] = cost_json(cost);
        if (payoff_date) document["payoff"] = payoff_json(cost);
        print_json(document);
        return status;
    }
    std::string out = format_real(result.installment) + "\n";
    if (arguments.trace) {
        for (const auto& line : result.trace) out += line + "\n";
    }
    if (arguments.schedule.rows) out += schedule_text(result.schedule);
    if (arguments.cost.shown) out += "\n" + cost_text(cost);
    if (payoff_date) out += "\n" + payoff_text(cost);
    print(out);
    return status;
}

}  // namespace kuvra::host
