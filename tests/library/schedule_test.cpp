// The amortization schedule of a thread's last call, read through
// kuvra_last_schedule(): rows worked out by hand for typical loans, the
// identities every schedule keeps over many generated loans, the plain
// annuity against a spreadsheet's IPMT and PPMT, the cases that give no
// schedule, and how long a schedule lives.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

// Each test stores its rows, binds the thread, and then has schedule_of() compute a loan and hand
// back the schedule that call left in the library. The tables compare that schedule with fixed
// rows or with the reason for having none. The generated loans have no fixed answers, so they are
// held to relations between neighbouring rows and to the loan's amount. The database rows go in
// before bind(). Every schedule read is the library's own and is replaced by the thread's next
// call, so what must outlast a call is copied first.
constexpr int kGrace = KUVRA_ROW_GRACE;
constexpr int kInstallment = KUVRA_ROW_INSTALLMENT;
constexpr int kPayment = KUVRA_ROW_PAYMENT;

// The row number is not listed because it follows from the position. Amounts are compared exactly,
// so they must be the whole units the schedule is rounded to, not near values.
struct ExpectedRow {
    const char* date;
    int kind;
    double opening, interest, principal, paid, closing;
};

// Holds neither keys nor mark: the tests store it under the case's own loan keys with a mark that
// is not blank, so the scan meets it and counts it when its amount is above 0.
struct PaymentRow {
    std::string date;
    double amount;
};

struct ScheduleCase {
    std::string name;
    Loan loan;
    std::vector<SettingRow> settings;
    std::vector<PaymentRow> payments;
    std::vector<ExpectedRow> rows;
    std::string note_says;  // a part of the note on the last row
};

std::string date_of(const kuvra_schedule_row& row) {
    char text[32];
    // The remainders keep the text at ten characters whatever the fields hold, and change nothing
    // in a real date. Year 10012 would print as 0012, so this text alone does not show a year past
    // 9999.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", row.year % 10000, row.month % 100, row.day % 100);
    // Returned as a std::string, so comparing it with ExpectedRow's const char* compares the
    // characters and not two addresses.
    return text;
}

class ScheduleTest : public LibraryTest {
protected:
    // Computes the loan and returns the thread's schedule of that call.
    const kuvra_schedule& schedule_of(const Loan& loan) {
        compute(loan);
        const kuvra_schedule* schedule = api().last_schedule();
        EXPECT_NE(schedule, nullptr);
        // This is a reference to the library's schedule and not a copy. Calling schedule_of()
        // again on the same thread changes what an earlier reference shows.
        return *schedule;
    }
};

class ScheduleTable : public ScheduleTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTable, GivesTheRowsWorkedOutByHand) {
    const ScheduleCase& c = GetParam();
    database().add_standard_concept();
    add_settings(c.settings);
    for (const PaymentRow& payment : c.payments) {
        // Stored under the loan's own keys, so a case that changes them still has its payments
        // found.
        database().add_payment(c.loan.key_a, c.loan.key_b, payment.date, payment.amount, "scheduled");
    }
    bind();
    const kuvra_schedule& schedule = schedule_of(c.loan);
    // Checked before any row is read, because a schedule that is not available has a null rows
    // pointer. The note goes into the failure message, since it says why there is none.
    ASSERT_EQ(schedule.available, 1) << schedule.note;
    // Stops the test on a different count, so that the loop below, which runs over the expected
    // rows, cannot index past the end of the schedule.
    ASSERT_EQ(schedule.row_count, c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const kuvra_schedule_row& row = schedule.rows[i];
        const ExpectedRow& expected = c.rows[i];
        SCOPED_TRACE("row " + std::to_string(i + 1));
        // Rows are numbered from 1 across all kinds: a grace or payment row takes a number like an
        // installment does.
        EXPECT_EQ(row.number, static_cast<int>(i + 1));
        EXPECT_EQ(date_of(row), expected.date);
        EXPECT_EQ(row.kind, expected.kind);
        EXPECT_EQ(row.opening, expected.opening);
        EXPECT_EQ(row.interest, expected.interest);
        EXPECT_EQ(row.principal, expected.principal);
        EXPECT_EQ(row.paid, expected.paid);
        EXPECT_EQ(row.closing, expected.closing);
    }
    // Only a part of the note is matched, so a case names the words that matter to it and leaves
    // the figures around them open.
    EXPECT_NE(std::string(schedule.note).find(c.note_says), std::string::npos) << schedule.note;
}

