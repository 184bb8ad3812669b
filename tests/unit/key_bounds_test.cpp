// The keys a payment scan is positioned at on a server, which holds only
// valid UTF-8 and calendar dates: each raised to the smallest key it can
// hold that is not below the record's key in byte order.
#include "datamodule/key_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kuvra::datamodule {
namespace {

struct TextCase {
    const char* name;
    std::string text;
    std::optional<std::string> raised;
};

class Utf8AtOrAfter : public testing::TestWithParam<TextCase> {};

TEST_P(Utf8AtOrAfter, RaisesToTheSmallestValidText) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8_at_or_after(c.text), c.raised);
    if (c.raised) {
        EXPECT_GE(*c.raised, c.text);
        EXPECT_TRUE(server_can_hold(*c.raised));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8AtOrAfter,
    testing::Values(
        TextCase{"Empty", "", ""},
        TextCase{"Ascii", "CLIENT-7", "CLIENT-7"},
        TextCase{"ValidMultibyte", "\xe2\x82\xac\xf0\x9f\x92\xb6", "\xe2\x82\xac\xf0\x9f\x92\xb6"},
        TextCase{"StrayContinuation", "A\x80Z", "A\xc2\x80"},
        TextCase{"OverlongLead", "A\xc0\xaf", "A\xc2\x80"},
        TextCase{"CutTwoByteSequence", "A\xc3", "A\xc3\x80"},
        TextCase{"CutThreeByteSequence", "A\xe2\x82", "A\xe2\x82\x80"},
        TextCase{"BadContinuation", "A\xc3(", "A\xc3\x80"},
        TextCase{"Surrogate", "\xed\xa0\x80", "\xee\x80\x80"},
        TextCase{"OverlongThreeBytes", "\xe0\x80\x80", "\xe0\xa0\x80"},
        TextCase{"AboveTheLastCodePoint", "A\xf4\x90\x80\x80", "B"},
        TextCase{"ByteNoTextHoldsAfterAPrefix", "AB\xff", "AC"},
        TextCase{"ByteNoTextHoldsAfterTheLastCharacter", "\xf4\x8f\xbf\xbf\xff", std::nullopt},
        TextCase{"ZeroByte", std::string("A\0B", 3), "A\x01"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

struct DateCase {
    const char* name;
    const char* text;
    const char* raised;
};

class DateAtOrAfter : public testing::TestWithParam<DateCase> {};

TEST_P(DateAtOrAfter, RaisesToTheSmallestCalendarDateByText) {
    EXPECT_EQ(date_at_or_after(GetParam().text), GetParam().raised);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateAtOrAfter,
    testing::Values(DateCase{"Lowest", "0000-00-00", "-infinity"},
                    DateCase{"CalendarDate", "2024-02-29", "2024-02-29"},
                    DateCase{"MonthZero", "2024-00-17", "2024-01-01"},
                    DateCase{"DayZero", "2024-03-00", "2024-03-01"},
                    DateCase{"PastTheMonthsLastDay", "2023-02-29", "2023-03-01"},
                    DateCase{"PastTheYearsLastDay", "2023-12-32", "2024-01-01"},
                    DateCase{"MonthAboveTwelve", "2023-13-01", "2024-01-01"},
                    DateCase{"PastTheLastDate", "9999-12-32", "infinity"},
                    DateCase{"FiveDigitYear", "12345-01-01", "1235-01-01"},
                    DateCase{"FiveDigitYearAfterTheLast", "99999-01-01", "infinity"}),
    [](const testing::TestParamInfo<DateCase>& info) { return info.param.name; });

TEST(PaymentKeyAtOrAfter, RaisingAnEarlierPartStartsTheLaterPartsAtTheirLowest) {
    const auto raised_a = payment_key_at_or_after("A\x80", "LOAN", "2024-01-01");
    ASSERT_TRUE(raised_a);
    EXPECT_EQ(raised_a->KEY_A, "A\xc2\x80");
    EXPECT_EQ(raised_a->KEY_B, "");
    EXPECT_EQ(raised_a->DATE, "-infinity");

    const auto raised_b = payment_key_at_or_after("A", "L\xff", "2024-01-01");
    ASSERT_TRUE(raised_b);
    EXPECT_EQ(raised_b->KEY_A, "A");
    EXPECT_EQ(raised_b->KEY_B, "M");
    EXPECT_EQ(raised_b->DATE, "-infinity");

    // No second key of this first key can be at or after "\xff": the next
    // first key on.
    const auto past_b = payment_key_at_or_after("A", "\xff", "2024-01-01");
    ASSERT_TRUE(past_b);
    EXPECT_EQ(past_b->KEY_A, std::string("A\x01"));
    EXPECT_EQ(past_b->KEY_B, "");

    EXPECT_FALSE(payment_key_at_or_after("\xff", "", "2024-01-01"));
    const auto held = payment_key_at_or_after("A", "B", "2024-00-00");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->DATE, "2024-01-01");
}

}  // namespace
}  // namespace kuvra::datamodule
