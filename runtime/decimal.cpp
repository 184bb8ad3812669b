#include "runtime/decimal.h"

#include <array>
#include <bit>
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

constexpr auto kPowersOfFive = [] {
    std::array<unsigned __int128, 32> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 5;
    return powers;
}();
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

// The slow path, for what the fast one does not take (magnitudes below
// 10^-17, subnormals): the double's exact expansion, 767 significant digits
// being enough for any double, rounded at the 15th digit.
void fifteen_digits_from_exact_expansion(double magnitude, std::int64_t& coefficient, int& exponent) {
    std::array<char, 800> text;
    auto result = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                std::chars_format::scientific, 766);
    ScientificDigits exact = split_scientific(text.data(), result.ptr);
    coefficient = parse_digits(exact.digits, kSignificantDigits);
    exponent = exact.exponent;
    if (exact.digits[kSignificantDigits] >= '5' && ++coefficient == kCoefficientLimit) {
        coefficient = kCoefficientLimit / 10;
        ++exponent;
    }
    exponent -= kSignificantDigits - 1;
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

// The fast path for magnitudes from 10^-17 up: the exact value times
// 10^(14 - E), where E is the decimal exponent of its first digit, is
// m x 5^k x 2^(e + k) for the double m x 2^e; with 5^k below 2^73 the
// product fits in 128 bits, so the digits and the rounding are exact
// integer arithmetic. False where it does not apply (subnormals, tiny
// values); the caller then takes the slow path.
bool exact_fifteen_digits(double magnitude, std::int64_t& coefficient, int& exponent) {
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const int biased_exponent = static_cast<int>(bits >> 52);
    if (biased_exponent == 0) return false;
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int binary_exponent = biased_exponent - 1075;  // magnitude = mantissa x 2^binary_exponent

    // floor(log10(2^b)) for the leading power of two b is E or E - 1.
    int decimal_exponent = ((biased_exponent - 1023) * 78913) >> 18;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int scale = (kSignificantDigits - 1) - decimal_exponent;
        if (scale < 0 || scale > 31) return false;
        unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPowersOfFive[scale];
        const int shift = binary_exponent + scale;
        bool round_up = false;
        if (shift >= 0) {
            if (shift >= 64) return false;
            scaled <<= shift;
        } else if (shift <= -127) {
            return false;
        } else {
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (-shift - 1);
            const unsigned __int128 remainder = scaled & ((half << 1) - 1);
            scaled >>= -shift;
            round_up = remainder >= half;  // an exact tie goes away from zero
        }
        // The estimate of E may be one off: then there are 16 or 14 digits.
        if (scaled >= static_cast<unsigned __int128>(kCoefficientLimit)) {
            ++decimal_exponent;
            continue;
        }
        if (scaled < static_cast<unsigned __int128>(kCoefficientLimit / 10)) {
            --decimal_exponent;
            continue;
        }
        coefficient = static_cast<std::int64_t>(scaled) + (round_up ? 1 : 0);
        if (coefficient == kCoefficientLimit) {
            coefficient /= 10;
            ++decimal_exponent;
        }
        exponent = decimal_exponent - (kSignificantDigits - 1);
        return true;
    }
    return false;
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

    if (!exact_fifteen_digits(magnitude, decimal.coefficient, decimal.exponent)) {
        fifteen_digits_from_exact_expansion(magnitude, decimal.coefficient, decimal.exponent);
    }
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
