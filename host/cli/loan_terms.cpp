#include "cli/loan_terms.hpp"

#include <cmath>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"

namespace kuvra::host {

namespace {

std::string keep_phrase(std::string_view keep) {
    if (keep == "installment") return "the installment kept";
    if (keep == "count") return "the count of installments kept";
    return "the last due date kept";
}

std::string installment_text(const std::optional<double>& installment) {
    return installment ? format_real(*installment) : "none";
}

}  // namespace

cost::TermsChange terms_change(std::string_view flag, cost::TermsChangeKind kind, std::string_view text,
                               std::chrono::year_month_day on, const std::optional<std::string>& keep) {
    cost::TermsChange change;
    change.kind = kind;
    change.on = on;
    const std::string shown = std::string(flag) + ": " + quoted_value(text);
    switch (kind) {
        case cost::TermsChangeKind::skip: {
            const auto count = parse_whole(text, 1, 100000);
            if (!count) throw UsageError(shown + " is not a whole number of installments from 1 to 100000");
            change.value = static_cast<double>(*count);
            break;
        }
        case cost::TermsChangeKind::prepay: {
            const auto amount = parse_real(text);
            if (!amount) throw UsageError(shown + " is not a number");
            if (!(*amount >= 1)) throw UsageError(shown + " is below 1 unit, the least a prepayment can be");
            if (!(*amount < 1e20)) throw UsageError(shown + " is not below 10^20");
            change.value = *amount;
            break;
        }
        case cost::TermsChangeKind::rate: {
            const auto percent = parse_real(text);
            if (!percent) throw UsageError(shown + " is not a number");
            if (!(*percent >= 0)) throw UsageError(shown + " is below 0");
            change.value = *percent;
            break;
        }
        case cost::TermsChangeKind::period: {
            const auto days = parse_whole(text, 1, 2147483647);
            if (!days) throw UsageError(shown + " is not a whole number of days from 1 to 2147483647");
            change.value = static_cast<double>(*days);
            break;
        }
    }
    if (keep && !keep->empty()) {
        const auto kept = cost::kept_named(*keep);
        if (!kept || !cost::keeps_with(kind, *kept)) {
            const char* choices = kind == cost::TermsChangeKind::period ? "term or count" : "term or installment";
            throw UsageError(std::string(flag) + ": --keep " + quoted_value(*keep) + " does not go with a change of " +
                             std::string(cost::kind_name(kind)) + ": " + choices);
        }
        change.keep = *kept;
    }
    return change;
}

std::string version_summary(const TermsVersion& version) {
    if (version.undoes) return "undo of change " + std::to_string(*version.undoes) + " (" + version.on + ")";
    std::string what = version.kind + " " + version.value;
    if (version.kind == "prepay") what = "prepay " + version.value;
    if (version.kind == "rate") what = "rate " + version.value + " %";
    if (version.kind == "period") what = "period " + version.value + " days";
    return what + " on " + version.on + ", " + keep_phrase(version.keep);
}

std::string installment_change_text(const TermsVersion& version) {
    return "installment " + installment_text(version.before.installment) + " to " +
           installment_text(version.after.installment);
}

std::string terms_table(const LoanTerms& before, const LoanTerms& after) {
    Table table({{"TERM"}, {"BEFORE", Table::Align::right}, {"AFTER", Table::Align::right}});
    table.add({"date", format_date(before.date), format_date(after.date)});
    table.add({"amount", format_real(before.amount), format_real(after.amount)});
    table.add({"term", counted(before.term, "day", "days"), counted(after.term, "day", "days")});
    table.add({"period", counted(before.period, "day", "days"), counted(after.period, "day", "days")});
    table.add({"rate", format_real(before.rate) + " %", format_real(after.rate) + " %"});
    table.add({"interest period", counted(before.interest_period, "day", "days"),
               counted(after.interest_period, "day", "days")});
    table.add({"grace", counted(before.grace, "day", "days"), counted(after.grace, "day", "days")});
    table.add({"installment", installment_text(before.installment), installment_text(after.installment)});
    return table.render();
}

nlohmann::ordered_json terms_json(const LoanTerms& terms) {
    return {{"date", format_date(terms.date)},
            {"amount", json_number(terms.amount)},
            {"term", terms.term},
            {"period", terms.period},
            {"rate", json_number(terms.rate)},
            {"interest_period", terms.interest_period},
            {"grace", terms.grace},
            {"installment", terms.installment ? json_number(*terms.installment) : nullptr}};
}

nlohmann::ordered_json version_json(const TermsVersion& version) {
    const bool undo = version.undoes.has_value();
    return {{"version", version.version},
            {"at", version.at},
            {"kind", version.kind},
            {"on", version.on},
            {"value", undo ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(version.value)},
            {"keep", undo ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(version.keep)},
            {"undoes", undo ? nlohmann::ordered_json(*version.undoes) : nullptr},
            {"before", terms_json(version.before)},
            {"after", terms_json(version.after)}};
}

std::string version_line(const TermsVersion& version) {
    return "version " + std::to_string(version.version) + ", " + version.at + ": " + version_summary(version) + ": " +
           installment_change_text(version);
}

double loan_arrears(Database& db, const Loan& loan) { return db.arrears_of(loan.key_a, loan.key_b); }

std::optional<std::chrono::year_month_day> newest_pay_run(Database& db) { return db.newest_pay_date(); }

}  // namespace kuvra::host
