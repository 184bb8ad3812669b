#include "explain/explanation.hpp"

#include <cmath>

#include "base/errors.hpp"
#include "kuvra.h"
#include "runtime/text.h"
#include "base/text.hpp"

namespace kuvra::host {

std::vector<PaymentVerdict> payment_verdicts(const Loan& loan, const std::vector<Payment>& payments,
                                             const TracedCall& result) {
    std::vector<PaymentVerdict> verdicts;
    const auto& met = result.payments_met;
    if (met.size() > payments.size()) {
        throw DataError("the loan's call met more scheduled payments than the database holds for it: they changed "
                        "meanwhile");
    }
    for (std::size_t i = 0; i < payments.size(); ++i) {
        PaymentVerdict verdict{payments[i], false, {}, std::nullopt};
        if (!result.figures.payments_searched) {
            verdict.reason = "not searched: the concept turns the search off";
        } else if (i >= met.size()) {
            // The scan stops at the first payment whose key differs from
            // the loan's, as the keys it compares are cut to their fields.
            verdict.reason = runtime::trim_trailing_spaces(loan.key_b).size() > KUVRA_LIB_KEY_B_SIZE - 1
                                 ? "not matched: the loan's KEY_B is longer than a payment's key can be"
                                 : "not met by the calculation's scan";
        } else {
            const kuvra_call_payment& seen = met[i];
            if (seen.amount != payments[i].amount && !(std::isnan(seen.amount) && std::isnan(payments[i].amount))) {
                throw DataError("the loan's call met other scheduled payments than the database holds for it: they "
                                "changed meanwhile");
            }
            switch (seen.verdict) {
                case KUVRA_PAYMENT_COUNTED:
                    verdict.counted = true;
                    verdict.reason = "counted";
                    verdict.present_value = seen.present_value;
                    break;
                case KUVRA_PAYMENT_UNMARKED: verdict.reason = "passed over: blank mark"; break;
                default: verdict.reason = "passed over: amount not above 0"; break;
            }
        }
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

std::string calendar_text(const std::string& calendar, bool actual_days) {
    const std::string code = calendar == "J" ? calendar : in_quotes(calendar);
    return code + (actual_days ? ": actual days, 365-day year" : ": 30/360");
}

std::string held_explanation(const std::string& reason, const std::optional<double>& stored, AmountText amount) {
    return "A run holds this loan for review and saves no installment for it (unless --save-held): " + reason +
           ". It keeps " + (stored ? "its stored installment " + amount(*stored) : std::string("no installment")) +
           " meanwhile.";
}

}  // namespace kuvra::host
