// The trace of a calculation: the lines each call writes when its concept_name
// switches "MSP:Debug" on, compared whole, and how values are rendered in
// them. The trace file holds one line per record, trailing spaces removed.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

// The typical request: 1200000 at 24 percent nominal, 360-day term, 30-day
// periods, 30/360, and one payment of 300000 on 15 July 2024, six periods
// after the loan date of 15 January 2024. Its seven lines, in the order the
// call writes them. The empty calendar leaves two spaces between its label
// and the next one.
const std::string kTypicalT1 =
    " n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  CMP:CPTO_K CUOTAS"
    " MSP:VlrFutNor N MSP:CuotaFija N";
// The rate shows as a percentage, 24, the way the loan record holds it; the fraction per period
// derived from it first appears in the next line.
const std::string kTypicalT2 = " MSP:TipInt N LOC:NPER N MSP:I 24 MSP:PLAZO 360 MSP:PER_GR_K 0";
// wInt is the rate per interest period: 24 percent times 30 days over the 360-day divisor, 24 /
// 100 * 30 / 360 = 0.02. The last answer, No, lets the search for payments go ahead.
const std::string kTypicalT3 = " wInt 0.02 MSP:I 24 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut No";
// Written between kTypicalT3 and kTypicalT7, once for a payment that counts. 180 days over 30 give
// 6 periods, 1.02^6 gives FctCmp 1.12616242, and 300000 / 1.12616242 gives 266391 in whole units.
// Vlr_F$ is the running sum, equal to Cuota$ here because this is the first payment.
const std::string kTypicalT6 =
    " Plazo$ 6 dias$ 180 MSP:Amortizacion 30 FctCmp 1.12616242 wInt 0.02 plazo$ 6 Cuota$ 266391 LIB:Valor 300000"
    " Vlr_F$ 266391";
// Closes the scan with the final sum. It depends on the search having run, not on a payment having
// counted, so a scan that counts nothing still writes it with 0.
const std::string kTypicalT7 = " Vlr_F$ 266391";
// WFACT is the level-payment factor 0.02 / (1 - 1.02^-12), rounded to eight decimals with its
// trailing zero dropped. Despite the 4 in its name, this line comes after kTypicalT7 in the file.
const std::string kTypicalT4 = " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1200000 MSP:CuotaFija N";
// The discounted payments come off the loan before the factor applies: 1200000 - 266391 = 933609,
// and 933609 * 0.0945596 = 88281.69, shown as 88282. It is the last line of the call.
const std::string kTypicalT5 = " VlrIni$ 933609 MSP:Cuota 88282 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1200000";

// The lines of the same loan when no payment counts.
const std::string kNoPaymentT7 = " Vlr_F$ 0";
const std::string kNoPaymentT4 = " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N";
// With nothing to deduct the whole loan is amortised: 1200000 * 0.0945596 = 113471.52, rounded to
// 113472.
const std::string kNoPaymentT5 = " VlrIni$ 1200000 MSP:Cuota 113472 WFACT 0.0945596 Vlr_f$ 0 MSP:Valor 1200000";

// One payment row to store for the loan under test, whether or not the calculation will count it.
struct TracePayment {
    std::string due_date;
    // Zero and negative amounts are stored like others but must not count:
    // OnlyPaymentsThatFiltersDrop uses 0 and -1 with a valid mark to show it.
    double amount;
    // "X" lets a payment count; the empty mark keeps even a positive amount out of the sum.
    std::string mark;
};

// One call and the complete trace expected from it. The parts left empty fall back on the typical
// request, so a case states just what it changes.
struct TraceCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores, as GoogleTest requires.
    std::string name;
    Loan loan;
    // Rows added on top of the standard concept and the trace switch, not instead of them.
    std::vector<SettingRow> settings;
    // Stored in the order given, which need not be the order of the trace:
    // OneLinePerCountedPayment stores January 2025 first and expects the line of July 2024 first.
    std::vector<TracePayment> payments;
    // One element per record in writing order, without line ends and with trailing spaces already
    // left out, since the file drops them.
    std::vector<std::string> expected_lines;
};

// WithParamInterface adds GetParam() without bringing in a second test base class beside the one
// LibraryTest already has.
class TraceLines : public LibraryTest, public ::testing::WithParamInterface<TraceCase> {};

