// The rows a server answers, as the data source reads them: checked against
// the columns asked for before any field is read, so that an answer of
// other columns, a field of the wrong length, a date no record holds or a
// NaN is refused with a reason rather than read as other values. The
// answers are built with libpq's own result functions, as a server's bytes
// would fill them.
#include "datamodule/pg_answer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kuvra::datamodule {
namespace {

using Field = std::optional<std::string>;  // none: NULL

std::string be4(std::int32_t value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
            static_cast<char>(bits)};
}

std::string be8(std::uint64_t bits) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(bits >> shift);
    return bytes;
}
std::string float8(double value) { return be8(std::bit_cast<std::uint64_t>(value)); }
std::string int8(std::int64_t value) { return be8(std::bit_cast<std::uint64_t>(value)); }

struct Column {
    Oid type;
    int format = 1;
};

PgResult answer(const std::vector<Column>& columns, const std::vector<std::vector<Field>>& rows) {
    PgResult result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
    std::vector<PGresAttDesc> descriptions;
    for (const Column& column : columns) {
        descriptions.push_back({const_cast<char*>("c"), 0, 0, column.format, column.type, -1, -1});
    }
    EXPECT_EQ(PQsetResultAttrs(result.get(), static_cast<int>(descriptions.size()), descriptions.data()), 1);
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        for (int column = 0; column < static_cast<int>(rows[row].size()); ++column) {
            const Field& field = rows[row][column];
            EXPECT_EQ(PQsetvalue(result.get(), row, column, field ? const_cast<char*>(field->data()) : nullptr,
                                 field ? static_cast<int>(field->size()) : -1),
                      1);
        }
    }
    return result;
}

constexpr Oid kText = 25, kDate = 1082, kFloat8 = 701, kInt8 = 20, kInt4 = 23, kBool = 16;
// A payment row's columns: KEY_A, KEY_B, DATE, Valor, MARK, SEQ.
const std::vector<PgType> kPayment{PgType::Text, PgType::Text, PgType::Date, PgType::Float8, PgType::Text, PgType::Int8};
const std::vector<Column> kPaymentAsSent{{kText}, {kText}, {kDate}, {kFloat8}, {kText}, {kInt8}};

// 2024-07-15 is day 8962 after 2000-01-01.
std::vector<Field> payment(Field date = be4(8962), Field valor = float8(300000)) {
    return {"EMP0042", "LOAN7", date, valor, "X", int8(7)};
}

