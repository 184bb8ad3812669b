#include "cli/pay_bounds.hpp"

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "cli/arguments.hpp"

namespace kuvra::host {

DeductionBounds deduction_bounds(const std::optional<std::string>& cap, const std::optional<std::string>& floor) {
    DeductionBounds bounds;
    if (cap) {
        bounds.cap_percent = real_value("--cap", *cap);
        if (!(bounds.cap_percent >= 0 && bounds.cap_percent <= 100)) {
            throw UsageError("--cap: " + quoted_value(*cap) + " is not a percent from 0 to 100");
        }
    }
    if (floor) {
        bounds.floor = real_value("--floor", *floor);
        if (!(bounds.floor >= 0 && bounds.floor < amount_limit)) {
            throw UsageError("--floor: " + quoted_value(*floor) + " is not an amount from 0 to below " +
                             amount_limit_text);
        }
    }
    return bounds;
}

}  // namespace kuvra::host