// Stores all rows first, then binds, makes a single call and compares. A new case needs no code
// here, just another entry in the list.
TEST_P(TraceLines, FileHoldsExactlyTheLinesOfTheCall) {
    const TraceCase& c = GetParam();
    database().add_standard_concept();
    enable_trace();
    add_settings(c.settings);
    // The two key parts are fixed and match those of a default Loan. A case that changed the
    // loan's key would leave these payments belonging to another loan.
    for (const TracePayment& p : c.payments) database().add_payment("CLIENT-7", "LOAN-01", p.due_date, p.amount, p.mark);
    bind();
    compute(c.loan);
    // Equality of the whole text also catches a line too many or out of place, as in NoSearch,
    // where the line closing the scan must be absent.
    EXPECT_EQ(trace_text(), trace_of(c.expected_lines));
}

// For settings looked up under the installment concept. The trace label can differ from the key:
// MSP:NoBusVlrFut is shown as LOC:NoBusVlrFut.
SettingRow installment_setting(const std::string& key, const std::string& value) {
    return {kInstallmentConcept, key, value};
}
// For settings looked up under the interest concept: the rate type and the periods per year, whose
// key MSP:NPer shows as LOC:NPER.
SettingRow interest_setting(const std::string& key, const std::string& value) {
    return {kInterestConcept, key, value};
}

// Matches kTypicalT6: 15 January to 15 July is 180 days in 30/360, six periods of 30, and the mark
// makes it count.
const TracePayment kTypicalPayment{"2024-07-15", 300000.0, "X"};

