#include "base/loan_rule.hpp"

#include <cmath>

#include "base/text.hpp"

namespace kuvra::host {

namespace {

BrokenTerm broken(LoanTerm term, std::string condition) { return {term, std::move(condition)}; }

std::string days(std::int64_t count) { return counted(count, "day", "days"); }

std::string value_text(const Loan& loan, LoanTerm term) {
    switch (term) {
        case LoanTerm::amount: return format_real(loan.amount);
        case LoanTerm::date: return format_date(loan.date);
        case LoanTerm::period: return std::to_string(loan.period);
        case LoanTerm::interest_period: return std::to_string(loan.interest_period);
        case LoanTerm::grace: return std::to_string(loan.grace);
        case LoanTerm::term: return std::to_string(loan.term);
        case LoanTerm::rate: return format_real(loan.rate);
        case LoanTerm::payment_amount: return "";
    }
    return "";
}

}  // namespace

std::string_view column_name(LoanTerm term) {
    switch (term) {
        case LoanTerm::amount: return "Valor";
        case LoanTerm::date: return "DATE";
        case LoanTerm::period: return "AMORTIZACION";
        case LoanTerm::interest_period: return "Per_I";
        case LoanTerm::grace: return "PER_GR_K";
        case LoanTerm::term: return "PLAZO";
        case LoanTerm::rate: return "I";
        case LoanTerm::payment_amount: return "Valor";
    }
    return "";
}

std::int32_t fewest_days(LoanTerm term) { return term == LoanTerm::grace ? 0 : 1; }

std::optional<BrokenTerm> broken_term(const Loan& loan) {
    if (!(loan.amount > 0)) return broken(LoanTerm::amount, "is not above 0");
    if (!(loan.amount < amount_limit)) return broken(LoanTerm::amount, std::string("is not below ") + amount_limit_text);
    if (!loan.date.ok()) return broken(LoanTerm::date, "is not a calendar date");
    if (loan.term < fewest_days(LoanTerm::term)) return broken(LoanTerm::term, "is not above 0");
    if (loan.period < fewest_days(LoanTerm::period)) return broken(LoanTerm::period, "is not above 0");
    if (loan.interest_period < fewest_days(LoanTerm::interest_period)) {
        return broken(LoanTerm::interest_period, "is not above 0");
    }
    if (loan.grace < fewest_days(LoanTerm::grace)) return broken(LoanTerm::grace, "is below 0");
    if (loan.grace >= loan.term) return broken(LoanTerm::grace, "is not below the term of " + days(loan.term));
    // In 64 bits: the difference of two 32-bit counts can need 33.
    const std::int64_t amortised = std::int64_t{loan.term} - loan.grace;
    if (amortised < loan.period) {
        const std::string less_grace = loan.grace > 0 ? " less the grace of " + days(loan.grace) : "";
        return broken(LoanTerm::term, less_grace + " is below one installment period of " + days(loan.period));
    }
    if (!std::isfinite(loan.rate)) return broken(LoanTerm::rate, "is not a finite number");
    if (loan.rate < 0) return broken(LoanTerm::rate, "is below 0");
    return std::nullopt;
}

std::optional<BrokenTerm> broken_payment(double amount) {
    if (std::isnan(amount)) return broken(LoanTerm::payment_amount, "is not a number");
    if (amount < 0) return broken(LoanTerm::payment_amount, "is below 0");
    return std::nullopt;
}

double deductible_bound(const Loan& loan, double period_rate) {
    const double periods = static_cast<double>(loan.term) / static_cast<double>(loan.period);
    return std::ceil(loan.amount * (1 + period_rate * periods));
}

std::string broken_text(const Loan& loan, const BrokenTerm& broken) {
    // " less the grace ..." follows the value without a word between.
    const char* space = broken.condition.starts_with(' ') ? "" : " ";
    return std::string(column_name(broken.term)) + " " + value_text(loan, broken.term) + space + broken.condition;
}

std::string broken_payment_text(std::chrono::year_month_day date, double amount, const BrokenTerm& broken) {
    // "is below 0" reads "below 0" after the amount.
    const std::string condition = broken.condition.starts_with("is ") ? broken.condition.substr(3) : broken.condition;
    return "the scheduled payment of " + format_date(date) + " has Valor " + format_real(amount) + ", " + condition;
}

std::string no_such_concept_text(const std::string& concept_code) {
    return "no such concept: CMP_CODE " + in_quotes(concept_code);
}

std::optional<std::string> hold_reason(const Loan& loan, const kuvra_call& call) {
    if (const auto term = broken_term(loan)) return broken_text(loan, *term);
    if (!call.concept_found) return no_such_concept_text(loan.concept_code);
    for (std::size_t i = 0; i < call.payment_count; ++i) {
        const kuvra_call_payment& payment = call.payments[i];
        if (const auto term = broken_payment(payment.amount)) {
            const std::chrono::year_month_day date{std::chrono::year{payment.year},
                                                   std::chrono::month{static_cast<unsigned>(payment.month)},
                                                   std::chrono::day{static_cast<unsigned>(payment.day)}};
            return broken_payment_text(date, payment.amount, *term);
        }
    }
    const double installment = call.installment;
    const auto shown = [&] { return "the installment " + format_real(installment); };
    if (!std::isfinite(installment)) return shown() + " is not a finite number";
    if (!(installment > 0)) return shown() + " is not above 0";
    const double bound = deductible_bound(loan, call.period_rate);
    if (installment > bound) {
        return shown() + " is above " + format_real(bound) + ", the amount with the interest of its whole term";
    }
    return std::nullopt;
}

}  // namespace kuvra::host
