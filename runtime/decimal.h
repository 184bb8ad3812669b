// Fixed-point decimal arithmetic as the calculation's runtime supplies it.
//
// Doubles enter decimal arithmetic through one rule, to_decimal(): the
// double's exact binary value rounded to 15 significant digits, ties away
// from zero. That absorbs binary noise on purpose (0.49999999999999994
// becomes 0.5), the way a decimal runtime does, so that 0.24 * 30 / 360
// stores as the rate 0.02 and not as 0.01999999.
#pragma once

#include <cstdint>

namespace kuvra::runtime {

// A finite decimal value: coefficient x 10^exponent. Values below 10^15 in
// magnitude carry at most 15 significant digits; larger ones are whole
// numbers and keep all their integer digits in `whole`.
struct Decimal {
    bool negative = false;
    // |value| < 10^15: coefficient < 10^15, value = coefficient x 10^exponent.
    std::int64_t coefficient = 0;
    int exponent = 0;
    // |value| >= 10^15: the magnitude, an integer held exactly as a double.
    bool large = false;
    double whole = 0.0;
};

// The double's exact value rounded to 15 significant digits (ties away from
// zero); 10^15 and above rounded to a whole number. `value` must be finite.
Decimal to_decimal(double value);

// Rounds a REAL to a whole unit through decimal arithmetic (ties away from
// zero). A value that is not finite stays as it is; zero comes out as +0.
double round_to_unit(double value);

// The exact decimal quotient a / b as the nearest double; 0 when b is 0.
double decimal_quotient(std::int64_t numerator, std::int64_t denominator);

// A signed fixed-point decimal of 15 digits, 8 of them after the point.
// Storing a double keeps 8 decimal places (ties away from zero), saturates
// beyond +-9999999.99999999 and turns NaN into 0.
class Rate8 {
public:
    static constexpr std::int64_t kUnitsPerOne = 100'000'000;
    static constexpr std::int64_t kMaxUnits = 999'999'999'999'999;

    constexpr Rate8() = default;
    static Rate8 from_real(double value);
    static constexpr Rate8 from_units(std::int64_t units) { return Rate8(clamp(units)); }

    // The nearest double to the stored decimal value.
    double to_real() const;
    // 1 + this rate, formed exactly in decimal, as the nearest double.
    double one_plus_as_real() const;

    constexpr std::int64_t units() const { return units_; }
    friend constexpr bool operator==(Rate8, Rate8) = default;

private:
    constexpr explicit Rate8(std::int64_t units) : units_(units) {}
    static constexpr std::int64_t clamp(std::int64_t units) {
        return units > kMaxUnits ? kMaxUnits : units < -kMaxUnits ? -kMaxUnits : units;
    }
    std::int64_t units_ = 0;
};

}  // namespace kuvra::runtime
