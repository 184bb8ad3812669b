#include "runtime/dates.h"

#include <gtest/gtest.h>

namespace kuvra::runtime {
namespace {

struct Date {
    unsigned day, month, year;
};

struct SameDayCase {
    Date stored;
    Date normal;
};

class DayNumberRollover : public testing::TestWithParam<SameDayCase> {};

TEST_P(DayNumberRollover, OutOfRangePartsRollOverAsDateArithmetic) {
    const auto [stored, normal] = GetParam();
    EXPECT_EQ(day_number(stored.day, stored.month, stored.year),
              day_number(normal.day, normal.month, normal.year));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, DayNumberRollover,
    testing::Values(SameDayCase{{15, 0, 2024}, {15, 12, 2023}},   // month 0
                    SameDayCase{{1, 13, 2023}, {1, 1, 2024}},     // month 13
                    SameDayCase{{1, 25, 2023}, {1, 1, 2025}},     // whole years on
                    SameDayCase{{0, 3, 2023}, {28, 2, 2023}},     // day 0
                    SameDayCase{{0, 3, 2024}, {29, 2, 2024}},
                    SameDayCase{{32, 1, 2023}, {1, 2, 2023}},     // day 32
                    SameDayCase{{31, 2, 2023}, {3, 3, 2023}},
                    SameDayCase{{255, 1, 2023}, {12, 9, 2023}},
                    SameDayCase{{0, 1, 2023}, {31, 12, 2022}},
                    SameDayCase{{1, 0, 1}, {1, 12, 0}}));

TEST(DayNumber, CountsActualDays) {
    EXPECT_EQ(day_number(1, 3, 2023) - day_number(31, 1, 2023), 29);
    EXPECT_EQ(day_number(1, 3, 2024) - day_number(31, 1, 2024), 30);
    EXPECT_EQ(day_number(15, 7, 2026) - day_number(15, 1, 2026), 181);
    EXPECT_EQ(day_number(1, 1, 2001) - day_number(1, 1, 2000), 366);
}

TEST(DayNumber, StaysConsecutiveBeyondTheCalendarTypesRange) {
    // Every 400 years hold 146097 days, whatever the year.
    EXPECT_EQ(day_number(1, 1, 2400) - day_number(1, 1, 2000), 146097);
    EXPECT_EQ(day_number(1, 1, 65535) - day_number(1, 1, 65135), 146097);
    EXPECT_EQ(day_number(1, 1, 32800) - day_number(31, 12, 32799), 1);
    EXPECT_EQ(day_number(1, 1, 40000) - day_number(31, 12, 39999), 1);
    // The largest parts still give a day, after the largest ordinary one.
    EXPECT_GT(day_number(255, 255, 65535), day_number(31, 12, 65535));
}

}  // namespace
}  // namespace kuvra::runtime
