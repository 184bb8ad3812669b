// kuvra.hpp over the real library: each typed setter writes exactly its
// field's bytes, little-endian at the header's offset, and its getter reads
// them back; the binding, the view and the forced trace hold and release
// what kuvra_open(), kuvra_begin() and kuvra_force_trace() take; a loan
// filled through it computes as through the C API.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture_database.h"
#include "kuvra.hpp"
#include "temp_folder.h"

namespace kuvra_test {
namespace {

using namespace std::chrono;

constexpr unsigned char kUntouched = 0xA5;

struct FieldCase {
    const char* name;
    std::function<void(kuvra::loan&)> set;
    std::size_t offset;
    std::vector<unsigned char> bytes;         // what the field must hold afterwards
    std::function<bool(const kuvra::loan&)> reads_back;
};

std::vector<unsigned char> text_bytes(const std::string& text, std::size_t size) {
    std::vector<unsigned char> bytes(size, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

class LoanField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(LoanField, WritesOnlyItsBytesAndReadsThemBack) {
    const FieldCase& field = GetParam();
    std::array<unsigned char, KUVRA_MSP_SIZE> record;
    record.fill(kUntouched);
    kuvra::loan loan(record.data());
    field.set(loan);

    for (std::size_t i = 0; i < record.size(); ++i) {
        const bool inside = i >= field.offset && i < field.offset + field.bytes.size();
        const unsigned char expected = inside ? field.bytes[i - field.offset] : kUntouched;
        EXPECT_EQ(record[i], expected) << "byte " << i;
    }
    EXPECT_TRUE(field.reads_back(loan));
}

const std::string kLongKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 26 bytes for a field of 21

INSTANTIATE_TEST_SUITE_P(
    Fields, LoanField,
    ::testing::Values(
        FieldCase{"KeyA", [](kuvra::loan& l) { l.set_key_a("L-0001"); }, KUVRA_MSP_KEY_A,
                  text_bytes("L-0001", KUVRA_MSP_KEY_A_SIZE), [](const kuvra::loan& l) { return l.key_a() == "L-0001"; }},
        FieldCase{"KeyACutToItsSize", [](kuvra::loan& l) { l.set_key_a(kLongKey); }, KUVRA_MSP_KEY_A,
                  text_bytes("ABCDEFGHIJKLMNOPQRST", KUVRA_MSP_KEY_A_SIZE),
                  [](const kuvra::loan& l) { return l.key_a() == "ABCDEFGHIJKLMNOPQRST"; }},
        FieldCase{"KeyB", [](kuvra::loan& l) { l.set_key_b("A"); }, KUVRA_MSP_KEY_B,
                  text_bytes("A", KUVRA_MSP_KEY_B_SIZE), [](const kuvra::loan& l) { return l.key_b() == "A"; }},
        FieldCase{"ConceptCode", [](kuvra::loan& l) { l.set_concept_code("STD"); }, KUVRA_MSP_CMP_CODE,
                  {'S', 'T', 'D', 0, 0}, [](const kuvra::loan& l) { return l.concept_code() == "STD"; }},
        FieldCase{"EmptyCalendar", [](kuvra::loan& l) { l.set_calendar(""); }, KUVRA_MSP_CALENDAR,
                  text_bytes("", KUVRA_MSP_CALENDAR_SIZE), [](const kuvra::loan& l) { return l.calendar().empty(); }},
        FieldCase{"Date", [](kuvra::loan& l) { l.set_date(2024y / January / 15d); }, KUVRA_MSP_DATE,
                  {0x0F, 0x01, 0xE8, 0x07}, [](const kuvra::loan& l) { return l.date() == 2024y / January / 15d; }},
        FieldCase{"Amount", [](kuvra::loan& l) { l.set_amount(1200000.0); }, KUVRA_MSP_Valor,
                  {0x00, 0x00, 0x00, 0x00, 0x80, 0x4F, 0x32, 0x41},
                  [](const kuvra::loan& l) { return l.amount() == 1200000.0; }},
        FieldCase{"Term", [](kuvra::loan& l) { l.set_term(360); }, KUVRA_MSP_PLAZO, {0x68, 0x01, 0x00, 0x00},
                  [](const kuvra::loan& l) { return l.term() == 360; }},
        FieldCase{"Period", [](kuvra::loan& l) { l.set_period(30); }, KUVRA_MSP_AMORTIZACION, {0x1E, 0x00, 0x00, 0x00},
                  [](const kuvra::loan& l) { return l.period() == 30; }},
        // The rate starts at an odd offset.
        FieldCase{"RateAtAnOddOffset", [](kuvra::loan& l) { l.set_rate(24.0); }, KUVRA_MSP_I,
                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x38, 0x40},
                  [](const kuvra::loan& l) { return l.rate() == 24.0; }},
        FieldCase{"InterestPeriod", [](kuvra::loan& l) { l.set_interest_period(180); }, KUVRA_MSP_Per_I,
                  {0xB4, 0x00, 0x00, 0x00}, [](const kuvra::loan& l) { return l.interest_period() == 180; }},
        FieldCase{"NegativeGrace", [](kuvra::loan& l) { l.set_grace(-1); }, KUVRA_MSP_PER_GR_K,
                  {0xFF, 0xFF, 0xFF, 0xFF}, [](const kuvra::loan& l) { return l.grace() == -1; }},
        FieldCase{"Installment", [](kuvra::loan& l) { l.set_installment(88282.0); }, KUVRA_MSP_Cuota,
                  {0x00, 0x00, 0x00, 0x00, 0xA0, 0x8D, 0xF5, 0x40},
                  [](const kuvra::loan& l) { return l.installment() == 88282.0; }},
        FieldCase{"Calendar", [](kuvra::loan& l) { l.set_calendar("J"); }, KUVRA_MSP_CALENDAR,
                  text_bytes("J", KUVRA_MSP_CALENDAR_SIZE), [](const kuvra::loan& l) { return l.calendar() == "J"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// What a host may have stored is read as it is: a text without its zero
// byte stops at the field's end, a date that does not exist stays as stored.
TEST(LoanRead, TextWithoutTerminatorEndsAtTheFieldAndDatesNeedNotExist) {
    std::array<unsigned char, KUVRA_MSP_SIZE> record;
    record.fill('x');
    record[KUVRA_MSP_DATE] = 31;
    record[KUVRA_MSP_DATE + 1] = 2;
    record[KUVRA_MSP_DATE + 2] = 0xE8;
    record[KUVRA_MSP_DATE + 3] = 0x07;
    const kuvra::loan loan(record.data());
    EXPECT_EQ(loan.key_a(), std::string(KUVRA_MSP_KEY_A_SIZE, 'x'));
    EXPECT_EQ(loan.calendar(), std::string(KUVRA_MSP_CALENDAR_SIZE, 'x'));
    EXPECT_FALSE(loan.date().ok());
    EXPECT_EQ(loan.date().year(), 2024y);
    EXPECT_EQ(loan.date().month(), February);
    EXPECT_EQ(loan.date().day(), 31d);
}

// A real database with the typical request: concept "PR01" with every
// setting at its default, and the loan's payment of 300000 on 15 July 2024.
class Bound : public ::testing::Test {
protected:
    void SetUp() override {
        database_.add_standard_concept();
        database_.add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000, "scheduled");
        database_.close();
    }
    // kuvra_begin() succeeds only on a bound thread that is in no view.
    static bool can_begin_view() {
        const bool began = kuvra_begin() == 0;
        if (began) kuvra_end();
        return began;
    }
    void fill_typical_loan() {
        kuvra::loan()
            .clear()
            .set_key_a("CLIENT-7")
            .set_key_b("LOAN-01")
            .set_concept_code(kConceptCode)
            .set_date(2024y / January / 15d)
            .set_amount(1200000)
            .set_term(360)
            .set_period(30)
            .set_rate(24)
            .set_interest_period(30)
            .set_grace(0);
    }

    TemporaryFolder folder_;
    FixtureDatabase database_{folder_ / "loans.db"};
    const std::string trace_ = (folder_ / "trace.txt").string();
};

TEST_F(Bound, LoanFilledThroughTheHeaderComputesTheTypicalInstallment) {
    const kuvra::binding binding(database_.file().string(), trace_);
    fill_typical_loan();
    kuvra::calculate();
    EXPECT_EQ(kuvra::loan().installment(), 88282.0);
    {
        const kuvra::view view;
        fill_typical_loan();
        kuvra::calculate();
        EXPECT_EQ(kuvra::loan().installment(), 88282.0);
    }
}

TEST_F(Bound, BindingIsReleasedAtTheEndOfItsScope) {
    {
        const kuvra::binding binding(database_.file().string(), trace_);
        EXPECT_TRUE(can_begin_view());
    }
    EXPECT_FALSE(can_begin_view());
}

TEST_F(Bound, FailedBindingThrowsTheLibrarysReason) {
    const std::string missing = (folder_ / "missing.db").string();
    try {
        const kuvra::binding binding(missing, trace_);
        FAIL() << "bound to a database that does not exist";
    } catch (const kuvra::error& failure) {
        EXPECT_STREQ(failure.what(), kuvra_error());
        EXPECT_EQ(failure.kind(), KUVRA_ERROR_UNREACHABLE);
        EXPECT_NE(std::string(failure.what()).find(missing), std::string::npos) << failure.what();
    }
    EXPECT_FALSE(can_begin_view());
}

TEST_F(Bound, ViewIsHeldForItsScope) {
    const kuvra::binding binding(database_.file().string(), trace_);
    {
        const kuvra::view view;
        EXPECT_FALSE(can_begin_view());  // one view at a time
    }
    EXPECT_TRUE(can_begin_view());
}

// Every setting is at its default, so the trace is off unless forced.
TEST_F(Bound, ForcedTraceIsHeldForItsScope) {
    const kuvra::binding binding(database_.file().string(), trace_);
    const auto trace_is_empty = [this] {
        fill_typical_loan();
        kuvra::calculate();
        return std::filesystem::file_size(trace_) == 0;
    };
    EXPECT_TRUE(trace_is_empty());
    {
        const kuvra::forced_trace forced;
        EXPECT_FALSE(trace_is_empty());
        EXPECT_EQ(kuvra::loan().installment(), 88282.0);
    }
    EXPECT_TRUE(trace_is_empty());
}

// The objects that need a bound thread throw the library's reason without one.
struct UnboundCase {
    const char* name;
    std::function<void()> make;
};

class OnAnUnboundThread : public ::testing::TestWithParam<UnboundCase> {};

TEST_P(OnAnUnboundThread, ThrowsTheLibrarysReason) {
    kuvra_close();
    try {
        GetParam().make();
        FAIL() << "made on an unbound thread";
    } catch (const kuvra::error& failure) {
        EXPECT_STREQ(failure.what(), kuvra_error());
        EXPECT_STRNE(failure.what(), "");
        EXPECT_EQ(failure.kind(), KUVRA_ERROR_STATE);
    }
}

INSTANTIATE_TEST_SUITE_P(Objects, OnAnUnboundThread,
                         ::testing::Values(UnboundCase{"View", [] { const kuvra::view view; }},
                                           UnboundCase{"ForcedTrace", [] { const kuvra::forced_trace forced; }}),
                         [](const ::testing::TestParamInfo<UnboundCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra_test