INSTANTIATE_TEST_SUITE_P(
    Calls, TraceLines,
    ::testing::Values(
        TraceCase{"TypicalRequest",
                  Loan{},
                  {},
                  {kTypicalPayment},
                  {" n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor N MSP:CuotaFija N",
                   " MSP:TipInt N LOC:NPER N MSP:I 24 MSP:PLAZO 360 MSP:PER_GR_K 0",
                   " wInt 0.02 MSP:I 24 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut No",
                   " Plazo$ 6 dias$ 180 MSP:Amortizacion 30 FctCmp 1.12616242 wInt 0.02 plazo$ 6 Cuota$ 266391 "
                   "LIB:Valor 300000 Vlr_F$ 266391",
                   " Vlr_F$ 266391",
                   " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 933609 MSP:Cuota 88282 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1200000"}},
        // Searched, none counted: six lines, the end of the scan showing 0.
        TraceCase{"NoPaymentStored", Loan{}, {}, {},
                  {kTypicalT1, kTypicalT2, kTypicalT3, kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}},
        TraceCase{"OnlyPaymentsThatFiltersDrop", Loan{}, {},
                  {{"2024-03-15", 300000.0, ""}, {"2024-04-15", 0.0, "X"}, {"2024-05-15", -1.0, "X"}},
                  {kTypicalT1, kTypicalT2, kTypicalT3, kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}},
        // Not searched: five lines.
        TraceCase{"NoSearch", Loan{}, {installment_setting("MSP:NoBusVlrFut", "S")}, {kTypicalPayment},
                  {kTypicalT1, kTypicalT2, " wInt 0.02 MSP:I 24 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut S",
                   kNoPaymentT4, kNoPaymentT5}},
        // An empty answer: the line ends with the label, its space removed.
        TraceCase{"EmptyNoSearchAnswerEndsTheLineWithItsLabel", Loan{}, {installment_setting("MSP:NoBusVlrFut", "")},
                  {},
                  {kTypicalT1, kTypicalT2, " wInt 0.02 MSP:I 24 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut",
                   kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}},
        TraceCase{"NoSearchAnswerKeepsFourCharacters", Loan{}, {installment_setting("MSP:NoBusVlrFut", "SSSSSS")}, {},
                  {kTypicalT1, kTypicalT2, " wInt 0.02 MSP:I 24 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut SSSS",
                   kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}},
        // No installment after the grace period: 0 before the guard, 1 after.
        TraceCase{"TermEqualToGrace",
                  Loan().with_grace_days(360),
                  {},
                  {},
                  {" n_r_k$ 0 MSP:PLAZO 360 MSP:PER_GR_K 360 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor N MSP:CuotaFija N",
                   " MSP:TipInt N LOC:NPER N MSP:I 24 MSP:PLAZO 360 MSP:PER_GR_K 360", kTypicalT3, kNoPaymentT7,
                   " WINT 0.02 n_r_k$ 1 WFACT 1.02 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 1200000 MSP:Cuota 1224000 WFACT 1.02 Vlr_f$ 0 MSP:Valor 1200000"}},
        // The periods per year as the setting returned them, before "0"
        // becomes "2": first character of "12", then "0", then a blank.
        TraceCase{"PeriodsPerYearTwelveShowsOne",
                  Loan().with_rate_percent(12.0),
                  {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "12")},
                  {},
                  {kTypicalT1, " MSP:TipInt A LOC:NPER 1 MSP:I 12 MSP:PLAZO 360 MSP:PER_GR_K 0",
                   " wInt 0.12 MSP:I 12 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut No", kNoPaymentT7,
                   " WINT 0.12 n_r_k$ 12 WFACT 0.16143681 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 1200000 MSP:Cuota 193724 WFACT 0.16143681 Vlr_f$ 0 MSP:Valor 1200000"}},
        TraceCase{"PeriodsPerYearZeroShownBeforeItBecomesTwo",
                  Loan().with_rate_percent(12.0),
                  {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "0")},
                  {},
                  {kTypicalT1, " MSP:TipInt A LOC:NPER 0 MSP:I 12 MSP:PLAZO 360 MSP:PER_GR_K 0",
                   " wInt 0.05830052 MSP:I 12 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut No", kNoPaymentT7,
                   " WINT 0.05830052 n_r_k$ 12 WFACT 0.11816822 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 1200000 MSP:Cuota 141802 WFACT 0.11816822 Vlr_f$ 0 MSP:Valor 1200000"}},
        TraceCase{"PeriodsPerYearEmptyShowsABlank",
                  Loan().with_rate_percent(12.0),
                  {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "")},
                  {},
                  {kTypicalT1, " MSP:TipInt A LOC:NPER   MSP:I 12 MSP:PLAZO 360 MSP:PER_GR_K 0",
                   " wInt 0.05830052 MSP:I 12 MSP:Per_I 30 divisor_i$ 360 LOC:NoBusVlrFut No", kNoPaymentT7,
                   " WINT 0.05830052 n_r_k$ 12 WFACT 0.11816822 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 1200000 MSP:Cuota 141802 WFACT 0.11816822 Vlr_f$ 0 MSP:Valor 1200000"}},
        // At face value the factor shows 1, the value after the replacement.
        TraceCase{"FaceValueShowsFactorOne",
                  Loan{},
                  {installment_setting("MSP:VlrFutNor", "S")},
                  {kTypicalPayment},
                  {" n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor S MSP:CuotaFija N",
                   kTypicalT2, kTypicalT3,
                   " Plazo$ 6 dias$ 180 MSP:Amortizacion 30 FctCmp 1 wInt 0.02 plazo$ 6 Cuota$ 300000 "
                   "LIB:Valor 300000 Vlr_F$ 300000",
                   " Vlr_F$ 300000",
                   " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 300000 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 900000 MSP:Cuota 85104 WFACT 0.0945596 Vlr_f$ 300000 MSP:Valor 1200000"}},
        // The one-character settings show the character as answered.
        TraceCase{"EqualSplitShowsTheAnsweredCharacter",
                  Loan{},
                  {installment_setting("MSP:CuotaFija", "si")},
                  {},
                  {" n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor N MSP:CuotaFija s",
                   kTypicalT2, kTypicalT3, kNoPaymentT7,
                   " WINT 0.02 n_r_k$ 12 WFACT 0.08333333 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija s",
                   " VlrIni$ 1200000 MSP:Cuota 100000 WFACT 0.08333333 Vlr_f$ 0 MSP:Valor 1200000"}},
        // Two payments: one line each, the running sum in each.
        TraceCase{"OneLinePerCountedPayment",
                  Loan{},
                  {},
                  {{"2025-01-15", 100000.0, "X"}, kTypicalPayment},
                  {kTypicalT1, kTypicalT2, kTypicalT3, kTypicalT6,
                   " Plazo$ 12 dias$ 360 MSP:Amortizacion 30 FctCmp 1.26824179 wInt 0.02 plazo$ 12 Cuota$ 78849 "
                   "LIB:Valor 100000 Vlr_F$ 345240",
                   " Vlr_F$ 345240",
                   " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 345240 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 854760 MSP:Cuota 80826 WFACT 0.0945596 Vlr_f$ 345240 MSP:Valor 1200000"}},
        // Negative LONG fields and a negative rate.
        TraceCase{"NegativeValues",
                  Loan().with_term_days(-360).with_installment_days(-30).with_interest_period_days(-30).with_grace_days(-720),
                  {},
                  {},
                  {" n_r_k$ -12 MSP:PLAZO -360 MSP:PER_GR_K -720 MSP:AMORTIZACION -30 divisor_i$ 360 MSP:CALENDAR  "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor N MSP:CuotaFija N",
                   " MSP:TipInt N LOC:NPER N MSP:I 24 MSP:PLAZO -360 MSP:PER_GR_K -720",
                   " wInt -0.02 MSP:I 24 MSP:Per_I -30 divisor_i$ 360 LOC:NoBusVlrFut No", kNoPaymentT7,
                   " WINT -0.02 n_r_k$ -12 WFACT -0.09290085 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 1200000 MSP:Cuota -111481 WFACT -0.09290085 Vlr_f$ 0 MSP:Valor 1200000"}},
        // The calendar text is shown as stored, inner spaces kept; a newline
        // inside it becomes a space so that the record stays one line.
        TraceCase{"CalendarWithTrailingSpaces",
                  Loan().with_calendar("J  "),
                  {},
                  {},
                  {" n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 365 MSP:CALENDAR J   "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor N MSP:CuotaFija N",
                   kTypicalT2, " wInt 0.01972603 MSP:I 24 MSP:Per_I 30 divisor_i$ 365 LOC:NoBusVlrFut No",
                   kNoPaymentT7,
                   " WINT 0.01972603 n_r_k$ 12 WFACT 0.09440057 Vlr_f$ 0 MSP:Valor 1200000 MSP:CuotaFija N",
                   " VlrIni$ 1200000 MSP:Cuota 113281 WFACT 0.09440057 Vlr_f$ 0 MSP:Valor 1200000"}},
        TraceCase{"NewlinesInsideATextBecomeSpaces",
                  Loan().with_calendar("X\nY\rZ"),
                  {},
                  {},
                  {" n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR X Y Z "
                   "CMP:CPTO_K CUOTAS MSP:VlrFutNor N MSP:CuotaFija N",
                   kTypicalT2, kTypicalT3, kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return info.param.name; });