// Belongs under the installment concept; the rate setting below belongs under the interest
// concept. Under the equal split the typical loan pays 1200000 / 12 = 100000 a row and its
// interest column is 0.
const SettingRow kEqualSplit{kInstallmentConcept, "MSP:CuotaFija", "S"};
// Makes the loan's rate an effective yearly one, so the rate of a period comes from a root and not
// from a division: 12 % gives 1.12^(1/2) - 1 for half a year, where dividing would give 0.06.
const SettingRow kEffectiveRate{kInterestConcept, "MSP:TipInt", "A"};

// Each row by hand: interest = opening x ((1 + w)^(days / period) - 1),
// rounded to a whole unit; principal = paid - interest; the last row pays
// what is left. At 0.02 a period: 1200000 x 0.02 = 24000, 1110528 x 0.02 =
// 22210.56 -> 22211, and so on.
INSTANTIATE_TEST_SUITE_P(
    Loans, ScheduleTable,
    ::testing::Values(
        ScheduleCase{"TypicalLoan", Loan{}, {}, {},
                     {
                         {"2024-02-15", kInstallment, 1200000, 24000, 89472, 113472, 1110528},
                         {"2024-03-15", kInstallment, 1110528, 22211, 91261, 113472, 1019267},
                         {"2024-04-15", kInstallment, 1019267, 20385, 93087, 113472, 926180},
                         {"2024-05-15", kInstallment, 926180, 18524, 94948, 113472, 831232},
                         {"2024-06-15", kInstallment, 831232, 16625, 96847, 113472, 734385},
                         {"2024-07-15", kInstallment, 734385, 14688, 98784, 113472, 635601},
                         {"2024-08-15", kInstallment, 635601, 12712, 100760, 113472, 534841},
                         {"2024-09-15", kInstallment, 534841, 10697, 102775, 113472, 432066},
                         {"2024-10-15", kInstallment, 432066, 8641, 104831, 113472, 327235},
                         {"2024-11-15", kInstallment, 327235, 6545, 106927, 113472, 220308},
                         {"2024-12-15", kInstallment, 220308, 4406, 109066, 113472, 111242},
                         {"2025-01-15", kInstallment, 111242, 2225, 111242, 113467, 0},
                     },
                     "rounding alone"},
        // The payment of 300000 on 2024-07-15 comes before that day's
        // installment, which then has no interest left to accrue.
        ScheduleCase{"TypicalLoanWithItsPayment", Loan{}, {}, {{"2024-07-15", 300000}},
                     {
                         {"2024-02-15", kInstallment, 1200000, 24000, 64282, 88282, 1135718},
                         {"2024-03-15", kInstallment, 1135718, 22714, 65568, 88282, 1070150},
                         {"2024-04-15", kInstallment, 1070150, 21403, 66879, 88282, 1003271},
                         {"2024-05-15", kInstallment, 1003271, 20065, 68217, 88282, 935054},
                         {"2024-06-15", kInstallment, 935054, 18701, 69581, 88282, 865473},
                         {"2024-07-15", kPayment, 865473, 17309, 282691, 300000, 582782},
                         {"2024-07-15", kInstallment, 582782, 0, 88282, 88282, 494500},
                         {"2024-08-15", kInstallment, 494500, 9890, 78392, 88282, 416108},
                         {"2024-09-15", kInstallment, 416108, 8322, 79960, 88282, 336148},
                         {"2024-10-15", kInstallment, 336148, 6723, 81559, 88282, 254589},
                         {"2024-11-15", kInstallment, 254589, 5092, 83190, 88282, 171399},
                         {"2024-12-15", kInstallment, 171399, 3428, 84854, 88282, 86545},
                         {"2025-01-15", kInstallment, 86545, 1731, 86545, 88276, 0},
                     },
                     "rounding alone"},
        // 60 days of grace: 1200000 x (1.02^2 - 1) = 48480 at its end, then
        // the typical loan's rows two months later.
        ScheduleCase{"GracePeriod", Loan().with_term_days(420).with_grace_days(60), {}, {},
                     {
                         {"2024-03-15", kGrace, 1200000, 48480, 0, 48480, 1200000},
                         {"2024-04-15", kInstallment, 1200000, 24000, 89472, 113472, 1110528},
                         {"2024-05-15", kInstallment, 1110528, 22211, 91261, 113472, 1019267},
                         {"2024-06-15", kInstallment, 1019267, 20385, 93087, 113472, 926180},
                         {"2024-07-15", kInstallment, 926180, 18524, 94948, 113472, 831232},
                         {"2024-08-15", kInstallment, 831232, 16625, 96847, 113472, 734385},
                         {"2024-09-15", kInstallment, 734385, 14688, 98784, 113472, 635601},
                         {"2024-10-15", kInstallment, 635601, 12712, 100760, 113472, 534841},
                         {"2024-11-15", kInstallment, 534841, 10697, 102775, 113472, 432066},
                         {"2024-12-15", kInstallment, 432066, 8641, 104831, 113472, 327235},
                         {"2025-01-15", kInstallment, 327235, 6545, 106927, 113472, 220308},
                         {"2025-02-15", kInstallment, 220308, 4406, 109066, 113472, 111242},
                         {"2025-03-15", kInstallment, 111242, 2225, 111242, 113467, 0},
                     },
                     "rounding alone"},
        // 1.12^(1/2) - 1 = 0.05830052 a half-year period, 6 periods.
        ScheduleCase{"EffectiveAnnualRate",
                     Loan().with_term_days(1080).with_installment_days(180).with_rate_percent(12.0),
                     {kEffectiveRate}, {},
                     {
                         {"2024-07-15", kInstallment, 1200000, 69961, 172773, 242734, 1027227},
                         {"2025-01-15", kInstallment, 1027227, 59888, 182846, 242734, 844381},
                         {"2025-07-15", kInstallment, 844381, 49228, 193506, 242734, 650875},
                         {"2026-01-15", kInstallment, 650875, 37946, 204788, 242734, 446087},
                         {"2026-07-15", kInstallment, 446087, 26007, 216727, 242734, 229360},
                         {"2027-01-15", kInstallment, 229360, 13372, 229360, 242732, 0},
                     },
                     "rounding alone"},
        ScheduleCase{"EqualSplit", Loan{}, {kEqualSplit}, {},
                     {
                         {"2024-02-15", kInstallment, 1200000, 0, 100000, 100000, 1100000},
                         {"2024-03-15", kInstallment, 1100000, 0, 100000, 100000, 1000000},
                         {"2024-04-15", kInstallment, 1000000, 0, 100000, 100000, 900000},
                         {"2024-05-15", kInstallment, 900000, 0, 100000, 100000, 800000},
                         {"2024-06-15", kInstallment, 800000, 0, 100000, 100000, 700000},
                         {"2024-07-15", kInstallment, 700000, 0, 100000, 100000, 600000},
                         {"2024-08-15", kInstallment, 600000, 0, 100000, 100000, 500000},
                         {"2024-09-15", kInstallment, 500000, 0, 100000, 100000, 400000},
                         {"2024-10-15", kInstallment, 400000, 0, 100000, 100000, 300000},
                         {"2024-11-15", kInstallment, 300000, 0, 100000, 100000, 200000},
                         {"2024-12-15", kInstallment, 200000, 0, 100000, 100000, 100000},
                         {"2025-01-15", kInstallment, 100000, 0, 100000, 100000, 0},
                     },
                     "the same as the regular installment"},
        // 365 / 30 installments: 12, then 5 days of a part period,
        // 18463 x (1.02^(5/30) - 1) = 61.04 -> 61.
        ScheduleCase{"FractionalCount", Loan().with_term_days(365), {}, {},
                     {
                         {"2024-02-15", kInstallment, 1200000, 24000, 88095, 112095, 1111905},
                         {"2024-03-15", kInstallment, 1111905, 22238, 89857, 112095, 1022048},
                         {"2024-04-15", kInstallment, 1022048, 20441, 91654, 112095, 930394},
                         {"2024-05-15", kInstallment, 930394, 18608, 93487, 112095, 836907},
                         {"2024-06-15", kInstallment, 836907, 16738, 95357, 112095, 741550},
                         {"2024-07-15", kInstallment, 741550, 14831, 97264, 112095, 644286},
                         {"2024-08-15", kInstallment, 644286, 12886, 99209, 112095, 545077},
                         {"2024-09-15", kInstallment, 545077, 10902, 101193, 112095, 443884},
                         {"2024-10-15", kInstallment, 443884, 8878, 103217, 112095, 340667},
                         {"2024-11-15", kInstallment, 340667, 6813, 105282, 112095, 235385},
                         {"2024-12-15", kInstallment, 235385, 4708, 107387, 112095, 127998},
                         {"2025-01-15", kInstallment, 127998, 2560, 109535, 112095, 18463},
                         {"2025-01-20", kInstallment, 18463, 61, 18463, 18524, 0},
                     },
                     "part period (5 of 30 days)"},
        // Calendar days: every 30 days from 2024-01-15, 24 x 30 / 36500 =
        // 0.01972603 a period.
        ScheduleCase{"ActualCalendar", Loan().with_calendar("J"), {}, {},
                     {
                         {"2024-02-14", kInstallment, 1200000, 23671, 89610, 113281, 1110390},
                         {"2024-03-15", kInstallment, 1110390, 21904, 91377, 113281, 1019013},
                         {"2024-04-14", kInstallment, 1019013, 20101, 93180, 113281, 925833},
                         {"2024-05-14", kInstallment, 925833, 18263, 95018, 113281, 830815},
                         {"2024-06-13", kInstallment, 830815, 16389, 96892, 113281, 733923},
                         {"2024-07-13", kInstallment, 733923, 14477, 98804, 113281, 635119},
                         {"2024-08-12", kInstallment, 635119, 12528, 100753, 113281, 534366},
                         {"2024-09-11", kInstallment, 534366, 10541, 102740, 113281, 431626},
                         {"2024-10-11", kInstallment, 431626, 8514, 104767, 113281, 326859},
                         {"2024-11-10", kInstallment, 326859, 6448, 106833, 113281, 220026},
                         {"2024-12-10", kInstallment, 220026, 4340, 108941, 113281, 111085},
                         {"2025-01-09", kInstallment, 111085, 2191, 111085, 113276, 0},
                     },
                     "rounding alone"},
        // On 30/360 a period on from the 31st is the same day of the next
        // month, at most its last day: the typical loan's rows, at month ends.
        ScheduleCase{"MonthEndLoanDate", Loan().with_date({31, 1, 2024}), {}, {},
                     {
                         {"2024-02-29", kInstallment, 1200000, 24000, 89472, 113472, 1110528},
                         {"2024-03-31", kInstallment, 1110528, 22211, 91261, 113472, 1019267},
                         {"2024-04-30", kInstallment, 1019267, 20385, 93087, 113472, 926180},
                         {"2024-05-31", kInstallment, 926180, 18524, 94948, 113472, 831232},
                         {"2024-06-30", kInstallment, 831232, 16625, 96847, 113472, 734385},
                         {"2024-07-31", kInstallment, 734385, 14688, 98784, 113472, 635601},
                         {"2024-08-31", kInstallment, 635601, 12712, 100760, 113472, 534841},
                         {"2024-09-30", kInstallment, 534841, 10697, 102775, 113472, 432066},
                         {"2024-10-31", kInstallment, 432066, 8641, 104831, 113472, 327235},
                         {"2024-11-30", kInstallment, 327235, 6545, 106927, 113472, 220308},
                         {"2024-12-31", kInstallment, 220308, 4406, 109066, 113472, 111242},
                         {"2025-01-31", kInstallment, 111242, 2225, 111242, 113467, 0},
                     },
                     "rounding alone"},
        // A payment dated after the last installment is the last row, and
        // pays what is left.
        ScheduleCase{"PaymentAfterTheLastInstallment", Loan{}, {}, {{"2025-03-15", 100000}},
                     {
                         {"2024-02-15", kInstallment, 1200000, 24000, 82305, 106305, 1117695},
                         {"2024-03-15", kInstallment, 1117695, 22354, 83951, 106305, 1033744},
                         {"2024-04-15", kInstallment, 1033744, 20675, 85630, 106305, 948114},
                         {"2024-05-15", kInstallment, 948114, 18962, 87343, 106305, 860771},
                         {"2024-06-15", kInstallment, 860771, 17215, 89090, 106305, 771681},
                         {"2024-07-15", kInstallment, 771681, 15434, 90871, 106305, 680810},
                         {"2024-08-15", kInstallment, 680810, 13616, 92689, 106305, 588121},
                         {"2024-09-15", kInstallment, 588121, 11762, 94543, 106305, 493578},
                         {"2024-10-15", kInstallment, 493578, 9872, 96433, 106305, 397145},
                         {"2024-11-15", kInstallment, 397145, 7943, 98362, 106305, 298783},
                         {"2024-12-15", kInstallment, 298783, 5976, 100329, 106305, 198454},
                         {"2025-01-15", kInstallment, 198454, 3969, 102336, 106305, 96118},
                         {"2025-03-15", kPayment, 96118, 3883, 96118, 100001, 0},
                     },
                     "falls after the last installment"}),
    [](const auto& info) { return info.param.name; });

