#include "cli/pay_bounds.hpp"

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "cli/arguments.hpp"

namespace kuvra::host {

double pay_amount_value(std::string_view flag, const std::string& text) {
    const double amount = real_value(flag, text);
    if (!(amount >= 0 && amount < amount_limit)) {
        throw UsageError(std::string(flag) + ": " + quoted_value(text) + " is not an amount from 0 to below " +
                         amount_limit_text);
    }
    return amount;
}

DeductionBounds deduction_bounds(const std::optional<std::string>& cap, const std::optional<std::string>& floor) {
    DeductionBounds bounds;
    if (cap) {
        bounds.cap_percent = real_value("--cap", *cap);
        if (!(bounds.cap_percent >= 0 && bounds.cap_percent <= 100)) {
            throw UsageError("--cap: " + quoted_value(*cap) + " is not a percent from 0 to 100");
        }
    }
    if (floor) bounds.floor = pay_amount_value("--floor", *floor);
    return bounds;
}

}  // namespace kuvra::host