// Prepares the standard concept with its trace on and leaves bind() to the test, so that a test
// can still store rows of its own before it.
class Trace : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the lines below would go on to use a database that may not be ready.
        if (HasFatalFailure()) return;
        database().add_standard_concept();
        enable_trace();
    }
};

// The record is reused from line to line, and earlier lines such as kTypicalT1 are longer than the
// last one, so a remainder of them would show here if the padding were missing.
TEST_F(Trace, TraceRecordHoldsTheLastLinePaddedWithSpaces) {
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");
    bind();
    compute(Loan{});
    std::string expected = kTypicalT5;
    expected.resize(KUVRA_RRU_SIZE, ' ');
    const unsigned char* record = api().record(KUVRA_RRU);
    // Both strings have an explicit length: the record is not read as a terminated string, and a
    // zero byte in place of a space counts as a difference.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), KUVRA_RRU_SIZE), expected);
}

// Both calls run under one bind(), so the test also shows that the second call clears what the
// first one wrote rather than adding to it.
TEST_F(Trace, SecondCallWithTraceOffLeavesTheFileEmpty) {
    // The installment concept QUIET has no MSP:Debug row, while the interest concept stays the
    // standard one; the switch is looked up under the installment concept.
    database().add_concept("QT01", "QUIET", kInterestConcept);
    bind();
    compute(Loan{});
    // Proves that there was something to clear; without it, a trace that never worked would pass
    // the final check. It is an ASSERT because going on would then prove nothing.
    ASSERT_EQ(trace_text(), trace_of({kTypicalT1, kTypicalT2, kTypicalT3, kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}));
    compute(Loan().with_concept_code("QT01"));
    EXPECT_EQ(trace_text(), "");
}

