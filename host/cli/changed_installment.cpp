#include "cli/changed_installment.hpp"

#include <cmath>
#include <cstdint>
#include <memory>

#include "base/errors.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "kuvra.hpp"
#include "run/loan_record.hpp"

namespace kuvra::host {

namespace {

// The rows as kuvra_open_rows() takes them, pointing into `rows`.
class RowsView {
public:
    explicit RowsView(const LoanRows& rows) {
        if (rows.loan_concept) {
            concepts_.push_back({rows.loan_concept->code.c_str(), rows.loan_concept->installment_concept.c_str(),
                                 rows.loan_concept->interest_concept.c_str()});
        }
        for (const Setting& setting : rows.settings) {
            settings_.push_back({setting.concept_code.c_str(), setting.key.c_str(), setting.value.c_str()});
        }
        for (const Payment& payment : rows.payments) {
            payments_.push_back({payment.key_a.c_str(), payment.key_b.c_str(),
                                 static_cast<int>(payment.date.year()),
                                 static_cast<int>(static_cast<unsigned>(payment.date.month())),
                                 static_cast<int>(static_cast<unsigned>(payment.date.day())), payment.amount,
                                 payment.mark.c_str()});
        }
        rows_ = {concepts_.size(), concepts_.data(), settings_.size(), settings_.data(), payments_.size(),
                 payments_.data()};
    }
    const kuvra_rows& rows() const { return rows_; }

private:
    std::vector<kuvra_row_concept> concepts_;
    std::vector<kuvra_row_setting> settings_;
    std::vector<kuvra_row_payment> payments_;
    kuvra_rows rows_{};
};

// The thread bound to the rows for a series of untraced calls.
class BoundRows {
public:
    explicit BoundRows(const LoanRows& rows) : view_(rows) {
        try {
            bound_ = std::make_unique<kuvra::binding>(view_.rows(), (folder_.path() / "trace.txt").string());
        } catch (const kuvra::error& error) {
            throw DataError(std::string("the loan's rows: cannot bind to them: ") + error.what());
        }
    }
    double installment(const Loan& loan) {
        const kuvra::loan record;
        fill_record(record, loan);
        if (!kuvra::calculate()) throw DataError(std::string("the loan's rows: the call failed: ") + kuvra_error());
        return record.installment();
    }

private:
    RowsView view_;
    TempDir folder_;
    std::unique_ptr<kuvra::binding> bound_;
};

constexpr std::int64_t most_installments = 100000;

}  // namespace

TracedCall call_on_rows(const LoanRows& rows, const Loan& loan) {
    const RowsView view(rows);
    return call_traced(view.rows(), loan);
}

cost::Outcome<TracedCall> changed_installment(const LoanRows& rows, cost::Reamortized& change) {
    Loan& terms = change.terms;
    if (change.kept_installment) {
        const double kept = *change.kept_installment;
        BoundRows bound(rows);
        auto installment_over = [&](std::int64_t days) {
            terms.term = static_cast<std::int32_t>(days);
            return bound.installment(terms);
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
    TracedCall call = call_on_rows(rows, terms);
    terms.installment = call.installment;
    return call;
}

}  // namespace kuvra::host
