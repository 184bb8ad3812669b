// How the six per-concept_name settings are read: which concept_name each is looked up
// under, how many characters of the answer count, case folding, empty
// answers, and the numeric reading of "MSP:Debug".
#include <algorithm>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

// The typical request with its scheduled payment of 300000 on 15 July 2024,
// six 30-day periods after the loan date, so that every setting shows in the
// installment: searched and discounted 88282, not searched 113472, at face
// value 85104, equal split 933609 x 0.08333333 = 77800.7 -> 77801.
class SettingsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the lines below would use a database that may not exist.
        if (HasFatalFailure()) return;
        database().add_standard_concept();
        database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");
    }
};

struct SettingsCase {
    std::string name;
    std::vector<SettingRow> settings;
    // At 24 percent a period costs 0.02 and the annuity factor is 0.0945596. The cases about
    // effective rates use 12 percent, where the nominal and effective readings give clearly
    // different installments.
    double rate_percent;
    double expected_installment;
};

class SettingsTable : public SettingsTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, InstallmentFollowsTheAnswers) {
    const SettingsCase& c = GetParam();
    add_settings(c.settings);
    bind();
    // Exact comparison of doubles is fine here because installments are rounded to whole units.
    EXPECT_EQ(compute(Loan().with_rate_percent(c.rate_percent)), c.expected_installment);
}

// This helper and the next differ only in the concept they store under. The cases named
// "Under...Ignored" use the wrong one of the two on purpose and expect the result of a setting
// that is not there.
SettingRow installment_setting(const std::string& key, const std::string& value) {
    return {kInstallmentConcept, key, value};
}
SettingRow interest_setting(const std::string& key, const std::string& value) {
    return {kInterestConcept, key, value};
}

// With the factor 0.0945596, searched is (1200000 - 266391) x factor = 88282, not searched is
// 1200000 x factor = 113472, and face value is (1200000 - 300000) x factor = 85104. The values lie
// far enough apart for an installment to tell which path was taken.
constexpr double kSearched = 88282.0;
constexpr double kNotSearched = 113472.0;
constexpr double kFaceValue = 85104.0;
constexpr double kEqualSplit = 77801.0;
// 12 percent a year with the payment: effective 0.05830052 a period gives
// 116569; nominal 0.01 a period gives 81509.
constexpr double kEffective12 = 116569.0;
// At 0.01 a period the payment is discounted over six periods to 282614, and the remaining 917386
// times the factor 0.0888488 gives 81509. The effective figure comes from two periods a year: the
// square root of 1.12, less 1, is 0.05830052.
constexpr double kNominal12 = 81509.0;

