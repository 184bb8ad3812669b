// REAL arithmetic with the calculation's one rule for a zero divisor.
#pragma once

namespace kuvra::calc {

// Division by zero anywhere in the calculation gives 0.
inline double divide_or_zero(double numerator, double denominator) {
    return denominator == 0.0 ? 0.0 : numerator / denominator;
}

}  // namespace kuvra::calc
