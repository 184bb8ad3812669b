#include "cli/changed_installment.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/text.hpp"
#include "run/loan_record.hpp"
#include "runtime/text.h"

namespace kuvra::host {

namespace {

constexpr std::int64_t most_installments = 100000;
constexpr const char* label = "the loan's rows";

// What of the rows decides a call: the concept, and each payment's date,
// amount and mark in order.
std::string content_of(const LoanRows& rows, bool payments_matched) {
    std::string content = rows.loan_concept ? "C" + rows.loan_concept->code : std::string("-");
    if (!payments_matched) return content + "|unmatched";
    for (const Payment& payment : rows.payments) {
        const auto bits = std::bit_cast<std::uint64_t>(payment.amount);
        content += "|" + format_date(payment.date) + "," + std::to_string(bits) + "," +
                   std::to_string(payment.mark.size()) + ":" + payment.mark;
    }
    return content;
}

// The calculation finds a loan's payments by its keys as a payment's
// fields hold them: a KEY_B longer than a payment's can be matches none.
bool payments_matched(const LoanRows& rows) {
    return rows.payments.empty() ||
           runtime::trim_trailing_spaces(rows.payments.front().key_b).size() <= KUVRA_LIB_KEY_B_SIZE - 1;
}

}  // namespace

struct LoanCalculator::Kept {
    std::string key_a;  // of its own: "R" and its number
    std::vector<Payment> payments;
};

LoanCalculator::LoanCalculator() : folder_{"trace.txt"}, trace_file_(folder_.path() / "trace.txt") {}

LoanCalculator::~LoanCalculator() = default;

void LoanCalculator::register_rows(const LoanRows& rows) {
    const bool matched = payments_matched(rows);
    const std::string content = content_of(rows, matched);
    if (kept_.contains(content)) return;
    auto kept = std::make_unique<Kept>();
    kept->key_a = "R" + std::to_string(kept_.size());
    if (matched) {
        for (Payment payment : rows.payments) {
            payment.key_a = kept->key_a;
            payment.key_b.clear();
            kept->payments.push_back(std::move(payment));
        }
    }
    kept_.emplace(content, std::move(kept));
    if (rows.loan_concept) concepts_.emplace(rows.loan_concept->code, *rows.loan_concept);
    for (const Setting& setting : rows.settings) {
        settings_.emplace(std::make_pair(setting.concept_code, setting.key), setting);
    }
    stale_ = true;
}

const LoanCalculator::Kept& LoanCalculator::bound_to(const LoanRows& rows) {
    register_rows(rows);
    if (stale_) {
        binding_.reset();
        std::vector<kuvra_row_concept> concepts;
        for (const auto& [code, each] : concepts_) {
            concepts.push_back({each.code.c_str(), each.installment_concept.c_str(), each.interest_concept.c_str()});
        }
        std::vector<kuvra_row_setting> settings;
        for (const auto& [key, each] : settings_) {
            settings.push_back({each.concept_code.c_str(), each.key.c_str(), each.value.c_str()});
        }
        std::vector<kuvra_row_payment> payments;
        for (const auto& [content, kept] : kept_) {
            for (const Payment& payment : kept->payments) {
                payments.push_back({payment.key_a.c_str(), payment.key_b.c_str(),
                                    static_cast<int>(payment.date.year()),
                                    static_cast<int>(static_cast<unsigned>(payment.date.month())),
                                    static_cast<int>(static_cast<unsigned>(payment.date.day())), payment.amount,
                                    payment.mark.c_str()});
            }
        }
        const kuvra_rows all{concepts.size(), concepts.data(), settings.size(), settings.data(), payments.size(),
                             payments.data()};
        try {
            binding_ = std::make_unique<kuvra::binding>(all, trace_file_.string());
        } catch (const kuvra::error& error) {
            throw DataError(std::string(label) + ": cannot bind to them: " + error.what());
        }
        stale_ = false;
    }
    return *kept_.at(content_of(rows, payments_matched(rows)));
}

Loan LoanCalculator::under_keys(const Kept& kept, const Loan& loan) const {
    Loan keyed = loan;
    keyed.key_a = kept.key_a;
    keyed.key_b.clear();
    return keyed;
}

TracedCall LoanCalculator::call(const LoanRows& rows, const Loan& loan) {
    const Kept& kept = bound_to(rows);
    TracedCall result = call_on_bound_thread(label, under_keys(kept, loan), false);
    // Why a run would hold it, of the loan as it is, keys and all.
    kuvra_call figures = result.figures;
    figures.payments = result.payments_met.data();
    result.held = hold_reason(loan, figures);
    return result;
}

cost::Outcome<TracedCall> LoanCalculator::changed_installment(const LoanRows& rows, cost::Reamortized& change) {
    Loan& terms = change.terms;
    if (change.kept_installment) {
        const double kept = *change.kept_installment;
        const Kept& bound = bound_to(rows);
        auto installment_over = [&](std::int64_t days) {
            terms.term = static_cast<std::int32_t>(days);
            const kuvra::loan record;
            fill_record(record, under_keys(bound, terms));
            if (!kuvra::calculate()) {
                throw DataError(std::string(label) + ": the loan's call could not read them: " + kuvra_error());
            }
            return record.installment();
        };
        auto within = [&](std::int64_t days) { return installment_over(days) <= kept + 1; };
        // Doubled until low enough, then halved down to the shortest.
        std::int64_t low = 0;  // too short, or no term at all
        std::int64_t high = terms.period;
        const std::int64_t longest = std::min<std::int64_t>(most_installments * terms.period, 2147483647);
        while (!within(high)) {
            low = high;
            if (high == longest) {
                return cost::Failure{"no term of up to " + std::to_string(most_installments) +
                                     " installments brings the installment down to " + format_real(kept) +
                                     ": it does not cover the interest on " + format_real(terms.amount)};
            }
            high = std::min(high * 2, longest);
        }
        while (high - low > 1) {
            const std::int64_t middle = low + (high - low) / 2;
            if (within(middle)) {
                high = middle;
            } else {
                low = middle;
            }
        }
        // Where a day of term moves the installment by more than a unit,
        // the day before may come nearer the kept one from above.
        std::int64_t chosen = high;
        if (high - 1 >= terms.period) {
            const double shorter = installment_over(high - 1);
            const double longer = installment_over(high);
            if (std::fabs(shorter - kept) < std::fabs(longer - kept)) chosen = high - 1;
        }
        terms.term = static_cast<std::int32_t>(chosen);
    }
    TracedCall result = call(rows, terms);
    terms.installment = result.installment;
    return result;
}

}  // namespace kuvra::host
