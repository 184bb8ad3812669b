// Scheduled payments: which rows of LIB count for a loan, the days from the
// loan date to each (30/360 or actual), their discount at the period rate,
// and the deduction of their present value before the installment.
//
// The trace is on in every case so that each counted payment's days, factor
// and present value, and the sum Vlr_f$, can be checked from the trace lines
// the call writes for it.
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

struct Payment {
    std::string key_a;
    std::string key_b;
    std::string due_date;
    double amount;
    std::string mark;
};

// What one counted payment shows: its days from the loan date, its
// compounding factor at 8 places and its present value in whole units.
struct CountedPayment {
    std::string days;
    std::string compounding_factor;
    std::string present_value;
};

struct PaymentsCase {
    std::string name;
    Loan loan;
    std::vector<Payment> payments;
    std::vector<SettingRow> settings;
    std::vector<CountedPayment> counted;
    // The sum of present values, as the end-of-scan line shows it; none when
    // the scan does not run.
    std::optional<std::string> present_value_sum;
    double expected_installment;
};

// The labelled values of one trace line: " label value label value ...".
std::multimap<std::string, std::string> labelled_values(const std::string& line) {
    std::multimap<std::string, std::string> values;
    std::istringstream words(line);
    std::string label, value;
    while (words >> label >> value) values.emplace(label, value);
    return values;
}

std::vector<std::string> lines_starting_with(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) found.push_back(line);
    }
    return found;
}

class PaymentsTable : public LibraryTest, public ::testing::WithParamInterface<PaymentsCase> {};

TEST_P(PaymentsTable, DeductsThePresentValueOfTheLoansOwnPayments) {
    const PaymentsCase& c = GetParam();
    database().add_standard_concept();
    enable_trace();
    add_settings(c.settings);
    for (const Payment& p : c.payments) database().add_payment(p.key_a, p.key_b, p.due_date, p.amount, p.mark);
    bind();

    EXPECT_EQ(compute(c.loan), c.expected_installment);

    const std::string trace = trace_text();
    const std::vector<std::string> payment_lines = lines_starting_with(trace, " Plazo$ ");
    ASSERT_EQ(payment_lines.size(), c.counted.size()) << trace;
    for (std::size_t i = 0; i < c.counted.size(); ++i) {
        const auto values = labelled_values(payment_lines[i]);
        ASSERT_EQ(values.count("dias$"), 1u) << payment_lines[i];
        EXPECT_EQ(values.find("dias$")->second, c.counted[i].days) << payment_lines[i];
        EXPECT_EQ(values.find("FctCmp")->second, c.counted[i].compounding_factor) << payment_lines[i];
        EXPECT_EQ(values.find("Cuota$")->second, c.counted[i].present_value) << payment_lines[i];
    }
    const std::vector<std::string> end_of_scan = lines_starting_with(trace, " Vlr_F$ ");
    if (c.present_value_sum) {
        EXPECT_EQ(end_of_scan, std::vector<std::string>{" Vlr_F$ " + *c.present_value_sum}) << trace;
    } else {
        EXPECT_TRUE(end_of_scan.empty()) << trace;
    }
}

Payment of_loan(const std::string& key_a, const std::string& key_b, const std::string& date,
                double amount = 500000.0) {
    return Payment{key_a, key_b, date, amount, "X"};
}
Payment due(const std::string& date, double amount = 300000.0) { return of_loan("CLIENT-7", "LOAN-01", date, amount); }
Payment marked(const std::string& date, double amount, const std::string& mark) {
    return Payment{"CLIENT-7", "LOAN-01", date, amount, mark};
}

const SettingRow kFaceValue{kInstallmentConcept, "MSP:VlrFutNor", "S"};

// The typical request: 300000 due six 30-day periods after 15 January 2024
// at 0.02 a period: 1.02^6 = 1.12616242, 300000 / 1.12616242 -> 266391, and
// (1200000 - 266391) x 0.0945596 -> 88282.
const CountedPayment kTypicalPayment{"180", "1.12616242", "266391"};