// A spreadsheet's IPMT(0.02, k, 12, -1200000) and PPMT(0.02, k, 12,
// -1200000), to the cent. The schedule pays the whole installment 113472
// (PMT 113471.52 rounded) and rounds each interest, so it may stray from
// them by a unit in the interest and two in the principal; the last row
// by no more than the rounding bound.
TEST_F(ScheduleTest, PlainAnnuityFollowsSpreadsheetInterestAndPrincipal) {
    // Both columns are positive because the spreadsheet is given the loan as a negative present
    // value.
    struct SpreadsheetRow {
        int period;
        double ipmt, ppmt;
    };
    // Each pair adds up to the unrounded installment, 113471.52, within a cent: 22210.57 +
    // 91260.95 in period 2, for example.
    const std::vector<SpreadsheetRow> spreadsheet = {
        {1, 24000.00, 89471.52}, {2, 22210.57, 91260.95},  {3, 20385.35, 93086.17},  {4, 18523.63, 94947.89},
        {5, 16624.67, 96846.85}, {6, 14687.73, 98783.78},  {7, 12712.06, 100759.46}, {8, 10696.87, 102774.65},
        {9, 8641.37, 104830.14}, {10, 6544.77, 106926.74}, {11, 4406.24, 109065.28}, {12, 2224.93, 111246.58},
    };
    database().add_standard_concept();
    bind();
    const kuvra_schedule& schedule = schedule_of(Loan{});
    // Twelve rows are needed before the loop may use a period as an index.
    ASSERT_EQ(schedule.row_count, spreadsheet.size());
    for (const SpreadsheetRow& expected : spreadsheet) {
        // Periods count from 1 and rows from 0. The typical loan has no grace or payment rows, so
        // period k is row k - 1.
        const kuvra_schedule_row& row = schedule.rows[expected.period - 1];
        SCOPED_TRACE("period " + std::to_string(expected.period));
        // Period 2 shows the size of the gap: the schedule has 22211 where the spreadsheet has
        // 22210.57.
        EXPECT_NEAR(row.interest, expected.ipmt, 1.0);
        // The last row repays whatever is left, so it gathers the rounding of all the rows before
        // it. Its principal is 111242 against 111246.58, which is 4.58 away and would fail a
        // tolerance of 2; period 11, with 109066 against 109065.28, still fits.
        const double principal_tolerance = expected.period < 12 ? 2.0 : schedule.rounding_bound;
        EXPECT_NEAR(row.principal, expected.ppmt, principal_tolerance);
    }
}

