// kuvra_last_call(): the figures of the thread's last call as the
// calculation decided them, beside the installment it wrote: whether the
// loan's concept code named a concept, the settings' effect, the period
// rate and count, and what the scan made of each scheduled payment.
#include <string>
#include <thread>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

struct MetPayment {
    std::string due_date;  // as stored
    double amount;
    std::string mark;
};

struct Expected {
    int year, month, day;
    double amount;
    int verdict;
    double days;
    double present_value;
};

struct CallCase {
    std::string name;
    Loan loan;
    std::vector<SettingRow> settings;
    std::vector<MetPayment> payments;
    // What kuvra_last_call() gives.
    int concept_found;
    int equal_split;
    int effective_rate;
    double days_per_year;
    double installments;
    double period_rate;
    double present_value;
    double installment;
    std::vector<Expected> met;
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class LastCall : public LibraryTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(LastCall, GivesWhatTheCallDecided) {
    const CallCase& c = GetParam();
    database().add_standard_concept();
    add_settings(c.settings);
    for (const auto& p : c.payments) database().add_payment("CLIENT-7", "LOAN-01", p.due_date, p.amount, p.mark);
    bind();

    const double installment = compute(c.loan);
    const kuvra_call* call = api().last_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->complete, 1);
    EXPECT_EQ(call->concept_found, c.concept_found);
    EXPECT_EQ(call->equal_split, c.equal_split);
    EXPECT_EQ(call->effective_rate, c.effective_rate);
    EXPECT_EQ(call->days_per_year, c.days_per_year);
    EXPECT_EQ(call->installments, c.installments);
    EXPECT_DOUBLE_EQ(call->period_rate, c.period_rate);
    EXPECT_EQ(call->present_value, c.present_value);
    EXPECT_EQ(call->amount_to_amortise, c.loan.amount - c.present_value);
    EXPECT_EQ(call->installment, c.installment);
    EXPECT_EQ(installment, c.installment) << "the figures give the installment the call wrote";
    ASSERT_EQ(call->payment_count, c.met.size());
    for (std::size_t i = 0; i < c.met.size(); ++i) {
        const kuvra_call_payment& got = call->payments[i];
        const Expected& want = c.met[i];
        EXPECT_EQ(got.year, want.year) << i;
        EXPECT_EQ(got.month, want.month) << i;
        EXPECT_EQ(got.day, want.day) << i;
        EXPECT_EQ(got.amount, want.amount) << i;
        EXPECT_EQ(got.verdict, want.verdict) << i;
        EXPECT_EQ(got.days, want.days) << i;
        EXPECT_EQ(got.present_value, want.present_value) << i;
    }
    EXPECT_EQ(api().last_call(), call) << "asked again before the next call: the same figures";
}

const Loan typical{};

INSTANTIATE_TEST_SUITE_P(
    Calls, LastCall,
    ::testing::Values(
        // The typical request: 12 installments at 2 %, one payment of 300000
        // six months on, discounted to 266391; 88282.
        CallCase{"TypicalWithOnePayment", typical, {}, {{"2024-07-15", 300000, "X"}},
                 1, 0, 0, 360, 12, 0.02, 266391, 88282,
                 {{2024, 7, 15, 300000, KUVRA_PAYMENT_COUNTED, 180, 266391}}},
        // A blank mark leaves a payment out, an amount below 0 is passed
        // over: both are met, neither counts.
        CallCase{"PaymentsPassedOver", typical, {},
                 {{"2024-03-15", 50000, ""}, {"2024-05-15", -300000, "X"}, {"2024-07-15", 0, "X"}},
                 1, 0, 0, 360, 12, 0.02, 0, 113472,
                 {{2024, 3, 15, 50000, KUVRA_PAYMENT_UNMARKED, 0, 0},
                  {2024, 5, 15, -300000, KUVRA_PAYMENT_NOT_POSITIVE, 0, 0},
                  {2024, 7, 15, 0, KUVRA_PAYMENT_NOT_POSITIVE, 0, 0}}},
        // A code that names no concept: the settings under empty codes, the
        // installment all the same.
        CallCase{"NoSuchConcept", typical.with_concept_code("XX"), {}, {},
                 0, 0, 0, 360, 12, 0.02, 0, 113472, {}},
        // An installment period of 0: no count, which becomes 1; one
        // installment of the whole loan with its period's interest.
        CallCase{"NoInstallmentPeriod", typical.with_installment_days(0), {}, {},
                 1, 0, 0, 360, 1, 0.02, 0, 1224000, {}},
        // The equal split; an effective rate of 24 % in 4 periods a year,
        // (1.24)^(1/4) - 1 at 8 places, its annuity factor 0.11619068.
        CallCase{"EqualSplit", typical, {{kInstallmentConcept, "MSP:CuotaFija", "S"}}, {},
                 1, 1, 0, 360, 12, 0.02, 0, 100000, {}},
        CallCase{"EffectiveRate", typical,
                 {{kInterestConcept, "MSP:TipInt", "A"}, {kInterestConcept, "MSP:NPer", "4"}}, {},
                 1, 0, 1, 360, 12, 0.05525015, 0, 139429, {}}),
    [](const auto& info) { return info.param.name; });

// The six settings as the call looked them up: under the loan's concept
// codes, each answer as the lookup gave it ("No" when nothing is stored),
// and under empty codes for a concept that is not there.
class LastCallSettings : public LibraryTest {};

TEST_F(LastCallSettings, AreThoseTheCallLookedUp) {
    database().add_standard_concept();
    add_settings({{kInterestConcept, "MSP:TipInt", "a"}, {kInterestConcept, "MSP:NPer", "0"},
                  {kInstallmentConcept, "MSP:Debug", "257"}});
    bind();
    compute(Loan{});
    const kuvra_call* call = api().last_call();
    const std::vector<std::vector<std::string>> expected = {
        {"MSP:NoBusVlrFut", kInstallmentConcept, "No"}, {"MSP:Debug", kInstallmentConcept, "257"},
        {"MSP:VlrFutNor", kInstallmentConcept, "No"},   {"MSP:CuotaFija", kInstallmentConcept, "No"},
        {"MSP:TipInt", kInterestConcept, "a"},          {"MSP:NPer", kInterestConcept, "0"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((std::vector<std::string>{call->settings[i].key, call->settings[i].concept_code,
                                            call->settings[i].answer}),
                  expected[i]);
    }
    EXPECT_EQ(call->effective_rate, 1) << "\"a\" upper-cased reads as an effective rate";
    EXPECT_EQ(call->periods_per_year, 2) << "a count of 0 becomes 2";
    EXPECT_EQ(call->trace_setting, 1) << "257's low 8 bits";

    compute(Loan{}.with_concept_code("XX"));
    call = api().last_call();
    for (const kuvra_call_setting& setting : call->settings) {
        EXPECT_STREQ(setting.concept_code, "");
        EXPECT_STREQ(setting.answer, "No");
    }
    EXPECT_EQ(call->periods_per_year, 0);
    EXPECT_EQ(call->trace_setting, 0);
}

// Before a thread's first call there is nothing to give: never NULL.
TEST(LastCallOfAThread, IsIncompleteBeforeItsFirstCall) {
    const KuvraApi* api = kuvra_api();
    ASSERT_NE(api, nullptr) << load_failure();
    const kuvra_call* call = nullptr;
    std::thread([&] { call = api->last_call(); }).join();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->complete, 0);
    EXPECT_EQ(call->payment_count, 0u);
    EXPECT_EQ(call->payments, nullptr);
}

}  // namespace
}  // namespace kuvra_test