TEST_F(Trace, ConceptWithACarriageReturnInItsCode) {
    // The concept_name code is shown as fetched; the carriage return in it is
    // written as a space.
    database().add_concept("CR01", "A\rB", kInterestConcept);
    // Stored under the raw code, carriage return included. That the call writes any trace shows
    // the lookup uses the code unchanged and that the replacement belongs to the rendering alone.
    database().add_setting("A\rB", "MSP:Debug", "1");
    bind();
    compute(Loan().with_concept_code("CR01"));
    // Apart from the code in the first line, the lines are those of the standard concept: the
    // interest concept is the same and no payment is stored.
    EXPECT_EQ(trace_text(),
              trace_of({" n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  "
                        "CMP:CPTO_K A B MSP:VlrFutNor N MSP:CuotaFija N",
                        kTypicalT2, kTypicalT3, kNoPaymentT7, kNoPaymentT4, kNoPaymentT5}));
}

// ---- Rendering of REAL values ------------------------------------------------

std::string digits_then_zeros(const std::string& digits, std::size_t zeros) {
    // Spells out a large whole number: "1" with 308 zeros is 1e308. The argument counts the zeros
    // added, not the total digits.
    return digits + std::string(zeros, '0');
}
// Counts the zeros between the point and the first significant digit, one less than the negative
// exponent in scientific notation: 299 zeros and "15" give 1.5e-300.
std::string zeros_then_digits(std::size_t zeros_after_point, const std::string& digits) {
    return "0." + std::string(zeros_after_point, '0') + digits;
}

// A loan amount and the exact text it must have in the trace.
struct RenderingCase {
    std::string name;
    double amount;
    // The number alone, without label or surrounding spaces; the test adds those.
    std::string shown;
};

// Takes its set-up from Trace, so each value runs with the trace on and no payment stored, which
// keeps Vlr_f$ at 0 in the line examined.
class AmountRendering : public Trace, public ::testing::WithParamInterface<RenderingCase> {};

// The loan amount shows in the installment-factor line: shortest digits that
// read back as the same double, in plain positional notation.
TEST_P(AmountRendering, ShowsTheShortestRoundTripDigitsWithoutExponent) {
    bind();
    compute(Loan().with_amount(GetParam().amount));
    // The label and line end after the value are part of the search text, so a value with extra
    // digits, such as 12.0 or 123 for 12, cannot match.
    const std::string expected_line =
        " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 0 MSP:Valor " + GetParam().shown + " MSP:CuotaFija N\n";
    const std::string trace = trace_text();
    // The leading newline ties the match to the start of a line; it is there because other lines
    // precede this one in the file. The rest of the trace is left unchecked, since the installment
    // changes with the amount.
    EXPECT_NE(trace.find("\n" + expected_line), std::string::npos) << trace;
}

// Shortest digits are not the exact decimal value: the double nearest 1e23 lies slightly below it,
// yet 1 and 23 zeros read back as the same double. Likewise the smallest subnormal, about
// 4.94e-324, needs just the digit 5. The largest value has 17 digits and 292 zeros, 309 in all.
// Zero and not-a-number lose their sign, while infinity keeps it.
INSTANTIATE_TEST_SUITE_P(
    Values, AmountRendering,
    ::testing::Values(
        RenderingCase{"Whole", 12.0, "12"}, RenderingCase{"Half", 0.5, "0.5"}, RenderingCase{"Negative", -3.25, "-3.25"},
        RenderingCase{"OneTenth", 0.1, "0.1"}, RenderingCase{"Billionth", 1e-9, "0.000000001"},
        RenderingCase{"SmallFraction", 2.5e-7, "0.00000025"},
        RenderingCase{"ManyDigits", 123456789.125, "123456789.125"},
        RenderingCase{"TenToThe23", 1e23, "100000000000000000000000"},
        // 2^53 + 1 is not a double: the nearest one, 2^53, is shown.
        RenderingCase{"BeyondTheIntegerPrecision", 9007199254740993.0, "9007199254740992"},
        RenderingCase{"NegativeZero", -0.0, "0"},
        RenderingCase{"Largest", std::numeric_limits<double>::max(), digits_then_zeros("17976931348623157", 292)},
        RenderingCase{"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), zeros_then_digits(323, "5")},
        RenderingCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), "nan"},
        RenderingCase{"NegativeNotANumber", -std::numeric_limits<double>::quiet_NaN(), "nan"},
        RenderingCase{"Infinity", std::numeric_limits<double>::infinity(), "inf"},
        RenderingCase{"NegativeInfinity", -std::numeric_limits<double>::infinity(), "-inf"}),
    [](const ::testing::TestParamInfo<RenderingCase>& info) { return info.param.name; });

