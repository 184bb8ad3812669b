#include "explain/cost/reamortization.hpp"

#include <chrono>
#include <cmath>

#include "explain/cost/annual_rate.hpp"
#include "explain/cost/calendar.hpp"

namespace kuvra::host::cost {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

struct KindName {
    TermsChangeKind kind;
    std::string_view name;
};
constexpr KindName kind_names[] = {{TermsChangeKind::skip, "skip"},
                                   {TermsChangeKind::prepay, "prepay"},
                                   {TermsChangeKind::rate, "rate"},
                                   {TermsChangeKind::period, "period"}};
struct KeptName {
    KeptTerm keep;
    std::string_view name;
};
constexpr KeptName kept_names[] = {
    {KeptTerm::term, "term"}, {KeptTerm::installment, "installment"}, {KeptTerm::count, "count"}};

// The same schedule's day count and period, counted from `start`.
LoanSchedule counted_from(const LoanSchedule& read, year_month_day start) {
    LoanSchedule from = read;
    from.loan_date = start;
    return from;
}

Failure refused(std::string sentence) { return Failure{std::move(sentence)}; }

}  // namespace

std::string_view kind_name(TermsChangeKind kind) {
    for (const auto& named : kind_names) {
        if (named.kind == kind) return named.name;
    }
    return "";
}

std::string_view kept_name(KeptTerm keep) {
    for (const auto& named : kept_names) {
        if (named.keep == keep) return named.name;
    }
    return "";
}

std::optional<TermsChangeKind> kind_named(std::string_view name) {
    for (const auto& named : kind_names) {
        if (named.name == name) return named.kind;
    }
    return std::nullopt;
}

std::optional<KeptTerm> kept_named(std::string_view name) {
    for (const auto& named : kept_names) {
        if (named.name == name) return named.keep;
    }
    return std::nullopt;
}

bool keeps_with(TermsChangeKind kind, KeptTerm keep) {
    if (keep == KeptTerm::term) return true;
    if (kind == TermsChangeKind::period) return keep == KeptTerm::count;
    return keep == KeptTerm::installment;
}

Outcome<Reamortized> reamortize(const Loan& loan, const LoanSchedule& read,
                                const std::vector<year_month_day>& installment_dates,
                                const std::vector<PaymentCounted>& payments, double installment, double arrears,
                                const TermsChange& change, const Rounding& round) {
    if (const auto problem = schedule_problem(read)) return *problem;
    const year_month_day on = change.on;
    const std::string on_text = date_text(on);
    if (!on.ok()) return refused("the date " + on_text + " does not exist");
    if (sys_days{on} < sys_days{loan.date}) {
        return refused("the date " + on_text + " is before the loan's date " + date_text(loan.date));
    }
    const year_month_day last_row = read.rows.back().due;
    if (sys_days{on} > sys_days{last_row}) {
        return refused("the date " + on_text + " is after the loan's last row, due " + date_text(last_row) +
                       ", which repays it");
    }
    const auto quote = payoff_quote(read, on, round);
    if (!quote) return refused(quote.why_not());

    Reamortized result;
    result.quote = quote.value();
    result.arrears = arrears;
    result.balance = round_to_places(8)(result.quote.total + arrears);
    for (std::size_t index = 0; index < payments.size(); ++index) {
        if (payments[index].counted && sys_days{payments[index].date} <= sys_days{on}) {
            result.left_out.push_back(index);
        }
    }

    // The installments after D, and the last one's date: the term's end.
    std::vector<year_month_day> due_after;
    for (const year_month_day due : installment_dates) {
        if (sys_days{due} > sys_days{on}) due_after.push_back(due);
    }
    if (due_after.empty()) return refused("no installment is due after " + on_text);
    const year_month_day end = due_after.back();

    Loan terms = loan;
    terms.installment.reset();
    terms.date = on;
    terms.grace = 0;
    terms.amount = result.balance;
    year_month_day start = on;

    switch (change.kind) {
        case TermsChangeKind::skip: {
            if (!(change.value >= 1) || change.value != std::floor(change.value) || change.value > 100000) {
                return refused("a skip is of a whole number of installments from 1 to 100000");
            }
            const auto skipped = static_cast<std::int64_t>(change.value);
            // The new loan starts on the last skipped installment's date:
            // the next one falls a period later.
            start = date_after_loan(counted_from(read, due_after.front()), (skipped - 1) * std::int64_t{loan.period});
            if (change.keep == KeptTerm::term && sys_days{start} >= sys_days{end}) {
                return refused("skipping " + std::to_string(skipped) +
                               (skipped == 1 ? " installment" : " installments") + " after " + on_text +
                               " leaves none before the loan's last due date " + date_text(end));
            }
            const std::int64_t days = days_since_loan(counted_from(read, on), start);
            result.capitalized = accrued_interest(read, result.balance, days, round);
            terms.amount = round_to_places(8)(result.balance + result.capitalized);
            terms.date = start;
            break;
        }
        case TermsChangeKind::prepay: {
            if (!(change.value >= 1) || !std::isfinite(change.value)) {
                return refused("a prepayment is of 1 unit or more");
            }
            if (change.value >= result.balance) {
                result.settled = true;
                terms.amount = 0;
                terms.installment = 0.0;
                result.terms = terms;
                return result;
            }
            terms.amount = round_to_places(8)(result.balance - change.value);
            break;
        }
        case TermsChangeKind::rate: {
            if (!(change.value >= 0) || !std::isfinite(change.value)) {
                return refused("a rate is a number of percent not below 0");
            }
            terms.rate = change.value;
            break;
        }
        case TermsChangeKind::period: {
            if (!(change.value >= 1) || change.value != std::floor(change.value) || change.value > 2147483647) {
                return refused("a period is a whole number of days from 1");
            }
            terms.period = static_cast<std::int32_t>(change.value);
            // The rate prorated over the new period's days.
            terms.interest_period = terms.period;
            break;
        }
    }

    if (change.keep == KeptTerm::count) {
        // The installments left, fractional where a part period ends the
        // loan, each the new period long.
        const double left = static_cast<double>(days_since_loan(counted_from(read, on), end)) / loan.period;
        const double days = std::round(left * terms.period);
        if (!(days <= 2147483647)) return refused("the days of the installments left are more than a term can hold");
        terms.term = static_cast<std::int32_t>(days);
    } else {
        const std::int64_t days_to_end = days_since_loan(counted_from(read, start), end);
        if (days_to_end > 2147483647) return refused("the days to the loan's end are more than a term can hold");
        terms.term = static_cast<std::int32_t>(days_to_end);
    }
    if (change.keep == KeptTerm::installment) result.kept_installment = installment;
    result.terms = terms;
    return result;
}

}  // namespace kuvra::host::cost