// Loans drawn from a fixed seed: amounts, rates, periods, terms with and
// without a fraction, grace, calendars, both installment kinds and 0 to 3
// scheduled payments.
TEST_F(ScheduleTest, IdentitiesHoldOverGeneratedLoans) {
    database().add_standard_concept();
    // Each variant has a concept code of its own, so its setting touches only the loans drawn with
    // that code. Put under the standard concept, a setting would change all four kinds at once.
    database().add_concept("EQ01", "EQK", "EQI");
    database().add_setting("EQK", "MSP:CuotaFija", "S");
    database().add_concept("FV01", "FVK", "FVI");
    database().add_setting("FVK", "MSP:VlrFutNor", "S");
    database().add_concept("EF01", "EFK", "EFI");
    database().add_setting("EFI", "MSP:TipInt", "A");
    // The draw that picks from this list uses the bounds 0 and 3, and the one for the periods
    // below 0 and 7. A longer list needs its bound raised to match, and a shorter one would be
    // read past its end.
    const std::vector<std::string> concepts = {kConceptCode, "EQ01", "FV01", "EF01"};
    const std::vector<int> periods = {7, 14, 15, 30, 60, 90, 180, 365};

    // The fixed seed gives the same loans on every run of one build. The generator's numbers are
    // set by the C++ standard but the distribution's mapping is not, so another standard library
    // may draw other loans; the checks must hold for whatever is drawn. A draw added or removed in
    // the loop also shifts every loan after it.
    std::mt19937 random(20240115);
    // Both ends are included: draw(0, 3) == 0 is true for about one loan in four.
    auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    struct Generated {
        Loan loan;
        // True for loans whose rows are all whole installment periods at one rate, the only ones
        // the closed formulas at the end of the test apply to.
        bool plain_annuity;
    };
    std::vector<Generated> loans;
    for (int i = 0; i < 1500; ++i) {
        const int period = periods[static_cast<std::size_t>(draw(0, 7))];
        const int count = draw(1, 60);
        const bool fraction = draw(0, 3) == 0;
        // The grace is a whole number of installment periods, 1 to 3 of them: with a period of 30
        // days it is 30, 60 or 90.
        const int grace = draw(0, 3) == 0 ? period * draw(1, 3) : 0;
        const std::string concept_code = concepts[static_cast<std::size_t>(draw(0, 3))];
        // The index in the key keeps one loan's payments from being met by another. Days stop at
        // 28 so that the date exists in each month. The interest and installment periods are
        // equal, so a period's rate belongs to one installment. The term is built from its parts:
        // 60 days of grace, 12 periods of 30 and a fraction of 5 make 425. The shortest period is
        // 7, so the fraction's range of 1 to period - 1 is never empty, and the term is always
        // longer than the grace.
        Loan loan = Loan()
                        .with_key_a("GEN-" + std::to_string(i))
                        .with_concept_code(concept_code)
                        .with_date({static_cast<std::uint8_t>(draw(1, 28)), static_cast<std::uint8_t>(draw(1, 12)),
                                    static_cast<std::uint16_t>(draw(2000, 2030))})
                        .with_amount(draw(1, 5000) * 1000.0 + draw(0, 999))
                        .with_rate_percent(draw(0, 6000) / 100.0)
                        .with_installment_days(period)
                        .with_interest_period_days(period)
                        .with_grace_days(grace)
                        .with_term_days(grace + count * period + (fraction ? draw(1, period - 1) : 0))
                        .with_calendar(draw(0, 1) ? "J" : "");
        // About three loans in four have no payments.
        const int payments = draw(0, 3) == 0 ? draw(1, 3) : 0;
        for (int p = 0; p < payments; ++p) {
            char date[16];
            // The year is the loan's or one of the two after it, with a month and day drawn
            // freely, so a payment can fall before the loan's date, between installments or after
            // the last one. The identities must hold in all these cases.
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", loan.date.year + draw(0, 2), draw(1, 12), draw(1, 28));
            database().add_payment(loan.key_a, loan.key_b, date, draw(1, 100) * 1000.0, "scheduled");
        }
        // The equal split is left out because its interest is not the balance times the rate, and
        // the MSP:VlrFutNor loans are left out as well. Both still go through the identities that
        // hold for every kind.
        const bool annuity = concept_code == kConceptCode || concept_code == "EF01";
        // Payments, grace and a part period each break the one-row-per-whole-period shape, so any
        // of them rules a loan out of the formula checks.
        loans.push_back({loan, annuity && payments == 0 && grace == 0 && !fraction});
    }
    bind();
    int checked = 0;
    for (const Generated& generated : loans) {
        // Each round reads the schedule before the next call replaces it and keeps no reference to
        // it.
        const kuvra_schedule& schedule = schedule_of(generated.loan);
        SCOPED_TRACE(generated.loan.key_a + ": " + schedule.note);
        // A loan whose payments exceed it has a negative installment.
        if (!schedule.available) {
            // The installment is read back from the loan record and not from the schedule, so a
            // missing schedule is excused only when the calculation itself gave nothing above 0.
            EXPECT_LE(get_real(loan_record(), KUVRA_MSP_Cuota), 0.0);
            continue;
        }
        ++checked;
        // Without this, reading the first and last rows after the loop could go past an empty
        // array.
        ASSERT_GT(schedule.row_count, 0u);
        double principal = 0;
        for (std::size_t i = 0; i < schedule.row_count; ++i) {
            const kuvra_schedule_row& row = schedule.rows[i];
            // Exact equality works here because the drawn amounts and payments are whole units and
            // the interest is rounded to whole units too; doubles add and subtract whole numbers
            // of this size without error.
            ASSERT_EQ(row.paid, row.interest + row.principal) << "row " << row.number;
            ASSERT_EQ(row.closing, row.opening - row.principal) << "row " << row.number;
            ASSERT_EQ(row.interest, std::round(row.interest)) << "row " << row.number;
            if (i > 0) {
                // The first row has no row before it; its opening balance is held to the loan's
                // amount after the loop.
                ASSERT_EQ(row.opening, schedule.rows[i - 1].closing) << "row " << row.number;
            }
            // A row's principal can be negative, when a payment is smaller than the interest due
            // by then. The sum still comes out at the loan's amount, because what such a row adds
            // to the balance is repaid later.
            principal += row.principal;
            if (generated.plain_annuity) {
                ASSERT_EQ(row.kind, kInstallment);
                // Rounding to a whole unit moves the interest by at most a half, so the limit of 1
                // leaves room for a period rate that is itself rounded.
                ASSERT_LE(std::fabs(row.interest - row.opening * schedule.period_rate), 1.0) << "row " << row.number;
            }
        }
        EXPECT_EQ(schedule.rows[0].opening, generated.loan.amount);
        EXPECT_EQ(principal, generated.loan.amount);
        EXPECT_EQ(schedule.rows[schedule.row_count - 1].closing, 0.0);
        if (generated.plain_annuity) {
            const double w = schedule.period_rate;
            const double n = schedule.installments;
            // A period can be off by one unit: up to a half from the rounded interest and up to a
            // half from the rounded installment. An error made early then grows by 1 + w in each
            // period left, so the total is at most the sum of (1 + w)^k for k from 0 to n - 1,
            // which is this formula. For w = 0.02 and n = 12 it gives 13.41; the typical loan's
            // last row pays 113467, only 5 off 113472. Without interest the formula would divide 0
            // by 0, and the sum is simply n.
            const double bound = w == 0 ? n : (std::pow(1 + w, n) - 1) / w;
            // The small addition covers the floating-point error of pow(), not a further rounding
            // of the schedule.
            EXPECT_LE(std::fabs(schedule.last_difference), bound + 1e-9);
            EXPECT_EQ(schedule.beyond_rounding, 0);
            // These loans have a whole count, so the cast drops nothing, and a part-period, grace
            // or payment row would show up here as one row too many.
            EXPECT_EQ(schedule.row_count, static_cast<std::size_t>(n));
        }
    }
    // Keeps the test from passing because most loans were skipped: of the 1500 drawn, at most 99
    // may be without a schedule.
    EXPECT_GT(checked, 1400);
}

