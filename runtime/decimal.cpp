#include "runtime/decimal.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kuvra::runtime {
namespace {

constexpr std::int64_t kPowersOfTen[] = {
    1LL,
    10LL,
    100LL,
    1'000LL,
    10'000LL,
    100'000LL,
    1'000'000LL,
    10'000'000LL,
    100'000'000LL,
    1'000'000'000LL,
    10'000'000'000LL,
    100'000'000'000LL,
    1'000'000'000'000LL,
    10'000'000'000'000LL,
    100'000'000'000'000LL,
    1'000'000'000'000'000LL,
};
constexpr int kSignificantDigits = 15;
constexpr std::int64_t kCoefficientLimit = kPowersOfTen[kSignificantDigits];

std::int64_t parse_digits(const char* first, int count) {
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (first[i] - '0');
    return value;
}

// Scientific text "d.ddd...e[+-]xx" of a positive finite double: its
// digits without the point, and the decimal exponent of the first one.
struct ScientificDigits {
    const char* digits;  // digit k (0-based) at digits[k]
    int exponent;
};

// A std::to_chars scientific text keeps its first digit at [0], the point
// at [1] and the rest of the digits after it; this copies them together.
ScientificDigits split_scientific(char* text, char* end) {
    char* e = text;
    while (e != end && *e != 'e') ++e;
    int exponent = 0;
    const char* exponent_text = e + 1;
    if (*exponent_text == '+') ++exponent_text;
    std::from_chars(exponent_text, end, exponent);
    text[1] = text[0];  // digits now run contiguously from text + 1
    return {text + 1, exponent};
}

// Whether the exact value of `magnitude` has digits from the 16th on that
// reach at least half a unit of the 15th digit. Only called when 25 digits,
// correctly rounded, could not tell: the exact expansion then decides.
bool exact_tail_reaches_half(double magnitude) {
    // 767 significant digits hold the exact value of any double.
    std::array<char, 800> text;
    auto result = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                std::chars_format::scientific, 766);
    ScientificDigits exact = split_scientific(text.data(), result.ptr);
    return exact.digits[kSignificantDigits] >= '5';
}

// Rounds coefficient x 10^-shift to a whole number, ties away from zero.
std::int64_t round_shifted(std::int64_t coefficient, int shift) {
    if (shift <= 0) return coefficient;
    if (shift > kSignificantDigits) return 0;
    const std::int64_t divisor = kPowersOfTen[shift];
    std::int64_t quotient = coefficient / divisor;
    if (2 * (coefficient % divisor) >= divisor) ++quotient;
    return quotient;
}

}  // namespace

Decimal to_decimal(double value) {
    Decimal decimal;
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return decimal;
    decimal.negative = std::signbit(value);
    if (magnitude >= 1e15) {
        decimal.large = true;
        decimal.whole = std::round(magnitude);  // ties away from zero
        return decimal;
    }

    // 25 correctly rounded digits: the 10 after the 15th decide the rounding
    // unless they read exactly 5000000000, where the exact value must.
    std::array<char, 40> text;
    auto result = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                std::chars_format::scientific, 24);
    ScientificDigits rounded = split_scientific(text.data(), result.ptr);
    std::int64_t coefficient = parse_digits(rounded.digits, kSignificantDigits);
    const std::int64_t tail = parse_digits(rounded.digits + kSignificantDigits, 10);
    constexpr std::int64_t kHalf = 5'000'000'000;
    const bool round_up = tail > kHalf || (tail == kHalf && exact_tail_reaches_half(magnitude));

    int exponent = rounded.exponent;
    if (round_up && ++coefficient == kCoefficientLimit) {
        coefficient = kCoefficientLimit / 10;
        ++exponent;
    }
    decimal.coefficient = coefficient;
    decimal.exponent = exponent - (kSignificantDigits - 1);
    return decimal;
}

double round_to_unit(double value) {
    if (!std::isfinite(value)) return value;
    const Decimal decimal = to_decimal(value);
    double magnitude;
    if (decimal.large) {
        magnitude = decimal.whole;
    } else if (decimal.exponent >= 0) {
        // Below 10^15 with a non-negative exponent: a whole number already.
        magnitude = static_cast<double>(decimal.coefficient * kPowersOfTen[decimal.exponent]);
    } else {
        magnitude = static_cast<double>(round_shifted(decimal.coefficient, -decimal.exponent));
    }
    if (magnitude == 0.0) return 0.0;
    return decimal.negative ? -magnitude : magnitude;
}

double decimal_quotient(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 0) return 0.0;
    // Both operands are below 2^53 wherever the calculation divides, so they
    // convert exactly and one IEEE division gives the nearest double.
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

Rate8 Rate8::from_real(double value) {
    if (std::isnan(value)) return Rate8();
    if (std::isinf(value)) return Rate8(value > 0 ? kMaxUnits : -kMaxUnits);
    const Decimal decimal = to_decimal(value);
    // Units of 10^-8: the coefficient shifted by exponent + 8 places. A value
    // of 10^7 or more (a shift to the left) is beyond the 15 digits.
    const int shift = -(decimal.exponent + 8);
    std::int64_t units;
    if (decimal.large || (decimal.coefficient != 0 && shift < 0)) {
        units = kMaxUnits;
    } else {
        units = round_shifted(decimal.coefficient, shift);
    }
    return Rate8(clamp(decimal.negative ? -units : units));
}

double Rate8::to_real() const {
    return static_cast<double>(units_) / static_cast<double>(kUnitsPerOne);
}

double Rate8::one_plus_as_real() const {
    return static_cast<double>(units_ + kUnitsPerOne) / static_cast<double>(kUnitsPerOne);
}

}  // namespace kuvra::runtime
