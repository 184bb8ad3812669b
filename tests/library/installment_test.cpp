// The installment of loans without scheduled payments: number of
// installments, period rate (nominal or effective annual), annuity or equal
// split, and the rounding to a whole unit. Also the concept_name configuration
// lookup and the rule that a call writes nothing of the loan record but the
// installment.
#include <cstring>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

struct InstallmentCase {
    std::string name;
    Loan loan;
    std::vector<SettingRow> settings;
    double expected_installment;
};

const SettingRow kEqualSplit{kInstallmentConcept, "MSP:CuotaFija", "S"};
const SettingRow kEffectiveRate{kInterestConcept, "MSP:TipInt", "A"};

SettingRow periods_per_year(const std::string& answer) { return {kInterestConcept, "MSP:NPer", answer}; }

class InstallmentTable : public LibraryTest, public ::testing::WithParamInterface<InstallmentCase> {};

TEST_P(InstallmentTable, WritesTheExpectedInstallment) {
    const InstallmentCase& c = GetParam();
    database().add_standard_concept();
    add_settings(c.settings);
    bind();
    EXPECT_EQ(compute(c.loan), c.expected_installment);
}

// Each expected value is the installment worked out by hand: 12 installments
// at 0.02 give the annuity factor 0.09455960 and 1200000 x 0.0945596 =
// 113471.52 -> 113472; the equal split stores 1/12 as 0.08333333.
INSTANTIATE_TEST_SUITE_P(
    Loans, InstallmentTable,
    ::testing::Values(
        InstallmentCase{"TypicalLoanAnnuity", Loan{}, {}, 113472.0},
        InstallmentCase{"TypicalLoanEqualSplit", Loan{}, {kEqualSplit}, 100000.0},
        // 1.12^(1/2) - 1 = 0.05830052 per period, 12 periods: factor 0.11816822.
        InstallmentCase{"EffectiveRateDefaultTwoPeriodsPerYear", Loan().with_rate_percent(12.0), {kEffectiveRate}, 141802.0},
        InstallmentCase{"EffectiveRateSemesterInstallments",
                        Loan().with_term_days(1080).with_installment_days(180).with_rate_percent(12.0), {kEffectiveRate}, 242734.0},
        InstallmentCase{"EffectiveRateFourPeriods", Loan().with_rate_percent(12.0),
                        {kEffectiveRate, periods_per_year("4")}, 119648.0},
        // 1/3 does not terminate: the exponent is the double nearest to it.
        InstallmentCase{"EffectiveRateThreePeriods", Loan().with_rate_percent(12.0),
                        {kEffectiveRate, periods_per_year("3")}, 126751.0},
        InstallmentCase{"EffectiveRateSevenPeriods", Loan().with_rate_percent(12.0),
                        {kEffectiveRate, periods_per_year("7")}, 110924.0},
        // Only the first character "1" of "12" is kept: the rate stays 0.12.
        InstallmentCase{"EffectiveRateTwelvePeriodsKeepsOne", Loan().with_rate_percent(12.0),
                        {kEffectiveRate, periods_per_year("12")}, 193724.0},
        InstallmentCase{"EffectiveRateZeroPeriodsBecomesTwo", Loan().with_rate_percent(12.0),
                        {kEffectiveRate, periods_per_year("0")}, 141802.0},
        // The same periods answer means nothing to a nominal rate.
        InstallmentCase{"NominalRateIgnoresPeriodsPerYear", Loan{}, {periods_per_year("4")}, 113472.0},
        // 24 x 30 / 36500 = 0.019726027... -> 0.01972603; factor 0.09440057.
        InstallmentCase{"ActualDaysCalendar", Loan().with_calendar("J"), {}, 113281.0},
        InstallmentCase{"ActualDaysCalendarTrailingSpaces", Loan().with_calendar("J  "), {}, 113281.0},
        InstallmentCase{"LowerCaseCalendarIsThirty360", Loan().with_calendar("j"), {}, 113472.0},
        InstallmentCase{"OtherCalendarTextIsThirty360", Loan().with_calendar("JJ"), {}, 113472.0},
        // No installment left after the grace period: the count 0 becomes 1,
        // and the factor 0.02 x 1.02 / 0.02 = 1.02.
        InstallmentCase{"TermEqualToGrace", Loan().with_grace_days(360), {}, 1224000.0},
        InstallmentCase{"ZeroDaysPerInstallment", Loan().with_installment_days(0), {}, 1224000.0},
        // An interest-free annuity repays in equal parts: factor 1/12 either way.
        InstallmentCase{"ZeroRateAnnuity", Loan().with_rate_percent(0.0), {}, 100000.0},
        InstallmentCase{"ZeroRateEqualSplit", Loan().with_rate_percent(0.0), {kEqualSplit}, 100000.0},
        // 365 / 30 = 12.1666... installments, fraction kept: factor 0.09341215.
        InstallmentCase{"FractionalInstallmentCount", Loan().with_term_days(365), {}, 112095.0},
        InstallmentCase{"GracePeriodShortensTheCount", Loan().with_grace_days(60), {}, 133592.0},
        // A grace period beyond the term gives -12 installments: -0.07455960.
        InstallmentCase{"GraceBeyondTermGivesNegativeCount", Loan().with_grace_days(720), {}, -89472.0},
        // 2147483647 - (-1) does not fit 32 bits; taken in 64 bits the count
        // is 2147483648 / 2147483647, just above 1 (wrapped, it would be -1).
        InstallmentCase{"TermMinusGraceBeyond32Bits",
                        Loan().with_term_days(2147483647).with_installment_days(2147483647).with_grace_days(-1), {}, 1224000.0},
        // 1002 / 4 = 250.5 exactly: ties round away from zero.
        InstallmentCase{"TieRoundsAwayFromZero", Loan().with_amount(1002.0).with_term_days(120), {kEqualSplit}, 251.0},
        InstallmentCase{"NegativeTieRoundsAwayFromZero", Loan().with_amount(-1002.0).with_term_days(120), {kEqualSplit}, -251.0},
        // 0.49999999999999994 reads as 0.5 at 15 significant digits.
        InstallmentCase{"BinaryNoiseAbsorbedBeforeRounding",
                        Loan().with_amount(0.49999999999999994).with_grace_days(360), {kEqualSplit}, 1.0},
        // 0.00018 x 1 / 36000 = 0.000000005: the rate rounds away to 0.00000001
        // (factor 0.08333334), not to 0 (which would give 99999996).
        InstallmentCase{"RateTieAtNinthDecimalRoundsAway",
                        Loan().with_amount(1.2e9).with_rate_percent(0.00018).with_interest_period_days(1), {}, 100000008.0}),
    [](const ::testing::TestParamInfo<InstallmentCase>& info) { return info.param.name; });