// Has no settings, since these refusals come from the loan's own fields and its payments under the
// standard concept.
struct NoScheduleCase {
    std::string name;
    Loan loan;
    std::vector<PaymentRow> payments;
    std::string note_says;
};

class NoScheduleTable : public ScheduleTest, public ::testing::WithParamInterface<NoScheduleCase> {};

TEST_P(NoScheduleTable, SaysWhyThereIsNone) {
    const NoScheduleCase& c = GetParam();
    database().add_standard_concept();
    for (const PaymentRow& payment : c.payments) {
        database().add_payment(c.loan.key_a, c.loan.key_b, payment.date, payment.amount, "scheduled");
    }
    bind();
    const kuvra_schedule& schedule = schedule_of(c.loan);
    EXPECT_EQ(schedule.available, 0);
    EXPECT_EQ(schedule.row_count, 0u);
    // A refusal leaves no partial rows: the count is 0 and the pointer null, so a loop over
    // row_count does nothing, while reading the first row without asking would fail.
    EXPECT_EQ(schedule.rows, nullptr);
    EXPECT_NE(std::string(schedule.note).find(c.note_says), std::string::npos) << schedule.note;
}

// The figures are chosen to break one limit each. A payment of 5000000 one period on is worth
// about 4901961 at the loan's date, more than the 1200000 lent. A grace of 720 days outlasts the
// term of 360. Twenty years of 360 days from 9990 end in 10010. In the last case the amount is
// below 10^20, but a yearly 9000000 % is 7500 times the balance in each period, so the first
// interest already passes it.
INSTANTIATE_TEST_SUITE_P(
    Loans, NoScheduleTable,
    ::testing::Values(
        NoScheduleCase{"ZeroAmount", Loan().with_amount(0), {}, "installment 0 is not a positive finite number"},
        NoScheduleCase{"PaymentsAboveTheAmount", Loan(), {{"2024-02-15", 5000000}}, "is not a positive finite number"},
        NoScheduleCase{"GraceBeyondTheTerm", Loan().with_grace_days(720), {}, "is not a positive finite number"},
        NoScheduleCase{"NoInstallmentPeriod", Loan().with_installment_days(0), {}, "period of 0 days is not above 0"},
        NoScheduleCase{"NegativeGrace", Loan().with_grace_days(-30), {}, "grace period of -30 days is negative"},
        NoScheduleCase{"DateNotOnTheCalendar", Loan().with_date({31, 2, 2024}), {}, "2024-02-31 is not a calendar date"},
        // Without interest the installment is 10^9 / 2000000 = 500.
        NoScheduleCase{"TooManyInstallments",
                       Loan().with_amount(1e9).with_rate_percent(0).with_term_days(2000000).with_installment_days(1), {},
                       "more than 100000 installments"},
        NoScheduleCase{"RunsPastTheYear9999", Loan().with_date({15, 1, 9990}).with_term_days(7200), {},
                       "past the year 9999"},
        NoScheduleCase{"AmountsBeyondRange", Loan().with_amount(9e19).with_rate_percent(9e6), {}, "reach 10^20"}),
    [](const auto& info) { return info.param.name; });

