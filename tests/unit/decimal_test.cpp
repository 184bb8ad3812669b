#include "runtime/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <charconv>
#include <limits>
#include <random>
#include <string>

namespace kuvra::runtime {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RoundCase {
    double value;
    double expected;
};

class RoundToUnit : public testing::TestWithParam<RoundCase> {};

TEST_P(RoundToUnit, RoundsThroughFifteenDigitsTiesAwayFromZero) {
    const RoundCase c = GetParam();
    const double rounded = round_to_unit(c.value);
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(rounded));
    } else {
        EXPECT_EQ(rounded, c.expected) << c.value;
        EXPECT_EQ(std::signbit(rounded), std::signbit(c.expected)) << c.value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Amounts, RoundToUnit,
    testing::Values(RoundCase{113471.52, 113472}, RoundCase{88281.5, 88282},
                    RoundCase{-88281.5, -88282}, RoundCase{2.5, 3}, RoundCase{3.5, 4},
                    RoundCase{0.49999999999999994, 1},  // binary noise below 0.5 is absorbed
                    RoundCase{0.4999999999999, 0}, RoundCase{266390.93, 266391},
                    // 1234567890.4999999 is the double 1234567890.5 exactly
                    RoundCase{1234567890.4999999, 1234567891}, RoundCase{-0.3, 0.0},
                    RoundCase{-0.0, 0.0}, RoundCase{0.0, 0.0},
                    RoundCase{999999999999999.4, 999999999999999},
                    RoundCase{1e15 + 0.5, 1e15 + 1}, RoundCase{4503599627370495.5, 4503599627370496},
                    RoundCase{1e300, 1e300}, RoundCase{5e-324, 0.0}, RoundCase{kInf, kInf},
                    RoundCase{-kInf, -kInf}, RoundCase{kNaN, kNaN}));

struct RateCase {
    double value;
    std::int64_t units;
};

class Rate8FromReal : public testing::TestWithParam<RateCase> {};

TEST_P(Rate8FromReal, KeepsEightPlacesTiesAwayAndSaturates) {
    EXPECT_EQ(Rate8::from_real(GetParam().value).units(), GetParam().units) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Rate8FromReal,
    testing::Values(RateCase{0.02, 2'000'000},
                    RateCase{24.0 * 30 / (360 * 100), 2'000'000},  // noise absorbed
                    RateCase{24.0 * 30 / (365 * 100), 1'972'603},  // 0.019726027... rounds up
                    RateCase{0.0945595966, 9'455'960}, RateCase{1.1261624193, 112'616'242},
                    RateCase{0.000000005, 1}, RateCase{-0.000000005, -1},
                    RateCase{0.0000000049999, 0}, RateCase{9999999.99999999, 999'999'999'999'999},
                    RateCase{9999999.999999995, 999'999'999'999'999}, RateCase{1e7, 999'999'999'999'999},
                    RateCase{-1e300, -999'999'999'999'999}, RateCase{kInf, 999'999'999'999'999},
                    RateCase{-kInf, -999'999'999'999'999}, RateCase{kNaN, 0},
                    RateCase{1e-300, 0}, RateCase{1234.5678901234, 123'456'789'012}));

TEST(Rate8, ConvertsToTheNearestDouble) {
    EXPECT_EQ(Rate8::from_units(2'000'000).to_real(), 0.02);
    EXPECT_EQ(Rate8::from_units(9'455'960).to_real(), 0.0945596);
    EXPECT_EQ(Rate8::from_units(2'000'000).one_plus_as_real(), 1.02);
    EXPECT_EQ(Rate8::from_units(-100'000'000).one_plus_as_real(), 0.0);
}

TEST(DecimalQuotient, IsTheNearestDoubleAndZeroForAZeroDivisor) {
    EXPECT_EQ(decimal_quotient(360, 30), 12.0);
    EXPECT_EQ(decimal_quotient(365, 30), 365.0 / 30.0);
    EXPECT_EQ(decimal_quotient(1, 3), 1.0 / 3.0);
    EXPECT_EQ(decimal_quotient(4294967295LL, -1), -4294967295.0);
    EXPECT_EQ(decimal_quotient(360, 0), 0.0);
}

TEST(ToDecimal, RoundsTheExactBinaryValueToFifteenDigits) {
    // 0.50000000000000044408920985... : the sixteenth digit is a 4.
    const Decimal below = to_decimal(0.50000000000000044);
    EXPECT_EQ(below.coefficient, 500'000'000'000'000);
    EXPECT_EQ(below.exponent, -15);
    // 562949953421312.5 is a double exactly on the tie at the sixteenth
    // digit: ties go away from zero, which printf-style rounding would not.
    const Decimal tie = to_decimal(562949953421312.5);
    EXPECT_FALSE(tie.large);
    EXPECT_EQ(tie.coefficient, 562'949'953'421'313);
    EXPECT_EQ(tie.exponent, 0);
    const Decimal negative_tie = to_decimal(-562949953421312.5);
    EXPECT_TRUE(negative_tie.negative);
    EXPECT_EQ(negative_tie.coefficient, 562'949'953'421'313);
    // 999999999999999.5 is a tie too, and carries into a sixteenth digit.
    const Decimal carry = to_decimal(999999999999999.5);
    EXPECT_EQ(carry.coefficient, 100'000'000'000'000);
    EXPECT_EQ(carry.exponent, 1);
}

}  // namespace
}  // namespace kuvra::runtime

namespace kuvra::runtime {
namespace {

// The reference: the double's exact decimal expansion (767 significant
// digits hold any double), rounded to 15 digits by hand, ties away.
Decimal exact_reference(double magnitude) {
    char text[800];
    auto end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, 766).ptr;
    std::string_view s(text, static_cast<std::size_t>(end - text));
    std::string digits = std::string(1, s[0]) + std::string(s.substr(2, s.find('e') - 2));
    int exponent = std::stoi(std::string(s.substr(s.find('e') + 1)));
    std::int64_t coefficient = std::stoll(digits.substr(0, 15));
    if (digits[15] >= '5') ++coefficient;
    if (coefficient == 1'000'000'000'000'000) {
        coefficient /= 10;
        ++exponent;
    }
    return {false, coefficient, exponent - 14, false, 0};
}

TEST(ToDecimal, AgreesWithTheExactExpansionAcrossMagnitudes) {
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    for (int decade = -20; decade < 15; ++decade) {
        for (int i = 0; i < 2000; ++i) {
            double value = unit(random) * std::pow(10.0, decade);
            if (i % 4 == 1) value = std::nextafter(std::round(value * 1e8) / 1e8, 0.0);  // near 8-place ties
            if (i % 4 == 2) value = std::round(value * 100) / 100 + 0.005;                // near cent ties
            if (!(value > 0) || value >= 1e15) continue;
            const Decimal got = to_decimal(value);
            const Decimal want = exact_reference(value);
            ASSERT_EQ(got.coefficient, want.coefficient) << std::hexfloat << value;
            ASSERT_EQ(got.exponent, want.exponent) << std::hexfloat << value;
        }
    }
}

}  // namespace
}  // namespace kuvra::runtime