// A loan amount that is not a number raises no error: it passes through the subtraction and the
// product into the installment.
TEST_F(Trace, AmountNotANumberLeavesTheInstallmentNotANumber) {
    bind();
    // Tested with isnan because a not-a-number value compares unequal even to itself, so an
    // equality check could not pass.
    EXPECT_TRUE(std::isnan(compute(Loan().with_amount(std::numeric_limits<double>::quiet_NaN()))));
    // The rate, the factor and the payment sum do not depend on the amount, so they keep their
    // usual values beside the nan fields.
    EXPECT_EQ(trace_text(), trace_of({kTypicalT1, kTypicalT2, kTypicalT3, kNoPaymentT7,
                                      " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ 0 MSP:Valor nan MSP:CuotaFija N",
                                      " VlrIni$ nan MSP:Cuota nan WFACT 0.0945596 Vlr_f$ 0 MSP:Valor nan"}));
}

// Extreme magnitudes make lines of more than a thousand characters, all of
// which are written: a payment of 1e308 at face value against a loan of
// 1.5e-300 leaves -1e308 to amortise, an installment of -9.45596e306.
TEST_F(Trace, LongLinesAreWrittenWhole) {
    // At face value the factor is 1, so 1e308 enters the sum undivided and its digits stay a 1
    // followed by zeros.
    database().add_setting(kInstallmentConcept, "MSP:VlrFutNor", "S");
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 1e308, "X");
    bind();
    // The loan is far below the precision of a double at 1e308, so the subtraction gives exactly
    // -1e308. The amount still matters for the trace, where it takes 303 characters.
    compute(Loan().with_amount(1.5e-300));

    const std::string e308 = digits_then_zeros("1", 308);
    const std::string tiny_amount = zeros_then_digits(299, "15");
    // Six digits and 301 zeros make a number of 307 digits, 9.45596e306: the product of 1e308 and
    // the factor 0.0945596.
    const std::string installment = "-" + digits_then_zeros("945596", 301);
    const std::string t1 =
        " n_r_k$ 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 divisor_i$ 360 MSP:CALENDAR  CMP:CPTO_K CUOTAS"
        " MSP:VlrFutNor S MSP:CuotaFija N";
    // The same 309-digit number appears three times: as the discounted value, the stored amount
    // and the running sum.
    const std::string t6 = " Plazo$ 6 dias$ 180 MSP:Amortizacion 30 FctCmp 1 wInt 0.02 plazo$ 6 Cuota$ " + e308 +
                           " LIB:Valor " + e308 + " Vlr_F$ " + e308;
    const std::string t5 = " VlrIni$ -" + e308 + " MSP:Cuota " + installment + " WFACT 0.0945596 Vlr_f$ " + e308 +
                           " MSP:Valor " + tiny_amount;
    // Guards the test's own premise: three numbers of over 300 digits and the tiny amount pass
    // 1200 characters. If the values were changed to shorter ones, the comparison would no longer
    // be about long lines.
    ASSERT_GT(t5.size(), 1200u);
    EXPECT_EQ(trace_text(),
              trace_of({t1, kTypicalT2, kTypicalT3, t6, " Vlr_F$ " + e308,
                        " WINT 0.02 n_r_k$ 12 WFACT 0.0945596 Vlr_f$ " + e308 + " MSP:Valor " + tiny_amount +
                            " MSP:CuotaFija N",
                        t5}));
    // Exact equality holds because the factor is rounded to eight decimals before it multiplies.
    // The unrounded factor, about 0.0945595964, would give a different double. The field in the
    // loan record is checked beside its rendering in the trace.
    EXPECT_EQ(get_real(loan_record(), KUVRA_MSP_Cuota), -9.45596e306);
}

}  // namespace
}  // namespace kuvra_test