// Amounts are carried to 8 decimal places: a payment far below that pays
// 0, and its row repays its interest with a negative principal.
TEST_F(ScheduleTest, PaymentBelowTheEighthDecimalPaysNothing) {
    database().add_standard_concept();
    // Above 0, so the scan does not pass it over as it does an amount of 0, and it gets a row of
    // its own even though it rounds to nothing at 8 places.
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 1e-300, "scheduled");
    bind();
    const kuvra_schedule& schedule = schedule_of(Loan{});
    ASSERT_EQ(schedule.available, 1) << schedule.note;
    ASSERT_EQ(schedule.row_count, 13u);
    // Five installments, February to June, come first, and a payment goes before the installment
    // of the same day, which makes it the sixth row.
    const kuvra_schedule_row& payment = schedule.rows[5];
    EXPECT_EQ(payment.kind, kPayment);
    EXPECT_EQ(payment.paid, 0.0);
    EXPECT_EQ(payment.interest, 14688.0);  // 734385 x 0.02 = 14687.7
    // Principal is paid minus interest, 0 - 14688, so this row raises the balance from 734385 to
    // 749073.
    EXPECT_EQ(payment.principal, -14688.0);
    // The last installment pays off the interest added to the balance too, so the loan still ends
    // at 0.
    EXPECT_EQ(schedule.rows[12].closing, 0.0);
}