// How many characters count decides what "Si" means: with four kept it differs from "S" and the
// search goes on, with one kept it reads as "S" and the setting is on. The cases on periods per
// year also store an effective rate, so that the count shows as the root taken of 1.12. An
// unusable count falls back to two and so repeats the plain effective result.
INSTANTIATE_TEST_SUITE_P(
    Answers, SettingsTable,
    ::testing::Values(
        SettingsCase{"NothingStored", {}, 24.0, kSearched},
        // "MSP:NoBusVlrFut" keeps four characters, trailing spaces dropped.
        SettingsCase{"NoSearchS", {installment_setting("MSP:NoBusVlrFut", "S")}, 24.0, kNotSearched},
        SettingsCase{"NoSearchLowerCase", {installment_setting("MSP:NoBusVlrFut", "s")}, 24.0, kNotSearched},
        SettingsCase{"NoSearchTrailingSpaces", {installment_setting("MSP:NoBusVlrFut", "S   ")}, 24.0, kNotSearched},
        SettingsCase{"NoSearchSiStillSearches", {installment_setting("MSP:NoBusVlrFut", "Si")}, 24.0, kSearched},
        SettingsCase{"NoSearchLeadingSpaceStillSearches", {installment_setting("MSP:NoBusVlrFut", " S")}, 24.0, kSearched},
        SettingsCase{"NoSearchEmptySearches", {installment_setting("MSP:NoBusVlrFut", "")}, 24.0, kSearched},
        SettingsCase{"NoSearchUnderInterestConceptIgnored", {interest_setting("MSP:NoBusVlrFut", "S")}, 24.0, kSearched},
        // "MSP:CuotaFija" keeps one character.
        SettingsCase{"EqualSplitS", {installment_setting("MSP:CuotaFija", "S")}, 24.0, kEqualSplit},
        SettingsCase{"EqualSplitLowerCase", {installment_setting("MSP:CuotaFija", "s")}, 24.0, kEqualSplit},
        SettingsCase{"EqualSplitSi", {installment_setting("MSP:CuotaFija", "Si")}, 24.0, kEqualSplit},
        SettingsCase{"EqualSplitEmptyIsAnnuity", {installment_setting("MSP:CuotaFija", "")}, 24.0, kSearched},
        SettingsCase{"EqualSplitNoIsAnnuity", {installment_setting("MSP:CuotaFija", "No")}, 24.0, kSearched},
        SettingsCase{"EqualSplitUnderInterestConceptIgnored", {interest_setting("MSP:CuotaFija", "S")}, 24.0, kSearched},
        // "MSP:VlrFutNor" keeps one character.
        SettingsCase{"FaceValueS", {installment_setting("MSP:VlrFutNor", "S")}, 24.0, kFaceValue},
        SettingsCase{"FaceValueLowerCase", {installment_setting("MSP:VlrFutNor", "s")}, 24.0, kFaceValue},
        SettingsCase{"FaceValueSi", {installment_setting("MSP:VlrFutNor", "Si")}, 24.0, kFaceValue},
        SettingsCase{"FaceValueEmptyDiscounts", {installment_setting("MSP:VlrFutNor", "")}, 24.0, kSearched},
        // "MSP:TipInt" and "MSP:NPer" live under the interest concept_name.
        SettingsCase{"EffectiveRateA", {interest_setting("MSP:TipInt", "A")}, 12.0, kEffective12},
        SettingsCase{"EffectiveRateLowerCase", {interest_setting("MSP:TipInt", "a")}, 12.0, kEffective12},
        SettingsCase{"EffectiveRateFirstCharacterOnly", {interest_setting("MSP:TipInt", "Anual")}, 12.0, kEffective12},
        SettingsCase{"EffectiveRateEmptyIsNominal", {interest_setting("MSP:TipInt", "")}, 12.0, kNominal12},
        SettingsCase{"EffectiveRateUnderInstallmentConceptIgnored", {installment_setting("MSP:TipInt", "A")}, 12.0,
                     kNominal12},
        SettingsCase{"PeriodsPerYearEmptyBecomesTwo",
                     {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "")}, 12.0, kEffective12},
        SettingsCase{"PeriodsPerYearNonDigitBecomesTwo",
                     {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "x")}, 12.0, kEffective12},
        SettingsCase{"PeriodsPerYearSignBecomesTwo",
                     {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "-3")}, 12.0, kEffective12},
        // 1.12^(1/9) - 1 = 0.01267169.
        SettingsCase{"PeriodsPerYearNine",
                     {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPer", "9")}, 12.0, 83293.0},
        SettingsCase{"PeriodsPerYearUnderInstallmentConceptIgnored",
                     {interest_setting("MSP:TipInt", "A"), installment_setting("MSP:NPer", "9")}, 12.0, kEffective12},
        // The key is exactly "MSP:NPer": other spellings are other settings.
        SettingsCase{"PeriodsPerYearKeyIsCaseSensitive",
                     {interest_setting("MSP:TipInt", "A"), interest_setting("MSP:NPER", "9")}, 12.0, kEffective12}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// ---- "MSP:Debug" ----------------------------------------------------------------

struct DebugCase {
    std::string name;
    std::string answer;
    // Whether a trace is expected. The installment is the same either way, since tracing must not
    // affect the calculation.
    bool trace_on;
};

class DebugAnswers : public SettingsTest, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DebugAnswers, SwitchTheTraceByTheLowEightBitsOfTheNumber) {
    const DebugCase& c = GetParam();
    database().add_setting(kInstallmentConcept, "MSP:Debug", c.answer);
    // An old line put there beforehand shows that the file is emptied even when tracing is off.
    // With tracing on, it would push the count of lines above seven if it survived.
    write_file(trace_file(), "a line of an earlier call\n");
    bind();
    EXPECT_EQ(compute(Loan{}), kSearched);
    // Checked apart from the text, because a file that was removed is not the same outcome as one
    // that was emptied.
    ASSERT_TRUE(std::filesystem::exists(trace_file()));
    const std::string trace = trace_text();
    if (c.trace_on) {
        // T1, T2, T3, T6 for the one payment, T7, T4, T5.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 7) << trace;
    } else {
        EXPECT_EQ(trace, "");
    }
}

// Only the low eight bits count: 256 leaves 0 and is off, 257 leaves 1 and is on, -1 leaves 255
// and is on, -256 leaves 0 and is off. A fraction is cut and not rounded, so "0.9" is 0. Spaces
// around the number are accepted, but "1x" does not count as a number and leaves the trace off.
INSTANTIATE_TEST_SUITE_P(
    Answers, DebugAnswers,
    ::testing::Values(DebugCase{"One", "1", true}, DebugCase{"LetterS", "S", false}, DebugCase{"No", "No", false},
                      DebugCase{"Empty", "", false}, DebugCase{"TwoHundredFiftySix", "256", false},
                      DebugCase{"TwoHundredFiftySeven", "257", true}, DebugCase{"MinusOne", "-1", true},
                      DebugCase{"MinusTwoHundredFiftySix", "-256", false}, DebugCase{"PlusTwo", "+2", true},
                      DebugCase{"FractionDroppedToOne", "1.9", true}, DebugCase{"FractionDroppedToZero", "0.9", false},
                      DebugCase{"SurroundingSpaces", " 1 ", true}, DebugCase{"DigitsThenLetters", "1x", false}),
    [](const ::testing::TestParamInfo<DebugCase>& info) { return info.param.name; });

// The counterpart of the cases above: the same answer "1" that turns the trace on under the
// installment concept has no effect under the interest concept.
TEST_F(SettingsTest, DebugUnderTheInterestConceptLeavesTheTraceOff) {
    database().add_setting(kInterestConcept, "MSP:Debug", "1");
    bind();
    EXPECT_EQ(compute(Loan{}), kSearched);
    EXPECT_EQ(trace_text(), "");
}

// The calculation keeps nothing between calls: a setting changed between
// two calls is read by the second.
TEST_F(SettingsTest, ChangedSettingIsReadByTheNextCall) {
    // Bound once, before the setting exists, so the changes below have to be noticed on the open
    // binding without another open().
    bind();
    EXPECT_EQ(compute(Loan{}), kSearched);
    database().add_setting(kInstallmentConcept, "MSP:NoBusVlrFut", "S");
    EXPECT_EQ(compute(Loan{}), kNotSearched);
    // "No" differs from "S" within the four characters that count, so the search is on again and
    // the installment returns from 113472 to 88282. This covers a changed row as well as an added
    // one.
    database().execute("UPDATE SETTINGS SET VALUE = 'No' WHERE KEY = 'MSP:NoBusVlrFut'");
    EXPECT_EQ(compute(Loan{}), kSearched);
}

}  // namespace
}  // namespace kuvra_test