// ---- Concept configuration ---------------------------------------------------

class ConceptConfiguration : public LibraryTest {
protected:
    std::string concept_field(std::size_t offset, std::size_t size) {
        return get_text(api().record(KUVRA_CMP), offset, size);
    }
};

TEST_F(ConceptConfiguration, FetchedRecordIsLeftInTheConceptBuffer) {
    database().add_standard_concept();
    bind();
    compute(Loan{});
    EXPECT_EQ(concept_field(KUVRA_CMP_CODE, KUVRA_CMP_CODE_SIZE), "PR01");
    EXPECT_EQ(concept_field(KUVRA_CMP_CPTO_K, KUVRA_CMP_CPTO_K_SIZE), "CUOTAS");
    EXPECT_EQ(concept_field(KUVRA_CMP_CPTO_I, KUVRA_CMP_CPTO_I_SIZE), "TASAS");
}

TEST_F(ConceptConfiguration, UnknownCodeClearsTheBufferAndUsesDefaults) {
    database().add_standard_concept();
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    bind();
    // The first loan finds its configuration and takes the equal split ...
    EXPECT_EQ(compute(Loan{}), 100000.0);
    // ... the next one carries a code that is not configured: nothing of the
    // previous fetch may survive, so it is an annuity with default settings.
    EXPECT_EQ(compute(Loan().with_concept_code("XX99")), 113472.0);
    const unsigned char* concept_name = api().record(KUVRA_CMP);
    EXPECT_EQ(get_text(concept_name, KUVRA_CMP_CODE, KUVRA_CMP_CODE_SIZE), "");
    EXPECT_EQ(get_text(concept_name, KUVRA_CMP_CPTO_K, KUVRA_CMP_CPTO_K_SIZE), "");
    EXPECT_EQ(get_text(concept_name, KUVRA_CMP_CPTO_I, KUVRA_CMP_CPTO_I_SIZE), "");
}

TEST_F(ConceptConfiguration, UnknownCodeLooksSettingsUpUnderTheEmptyConcept) {
    // Both concept_name codes are empty after a failed fetch, so the interest
    // setting and the installment setting are both found under "".
    database().add_setting("", "MSP:TipInt", "A");
    bind();
    const Loan unconfigured = Loan().with_concept_code("XX99").with_rate_percent(12.0);
    EXPECT_EQ(compute(unconfigured), 141802.0);  // effective 12 percent a year
    database().add_setting("", "MSP:CuotaFija", "S");
    EXPECT_EQ(compute(unconfigured), 100000.0);  // and now the equal split
}

TEST_F(ConceptConfiguration, CodeIsMatchedExactly) {
    database().add_standard_concept();
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    bind();
    EXPECT_EQ(compute(Loan().with_concept_code("pr01")), 113472.0);
    EXPECT_EQ(compute(Loan().with_concept_code("PR0")), 113472.0);
    EXPECT_EQ(compute(Loan().with_concept_code("PR01")), 100000.0);
}

// Codes are data: quotes in them reach the database as they are.
TEST_F(ConceptConfiguration, CodesWithQuotesAreLookedUpAsTheyAre) {
    database().add_concept("O'R", "K'Q\"", "I';--");
    database().add_setting("K'Q\"", "MSP:CuotaFija", "S");
    database().add_setting("I';--", "MSP:TipInt", "A");
    bind();
    EXPECT_EQ(compute(Loan().with_concept_code("O'R")), 100000.0);
    database().execute("DELETE FROM SETTINGS WHERE KEY = 'MSP:CuotaFija'");
    EXPECT_EQ(compute(Loan().with_concept_code("O'R").with_rate_percent(12.0)), 141802.0);
}