TEST_F(ScheduleTest, ThreadWithoutACallHasNoSchedule) {
    std::string note;
    // Starts at a value the test does not expect, so the 0 checked below must have been written by
    // the thread.
    int available = -1;
    // A new thread is needed because the library keeps the last schedule per thread, and this one
    // must not have calculated anything. The note is copied into a string while the thread still
    // runs, since the schedule belongs to that thread.
    std::thread fresh([&] {
        const kuvra_schedule* schedule = api().last_schedule();
        available = schedule->available;
        note = schedule->note;
    });
    // Nothing the thread wrote may be read before this: the join is what makes its writes visible
    // here.
    fresh.join();
    EXPECT_EQ(available, 0);
    EXPECT_EQ(note, "no calculation has run on this thread");
}

// The schedule stays as it is until the thread's next call, which replaces
// it with that call's; each thread reads its own.
TEST_F(ScheduleTest, LivesUntilTheThreadsNextCall) {
    database().add_standard_concept();
    bind();
    const kuvra_schedule& first = schedule_of(Loan{});
    // Kept to show that asking again neither builds the rows anew nor moves them.
    const kuvra_schedule_row* rows = first.rows;
    EXPECT_EQ(api().last_schedule(), &first);
    EXPECT_EQ(api().last_schedule()->rows, rows);
    EXPECT_EQ(first.row_count, 12u);

    // These start at 0, so if the other thread fails to open the database, its ASSERT leaves only
    // the lambda and the checks after the join fail as well.
    double other_thread_installment = 0;
    std::size_t other_thread_rows = 0;
    std::thread other([&] {
        // The binding is per thread: this one opens the same database for itself with its own
        // trace file, and its close() leaves the first thread bound.
        ASSERT_EQ(api().open(database().argument().c_str(), (folder() / "other-trace.txt").c_str()), 0);
        unsigned char* record = api().record(KUVRA_MSP);
        // Clears the record as compute() does, so that fields the loan does not write are 0 and
        // not left over.
        std::memset(record, 0, KUVRA_MSP_SIZE);
        Loan().with_term_days(720).write_fields(record);
        api().calculate();
        // Both figures are copied out before close() and before the thread ends.
        other_thread_installment = api().last_schedule()->installment;
        other_thread_rows = api().last_schedule()->row_count;
        api().close();
    });
    other.join();
    // 720 days in periods of 30 are 24 installments, and 1200000 at 2 % over 24 periods gives
    // 63445. Both differ from the first thread's 12 and 113472, so a mix-up between the threads
    // would show.
    EXPECT_EQ(other_thread_rows, 24u);
    EXPECT_EQ(other_thread_installment, 63445.0);
    EXPECT_EQ(api().last_schedule()->row_count, 12u);
    EXPECT_EQ(api().last_schedule()->installment, 113472.0);

    // From here on first no longer describes the loan of 360 days, because this call has replaced
    // that schedule; it must not be read again.
    const kuvra_schedule& second = schedule_of(Loan().with_term_days(180));
    EXPECT_EQ(second.row_count, 6u);
    // With no grace and no payments the first row pays exactly the regular installment; the
    // rounding is settled in the last row.
    EXPECT_EQ(second.rows[0].paid, second.installment);
}

}  // namespace
}  // namespace kuvra_test