TEST(PgAnswer, ReadsEachFieldAsTheServerSentIt) {
    const PgResult rows = answer(kPaymentAsSent, {payment(), payment(be4(-730119), float8(-0.5)),
                                                  payment(be4(2921939), float8(std::numeric_limits<double>::infinity())),
                                                  {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
    std::string reason;
    ASSERT_TRUE(check_answer(rows.get(), kPayment, reason)) << reason;
    std::string date;
    const std::vector<std::string> dates{"2024-07-15", "0001-01-01", "9999-12-31", ""};
    for (int row = 0; row < 4; ++row) {
        date_at(rows.get(), row, 2, date);
        EXPECT_EQ(date, dates[row]) << "row " << row;
    }
    EXPECT_EQ(text_at(rows.get(), 0, 0), "EMP0042");
    EXPECT_EQ(real_at(rows.get(), 0, 3), 300000);
    EXPECT_EQ(real_at(rows.get(), 1, 3), -0.5);
    EXPECT_EQ(bigint_at(rows.get(), 0, 5), 7);
    // NULL reads as the embedded database reads it.
    EXPECT_EQ(text_at(rows.get(), 3, 0), "");
    EXPECT_EQ(real_at(rows.get(), 3, 3), 0);
    EXPECT_EQ(bigint_at(rows.get(), 3, 5), 0);
}

struct Refusal {
    const char* name;
    std::vector<Column> columns;
    std::vector<std::vector<Field>> rows;
    std::string reason;
};

class PgAnswerRefused : public testing::TestWithParam<Refusal> {};

TEST_P(PgAnswerRefused, WithItsReason) {
    const Refusal& c = GetParam();
    const PgResult rows = answer(c.columns, c.rows);
    std::string reason;
    EXPECT_FALSE(check_answer(rows.get(), kPayment, reason));
    EXPECT_EQ(reason, c.reason);
}

const std::vector<Column> kWithoutSeq(kPaymentAsSent.begin(), kPaymentAsSent.end() - 1);

INSTANTIATE_TEST_SUITE_P(
    Payments, PgAnswerRefused,
    testing::Values(
        Refusal{"AColumnFewer", kWithoutSeq, {}, "the server answered 5 columns where 6 were asked for"},
        Refusal{"DateAsAnInteger",
                {{kText}, {kText}, {kInt4}, {kFloat8}, {kText}, {kInt8}},
                {},
                "column 3 came as type 23, not a date"},
        Refusal{"AmountInTextForm",
                {{kText}, {kText}, {kDate}, {kFloat8, 0}, {kText}, {kInt8}},
                {},
                "column 4 came in text form, where binary was asked for"},
        Refusal{"DateOfThreeBytes", kPaymentAsSent, {payment(), payment(std::string(3, '\0'))},
                "row 2, column 3: a date of 3 bytes, where one has 4"},
        Refusal{"AmountOfFourBytes", kPaymentAsSent, {payment(be4(8962), be4(300000))},
                "row 1, column 4: a double precision of 4 bytes, where one has 8"},
        Refusal{"SeqOfSevenBytes", kPaymentAsSent, {{"A", "B", be4(0), float8(1), "", int8(1).substr(1)}},
                "row 1, column 6: a bigint of 7 bytes, where one has 8"},
        // The server's infinite dates, which once read as 1999-12-31 and
        // 2000-01-01, and the days just outside the records' years.
        Refusal{"DateInfinity", kPaymentAsSent, {payment(be4(std::numeric_limits<std::int32_t>::max()))},
                "row 1, column 3: a date outside the years 1 to 9999"},
        Refusal{"DateMinusInfinity", kPaymentAsSent, {payment(be4(std::numeric_limits<std::int32_t>::min()))},
                "row 1, column 3: a date outside the years 1 to 9999"},
        Refusal{"DateInTheYear10000", kPaymentAsSent, {payment(be4(2921940))},
                "row 1, column 3: a date outside the years 1 to 9999"},
        Refusal{"DateBeforeTheYear1", kPaymentAsSent, {payment(be4(-730120))},
                "row 1, column 3: a date outside the years 1 to 9999"},
        Refusal{"AmountNaN", kPaymentAsSent, {payment(be4(8962), float8(std::numeric_limits<double>::quiet_NaN()))},
                "row 1, column 4: a double precision that is NaN, which no kuvra table holds"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(PgAnswer, ReadsABoolOfOneByteZeroOrOne) {
    const std::vector<PgType> flags{PgType::Bool};
    std::string reason;
    const PgResult good = answer({{kBool}}, {{std::string(1, '\1')}, {std::string(1, '\0')}, {std::nullopt}});
    ASSERT_TRUE(check_answer(good.get(), flags, reason)) << reason;
    EXPECT_TRUE(bool_at(good.get(), 0, 0));
    EXPECT_FALSE(bool_at(good.get(), 1, 0));
    EXPECT_FALSE(bool_at(good.get(), 2, 0));
    // A text-form 't' is neither.
    EXPECT_FALSE(check_answer(answer({{kBool}}, {{"t"}}).get(), flags, reason));
    EXPECT_EQ(reason, "row 1, column 1: a bool neither true nor false");
    EXPECT_FALSE(check_answer(answer({{kBool}}, {{""}}).get(), flags, reason));
    EXPECT_EQ(reason, "row 1, column 1: a bool of 0 bytes, where one has 1");
}

// Several statements read as one: each row's first column names its part.
TEST(PgAnswer, SplitsRowsByTheirPartAndRefusesAPartNotAskedFor) {
    const std::vector<Column> columns{{kInt4}, {kText}, {kText}};
    const PgResult all = answer(columns, {{be4(0), "STD", "K"}, {be4(1), "K", "MSP:Debug"}, {be4(2), "EMP", std::nullopt}});
    std::string reason;
    ASSERT_TRUE(check_parts(all.get(), 3, reason)) << reason;
    const PgResult second = rows_of_parts(all.get(), 1, 2, {2, 1});
    ASSERT_TRUE(second);
    ASSERT_EQ(PQntuples(second.get()), 2);
    ASSERT_EQ(PQnfields(second.get()), 2);
    EXPECT_EQ(text_at(second.get(), 0, 0), "MSP:Debug");
    EXPECT_EQ(text_at(second.get(), 0, 1), "K");
    EXPECT_TRUE(PQgetisnull(second.get(), 1, 0));
    EXPECT_EQ(text_at(second.get(), 1, 1), "EMP");
    EXPECT_FALSE(rows_of_parts(all.get(), 0, 0, {3})) << "no fourth column";

    for (const Field& part : {Field(be4(3)), Field(be4(-1)), Field(std::nullopt)}) {
        EXPECT_FALSE(check_parts(answer(columns, {{be4(0), "", ""}, {part, "", ""}}).get(), 3, reason));
        EXPECT_EQ(reason, "row 2, column 1: the part of no statement that was asked for");
    }
}

}  // namespace
}  // namespace kuvra::datamodule
