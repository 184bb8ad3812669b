#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kuvra::runtime {
namespace {

struct NumericCase {
    const char* text;
    int expected;
};

class NumericLowByte : public testing::TestWithParam<NumericCase> {};

TEST_P(NumericLowByte, TakesTheWholeNumberModulo256) {
    EXPECT_EQ(numeric_low_byte(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    SettingTexts, NumericLowByte,
    testing::Values(NumericCase{"1", 1}, NumericCase{"0", 0}, NumericCase{"S", 0},
                    NumericCase{"No", 0}, NumericCase{"", 0}, NumericCase{"256", 0},
                    NumericCase{"257", 1}, NumericCase{"-1", 255}, NumericCase{"-256", 0},
                    NumericCase{"+3", 3}, NumericCase{"  12  ", 12}, NumericCase{"1.9", 1},
                    NumericCase{"-1.9", 255}, NumericCase{"-0.5", 0}, NumericCase{"1.", 0},
                    NumericCase{".5", 0}, NumericCase{"1e3", 0}, NumericCase{"1 2", 0},
                    NumericCase{"12abc", 0}, NumericCase{"-", 0}, NumericCase{"0x10", 0},
                    // 10^30 = 2^30 x 5^30, so its low 8 bits are zero
                    NumericCase{"1000000000000000000000000000000", 0},
                    NumericCase{"1000000000000000000000000000001", 1}));

struct RealCase {
    double value;
    const char* text;
};

class AppendReal : public testing::TestWithParam<RealCase> {};

TEST_P(AppendReal, WritesShortestDigitsPositionally) {
    std::string out = "x";
    append_real(out, GetParam().value);
    EXPECT_EQ(out, std::string("x") + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AppendReal,
    testing::Values(RealCase{12, "12"}, RealCase{0.02, "0.02"}, RealCase{0.0945596, "0.0945596"},
                    RealCase{1200000, "1200000"}, RealCase{-1.5, "-1.5"},
                    RealCase{365.0 / 30, "12.166666666666666"}, RealCase{1e-9, "0.000000001"},
                    RealCase{1e23, "100000000000000000000000"}, RealCase{0.0, "0"},
                    RealCase{-0.0, "0"}, RealCase{1.12616242, "1.12616242"},
                    RealCase{-266391, "-266391"},
                    RealCase{std::numeric_limits<double>::infinity(), "inf"},
                    RealCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    RealCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                    RealCase{-std::numeric_limits<double>::quiet_NaN(), "nan"}));

TEST(AppendReal, WritesTheExtremesInFull) {
    std::string smallest;
    append_real(smallest, 5e-324);
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
    std::string largest;
    append_real(largest, std::numeric_limits<double>::max());
    EXPECT_EQ(largest, "17976931348623157" + std::string(292, '0'));
}

TEST(AppendLong, WritesSignedDigits) {
    std::string out;
    append_long(out, -2147483647 - 1);
    out += ' ';
    append_long(out, 360);
    EXPECT_EQ(out, "-2147483648 360");
}

struct ReadsAsCase {
    const char* text;
    const char* expected;
    bool reads;
};

class ReadsAs : public testing::TestWithParam<ReadsAsCase> {};

TEST_P(ReadsAs, IgnoresTrailingSpacesAndCase) {
    EXPECT_EQ(reads_as(GetParam().text, GetParam().expected), GetParam().reads) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ReadsAs,
    testing::Values(ReadsAsCase{"S", "S", true}, ReadsAsCase{"s", "S", true},
                    ReadsAsCase{"S   ", "S", true}, ReadsAsCase{" S", "S", false},
                    ReadsAsCase{"Si", "S", false}, ReadsAsCase{"", "S", false},
                    ReadsAsCase{"\xe1", "S", false}));

struct OneLineCase {
    const char* text;
    const char* line;
};

class OneLine : public testing::TestWithParam<OneLineCase> {};

TEST_P(OneLine, KeepsTheSentencesOfAMessageOfSeveralLinesApart) {
    EXPECT_EQ(one_line(GetParam().text), GetParam().line) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    ClientMessages, OneLine,
    testing::Values(
        // Two sentences, the first without its full stop.
        OneLineCase{"connection to server at \"h\" (10.0.0.1), port 5432 failed: Connection refused\n"
                    "\tIs the server running on that host and accepting TCP/IP connections?\n",
                    "connection to server at \"h\" (10.0.0.1), port 5432 failed: Connection refused. Is the server "
                    "running on that host and accepting TCP/IP connections?"},
        // A sentence wrapped onto an indented line goes on with a space.
        OneLineCase{"server closed the connection unexpectedly\n\tThis probably means the server terminated "
                    "abnormally\n\tbefore or while processing the request.\n",
                    "server closed the connection unexpectedly. This probably means the server terminated abnormally "
                    "before or while processing the request."},
        // A line that ends in punctuation has its own; one attempt after
        // another.
        OneLineCase{"failed: timeout expired?\r\nConnection to server at \"b\" failed:\nFATAL:  no\n",
                    "failed: timeout expired? Connection to server at \"b\" failed: FATAL:  no"},
        // Blanks inside a line are the message's own; empty lines go.
        OneLineCase{"key 'A  B'\t here\n\n\n  \n", "key 'A  B'  here"}, OneLineCase{"", ""},
        OneLineCase{"\n \t\n", ""}, OneLineCase{"one", "one"}));

}  // namespace
}  // namespace kuvra::runtime
