// --cap and --floor, the same on payrun and settle, and the amounts of pay
// they take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/pay_deduction.hpp"

namespace kuvra::host {

// --cap PERCENT (0 to 100, default 100) and --floor AMOUNT (0 or more and
// below 10^20, default 0); UsageError naming the flag otherwise.
// An amount of pay (--floor, --final-pay): 0 or more and below 10^20;
// UsageError naming the flag otherwise.
double pay_amount_value(std::string_view flag, const std::string& text);

DeductionBounds deduction_bounds(const std::optional<std::string>& cap, const std::optional<std::string>& floor);

}  // namespace kuvra::host