// Keys, concept codes and settings are data on either backend: quotes,
// semicolons, backslashes and parameter marks reach the database as they
// are and find exactly the rows that hold them.
struct SqlTextCase {
    const char* name;
    std::string code, installment_concept, interest_concept, key_a, key_b;
};

class TextsThatLookLikeSql : public ConceptConfiguration, public ::testing::WithParamInterface<SqlTextCase> {};

TEST_P(TextsThatLookLikeSql, FindTheirOwnRowsAndNoOthers) {
    const SqlTextCase& c = GetParam();
    auto configure = [this](const std::string& code, const std::string& installment, const std::string& interest,
                            const std::string& key_a, const std::string& key_b) {
        database().add_concept(code, installment, interest);
        database().add_setting(installment, "MSP:CuotaFija", "S");
        database().add_setting(interest, "MSP:TipInt", "A");
        // A value that would end a statement built from text.
        database().add_setting(installment, "MSP:Debug", "0'); DROP TABLE LIB; --\\");
        database().add_payment(key_a, key_b, "2024-07-15", 300000.0, "X");
    };
    configure("PLN", "PLAIN-K", "PLAIN-I", "CLIENT-PLAIN", "LOAN-PLAIN");
    configure(c.code, c.installment_concept, c.interest_concept, c.key_a, c.key_b);
    bind();
    const Loan plain = Loan().with_concept_code("PLN").with_key_a("CLIENT-PLAIN").with_key_b("LOAN-PLAIN");
    const double expected = compute(plain);
    EXPECT_EQ(compute(Loan().with_concept_code(c.code).with_key_a(c.key_a).with_key_b(c.key_b)), expected);
    EXPECT_EQ(trace_text(), "");
    // The loan's own payment only: with other keys the payment is not found.
    EXPECT_NE(compute(Loan().with_concept_code(c.code).with_key_a(c.key_a).with_key_b("LOAN-PLAIN")), expected);
    EXPECT_EQ(compute(plain), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextsThatLookLikeSql,
    ::testing::Values(SqlTextCase{"Quotes", "O'R", "K'Q\"", "I'\"", "O'Brien", "x'y\""},
                      SqlTextCase{"Semicolons", "A;B", "K;--", "I;", "A; SELECT 1", ";"},
                      SqlTextCase{"Backslashes", "A\\B", "K\\'", "I\\\\", "C:\\x\\", "\\'; --"},
                      SqlTextCase{"ParameterMarks", "$1", "%s", "?1", "$1;$2", "%%"}),
    [](const ::testing::TestParamInfo<SqlTextCase>& info) { return info.param.name; });

// ---- The loan record ----------------------------------------------------------

// Every byte of the loan record but the eight of the installment belongs to
// the host: the fields the calculation reads, the bytes after each text's
// terminator and the bytes between the fields must all survive the call.
TEST_F(ConceptConfiguration, CallChangesNoLoanByteButTheInstallment) {
    database().add_standard_concept();
    enable_trace();
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");
    bind();

    unsigned char* record = loan_record();
    for (std::size_t i = 0; i < KUVRA_MSP_SIZE; ++i) record[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
    Loan{}.write_fields(record);
    std::vector<unsigned char> before(record, record + KUVRA_MSP_SIZE);

    api().calculate();

    EXPECT_EQ(get_real(record, KUVRA_MSP_Cuota), 88282.0);
    for (std::size_t i = 0; i < KUVRA_MSP_SIZE; ++i) {
        if (i >= KUVRA_MSP_Cuota && i < KUVRA_MSP_Cuota + 8) continue;
        EXPECT_EQ(record[i], before[i]) << "loan record byte " << i << " changed";
    }
}

// A text that fills its field without a zero byte is read as the whole
// field, and never beyond it.
TEST_F(ConceptConfiguration, TextsFillingTheirFieldAreReadWhole) {
    database().add_standard_concept();
    database().add_setting(kInstallmentConcept, "MSP:CuotaFija", "S");
    bind();
    // "PR01X" is read whole, then cut to the four characters the concept
    // key holds: "PR01", the configured concept, with its equal split.
    EXPECT_EQ(compute(Loan(), [](unsigned char* record) {
                  std::memcpy(record + KUVRA_MSP_CMP_CODE, "PR01X", KUVRA_MSP_CMP_CODE_SIZE);
              }),
              100000.0);
    EXPECT_EQ(get_text(api().record(KUVRA_CMP), KUVRA_CMP_CODE, KUVRA_CMP_CODE_SIZE), "PR01");
    // "J" and 14 spaces, no terminator: trailing spaces do not count, so
    // actual days over 365.
    EXPECT_EQ(compute(Loan().with_concept_code("XX99"),
                      [](unsigned char* record) {
                          std::memcpy(record + KUVRA_MSP_CALENDAR, "J              ", KUVRA_MSP_CALENDAR_SIZE);
                      }),
              113281.0);
}

}  // namespace
}  // namespace kuvra_test