INSTANTIATE_TEST_SUITE_P(
    Payments, PaymentsTable,
    ::testing::Values(
        PaymentsCase{"TypicalRequest", Loan{}, {due("2024-07-15")}, {}, {kTypicalPayment}, "266391", 88282.0},
        PaymentsCase{"NoPayments", Loan{}, {}, {}, {}, "0", 113472.0},
        // 31 January to 1 March 2023: 30/360 counts 30 days, a whole period.
        PaymentsCase{"Thirty360EndOfJanuaryToMarch", Loan().with_date({31, 1, 2023}), {due("2023-03-01")}, {},
                     {{"30", "1.02", "294118"}}, "294118", 85660.0},
        // The same dates by actual days: 29 days, at 0.01972603 a period.
        PaymentsCase{"ActualDaysEndOfJanuaryToMarch", Loan().with_date({31, 1, 2023}).with_calendar("J"),
                     {due("2023-03-01")}, {}, {{"29", "1.01906227", "294388"}}, "294388", 85490.0},
        // 15 January to 15 July of the leap year 2024: 182 actual days.
        PaymentsCase{"ActualDaysTypicalRequest", Loan().with_calendar("J"), {due("2024-07-15")}, {},
                     {{"182", "1.12581388", "266474"}}, "266474", 88125.0},
        PaymentsCase{"DueOnTheLoanDate", Loan{}, {due("2024-01-15")}, {}, {{"0", "1", "300000"}}, "300000", 85104.0},
        // Six periods before the loan date: 1.02^-6 = 0.88797138, worth more
        // than its face value.
        PaymentsCase{"DueBeforeTheLoanDate", Loan{}, {due("2023-07-15")}, {}, {{"-180", "0.88797138", "337849"}},
                     "337849", 81525.0},
        PaymentsCase{"TwoPaymentsAddUp", Loan{}, {due("2025-01-15", 100000.0), due("2024-07-15")}, {},
                     {kTypicalPayment, {"360", "1.26824179", "78849"}}, "345240", 80826.0},
        // Left out, and the scan goes on to the payment after them.
        PaymentsCase{"BlankMarksPassedOver", Loan{},
                     {marked("2024-03-15", 500000.0, ""), marked("2024-04-15", 500000.0, "   "), due("2024-07-15")},
                     {}, {kTypicalPayment}, "266391", 88282.0},
        PaymentsCase{"AmountsNotAboveZeroPassedOver", Loan{},
                     {due("2024-03-15", 0.0), due("2024-04-15", -50000.0), due("2024-07-15")}, {}, {kTypicalPayment},
                     "266391", 88282.0},
        // Rows of the loans before and after in key order, and of keys that
        // differ only in case, length or a trailing part, never count.
        PaymentsCase{"NeighbouringLoansNeverCount", Loan{},
                     {of_loan("CLIENT-6", "LOAN-01", "2024-02-15"), of_loan("CLIENT-7", "LOAN-0", "2024-02-15"),
                      of_loan("CLIENT-7", "LOAN-00", "2024-02-15"), due("2024-07-15"),
                      of_loan("CLIENT-7", "LOAN-01A", "2024-02-15"), of_loan("CLIENT-7", "LOAN-02", "2024-02-15"),
                      of_loan("CLIENT-70", "LOAN-01", "2024-02-15"), of_loan("CLIENT-8", "LOAN-01", "2024-02-15"),
                      of_loan("client-7", "LOAN-01", "2024-02-15"), of_loan("CLIENT-7", "loan-01", "2024-02-15")},
                     {}, {kTypicalPayment}, "266391", 88282.0},
        PaymentsCase{"OnlyTheNextLoanHasPayments", Loan{}, {of_loan("CLIENT-7", "LOAN-02", "2024-07-15")}, {}, {},
                     "0", 113472.0},
        // Trailing spaces of the loan's keys do not count.
        PaymentsCase{"TrailingSpacesOfTheKeys", Loan().with_key_a("CLIENT-7  ").with_key_b("LOAN-01 "),
                     {due("2024-07-15")}, {}, {kTypicalPayment}, "266391", 88282.0},
        PaymentsCase{"SecondKeyOfTwelveCharacters", Loan().with_key_b("LOAN-0123456"),
                     {of_loan("CLIENT-7", "LOAN-0123456", "2024-07-15", 300000.0)}, {}, {kTypicalPayment}, "266391",
                     88282.0},
        // Cut to 12 characters for the search, the key then differs from the
        // loan's own 13: the scan ends at the first row and nothing counts.
        PaymentsCase{"SecondKeyOverTwelveCharacters", Loan().with_key_b("LOAN-01234567"),
                     {of_loan("CLIENT-7", "LOAN-0123456", "2024-07-15", 300000.0)}, {}, {}, "0", 113472.0},
        PaymentsCase{"NoSearchSkipsTheScan", Loan{}, {due("2024-07-15")},
                     {{kInstallmentConcept, "MSP:NoBusVlrFut", "S"}}, {}, std::nullopt, 113472.0},
        PaymentsCase{"NoSearchSiStillScans", Loan{}, {due("2024-07-15")},
                     {{kInstallmentConcept, "MSP:NoBusVlrFut", "Si"}}, {kTypicalPayment}, "266391", 88282.0},
        PaymentsCase{"FaceValue", Loan{}, {due("2024-07-15")}, {kFaceValue}, {{"180", "1", "300000"}}, "300000",
                     85104.0},
        PaymentsCase{"FaceValueTieRoundsAwayFromZero", Loan{}, {due("2024-07-15", 300000.5)}, {kFaceValue},
                     {{"180", "1", "300001"}}, "300001", 85104.0},
        PaymentsCase{"FaceValueRoundedDown", Loan{}, {due("2024-07-15", 300000.4)}, {kFaceValue},
                     {{"180", "1", "300000"}}, "300000", 85104.0},
        // No period length: no periods to the payment, factor 1; one
        // installment at factor 1.02 on 900000.
        PaymentsCase{"ZeroDaysPerInstallment", Loan().with_installment_days(0), {due("2024-07-15")}, {},
                     {{"180", "1", "300000"}}, "300000", 918000.0},
        // Payments worth more than the loan leave a negative installment.
        PaymentsCase{"PaymentsExceedTheLoan", Loan{}, {due("2024-07-15", 1500000.0)}, {},
                     {{"180", "1.12616242", "1331957"}}, "1331957", -12478.0},
        // Ninety-nine years of daily periods before the loan date: the factor
        // is 0 at 8 places, and the payment's present value with it.
        PaymentsCase{"FactorZeroAtEightPlaces", Loan().with_installment_days(1), {due("1925-01-15")}, {},
                     {{"-35640", "0", "0"}}, "0", 24019.0},
        // Loan dates a host may store out of range. 30/360 takes the bytes
        // as they are; actual days roll them over: day 0 of March 2023 is
        // 28 February, month 13 of 2023 is January 2024, month 0 of 2024 is
        // December 2023, day 32 of January 2024 is 1 February.
        PaymentsCase{"Thirty360LoanDateDayZero", Loan().with_date({0, 3, 2023}), {due("2023-04-01")}, {},
                     {{"31", "1.02067351", "293924"}}, "293924", 85678.0},
        PaymentsCase{"ActualDaysLoanDateDayZero", Loan().with_date({0, 3, 2023}).with_calendar("J"), {due("2023-04-01")},
                     {}, {{"32", "1.02105485", "293814"}}, "293814", 85544.0},
        PaymentsCase{"Thirty360LoanDateMonthThirteen", Loan().with_date({15, 13, 2023}), {due("2024-07-15")}, {},
                     {kTypicalPayment}, "266391", 88282.0},
        PaymentsCase{"ActualDaysLoanDateMonthThirteen", Loan().with_date({15, 13, 2023}).with_calendar("J"),
                     {due("2024-07-15")}, {}, {{"182", "1.12581388", "266474"}}, "266474", 88125.0},
        PaymentsCase{"Thirty360LoanDateMonthZero", Loan().with_date({15, 0, 2024}), {due("2024-07-15")}, {},
                     {{"210", "1.14868567", "261168"}}, "261168", 88776.0},
        PaymentsCase{"ActualDaysLoanDateMonthZero", Loan().with_date({15, 0, 2024}).with_calendar("J"),
                     {due("2024-07-15")}, {}, {{"213", "1.14876948", "261149"}}, "261149", 88628.0},
        // The year is unsigned: 65535 is far after the payment, by 30/360
        // and by actual days alike (beyond the range of the calendar types,
        // counted on by whole 400-year cycles); the factor is then 0.
        PaymentsCase{"Thirty360LoanDateYear65535", Loan().with_date({15, 1, 65535}), {due("2024-07-15")}, {},
                     {{"-22863780", "0", "0"}}, "0", 113472.0},
        PaymentsCase{"ActualDaysLoanDateYear65535", Loan().with_date({15, 1, 65535}).with_calendar("J"),
                     {due("2024-07-15")}, {}, {{"-23196734", "0", "0"}}, "0", 113281.0},
        PaymentsCase{"ActualDaysLoanDateDayThirtyTwo", Loan().with_date({32, 1, 2024}).with_calendar("J"),
                     {due("2024-07-15")}, {}, {{"165", "1.11342067", "269440"}}, "269440", 87845.0}),
    [](const ::testing::TestParamInfo<PaymentsCase>& info) { return info.param.name; });

// A thread that is not bound has no payments to read: the scan ends at once.
class ScheduledPayments : public LibraryTest {};

TEST_F(ScheduledPayments, UnboundThreadCountsNoPayment) {
    database().add_standard_concept();
    database().add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000.0, "X");
    EXPECT_EQ(compute(Loan{}), 113472.0);
    bind();
    EXPECT_EQ(compute(Loan{}), 88282.0);
}

}  // namespace
}  // namespace kuvra_test
