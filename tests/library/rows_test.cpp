// kuvra_open_rows(): a thread bound to rows held in memory computes every
// loan exactly as it does on a database holding the same rows (installment,
// trace and figures, bit for bit), reads them in the same key order, and
// refuses rows it cannot hold in one reason, binding nothing.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "library_test.h"

namespace kuvra_test {
namespace {

// Puts one set of rows into a database and into the arrays view() builds, runs the same loans over
// each source and compares what comes back. A payment keeps its date as numbers: view() passes
// them on as they are, and date_text() turns them into the text the database stores. The refusal
// tests start from rows that are accepted, damage one thing in them and read the reason before
// calling anything else.
struct RowPayment {
    std::string key_a, key_b;
    int year, month, day;
    double amount;
    std::string mark;
};

// The rows of the standard concept, some settings and payments: on the
// database under test, and as kuvra_rows pointing into these vectors.
struct Rows {
    std::vector<SettingRow> settings;
    std::vector<RowPayment> payments;

    std::vector<kuvra_row_concept> concept_rows;
    std::vector<kuvra_row_setting> setting_rows;
    std::vector<kuvra_row_payment> payment_rows;
    // The result points into the three row vectors, and those point into the strings of settings
    // and payments. It is usable only while this object lives unchanged, and a second view()
    // refills the same vectors under the first result. The clear() calls keep a second call from
    // appending to the first call's rows.
    kuvra_rows view() {
        concept_rows = {{kConceptCode, kInstallmentConcept, kInterestConcept}};
        setting_rows.clear();
        for (const auto& s : settings) setting_rows.push_back({s.concept_name.c_str(), s.key.c_str(), s.value.c_str()});
        payment_rows.clear();
        for (const auto& p : payments) {
            payment_rows.push_back({p.key_a.c_str(), p.key_b.c_str(), p.year, p.month, p.day, p.amount, p.mark.c_str()});
        }
        return {concept_rows.size(), concept_rows.data(), setting_rows.size(), setting_rows.data(),
                payment_rows.size(), payment_rows.data()};
    }
};

// Months and days are padded to two digits, so 2024, 3, 15 gives "2024-03-15", the form the other
// tests store.
std::string date_text(int year, int month, int day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

class MemoryRows : public LibraryTest {};

TEST_F(MemoryRows, ComputeAsTheDatabaseWithTheSameRowsDoes) {
    Rows rows;
    // MSP:Debug switches the trace on; without it the trace comparison below would have little to
    // compare.
    rows.settings = {{kInstallmentConcept, "MSP:Debug", "1"}, {kInterestConcept, "MSP:TipInt", "N"}};
    // Given out of key order, two on one date (kept in the order given),
    // one unmarked, one below 0, one of another loan before and after.
    rows.payments = {{"CLIENT-7", "LOAN-01", 2024, 7, 15, 300000, "X"}, {"CLIENT-7", "LOAN-00", 2024, 5, 1, 9, "X"},
                     {"CLIENT-7", "LOAN-01", 2024, 3, 15, 50000, "X"},  {"CLIENT-7", "LOAN-01", 2024, 3, 15, 7000, "X"},
                     {"CLIENT-7", "LOAN-01", 2024, 4, 1, 20000, ""},    {"CLIENT-7", "LOAN-01", 2024, 5, 1, -1, "X"},
                     {"CLIENT-7", "LOAN-02", 2024, 1, 1, 5, "X"}};
    database().add_standard_concept();
    add_settings(rows.settings);
    for (const auto& p : rows.payments) {
        database().add_payment(p.key_a, p.key_b, date_text(p.year, p.month, p.day), p.amount, p.mark);
    }
    // LOAN-02 is not computed: its payment is there to be left out, since its key sorts right
    // after LOAN-01.
    const std::vector<Loan> loans = {Loan{}, Loan{}.with_key_b("LOAN-00"), Loan{}.with_calendar("J"),
                                     Loan{}.with_concept_code("XX"), Loan{}.with_installment_days(0)};

    // Copies of one call's results, taken before the next compute() replaces the figures that
    // last_call() gives.
    struct Seen {
        double installment;
        std::string trace;
        std::vector<double> present_values;
    };
    // Uses whichever source the thread is bound to when it runs, so the source is the only
    // difference between the two runs.
    const auto compute_all = [&] {
        std::vector<Seen> seen;
        for (const Loan& loan : loans) {
            const double installment = compute(loan);
            const kuvra_call* call = api().last_call();
            std::vector<double> values;
            for (std::size_t i = 0; i < call->payment_count; ++i) values.push_back(call->payments[i].present_value);
            seen.push_back({installment, trace_text(), values});
        }
        return seen;
    };
    bind();
    const std::vector<Seen> on_database = compute_all();
    api().close();

    const kuvra_rows view = rows.view();
    ASSERT_EQ(api().open_rows(&view, trace_file().c_str()), 0) << api().error();
    // The rows were copied: what they pointed to may change or go.
    rows.payments.clear();
    // Refills the arrays the library was given, after the payment strings are destroyed. A library
    // that had kept the pointers would now read changed or freed memory.
    rows.view();
    const std::vector<Seen> in_memory = compute_all();
    api().close();

    ASSERT_EQ(in_memory.size(), on_database.size());
    for (std::size_t i = 0; i < loans.size(); ++i) {
        // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 for equal.
        EXPECT_EQ(std::memcmp(&in_memory[i].installment, &on_database[i].installment, sizeof(double)), 0)
            << i << ": " << in_memory[i].installment << " against " << on_database[i].installment;
        EXPECT_EQ(in_memory[i].trace, on_database[i].trace) << i;
        EXPECT_EQ(in_memory[i].present_values, on_database[i].present_values) << i;
    }
    // The unmarked payment and the one below 0 are among the five; those of LOAN-00 and LOAN-02
    // are not.
    EXPECT_EQ(on_database[0].present_values.size(), 5u) << "the loan's five payments, met in key order";
}

struct Refused {
    const char* name;
    // Must change elements in place: rows already points at the vectors' data, so an insertion
    // that reallocates would leave it pointing at the old array.
    std::function<void(kuvra_rows&, std::vector<kuvra_row_payment>&, std::vector<kuvra_row_setting>&)> spoil;
    const char* reason;
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class RefusedRows : public LibraryTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedRows, BindNothingAndSayWhy) {
    std::vector<kuvra_row_payment> payments = {{"A", "B", 2024, 7, 15, 1, "X"}};
    std::vector<kuvra_row_setting> settings = {{"C", "MSP:Debug", "1"}};
    // Zero concepts with a null pointer is accepted; CountWithoutRows raises that count to 2 and
    // leaves the pointer null.
    kuvra_rows rows{0, nullptr, settings.size(), settings.data(), payments.size(), payments.data()};
    GetParam().spoil(rows, payments, settings);
    EXPECT_NE(api().open_rows(&rows, trace_file().c_str()), 0);
    EXPECT_STREQ(api().error(), GetParam().reason);
    EXPECT_NE(api().begin(), 0) << "nothing is bound";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedRows,
    ::testing::Values(
        Refused{"PaymentDateThatDoesNotExist", [](auto&, auto& p, auto&) { p[0].day = 31, p[0].month = 6; },
                "rows: payment 0 has a date that is not a calendar date"},
        Refused{"PaymentInYearZero", [](auto&, auto& p, auto&) { p[0].year = 0; },
                "rows: payment 0 has a date that is not a calendar date"},
        Refused{"PaymentWithoutAMark", [](auto&, auto& p, auto&) { p[0].mark = nullptr; },
                "rows: payment 0 has a NULL text"},
        Refused{"SettingWithoutAValue", [](auto&, auto&, auto& s) { s[0].value = nullptr; },
                "rows: setting 0 has a NULL text"},
        Refused{"CountWithoutRows", [](auto& r, auto&, auto&) { r.concept_count = 2; },
                "rows: a count above 0 with no rows"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryRows, NoRowsOrNoTraceFileAreRefused) {
    EXPECT_NE(api().open_rows(nullptr, trace_file().c_str()), 0);
    EXPECT_STREQ(api().error(), "no rows given");
    // Its counts are 0 and its pointers null, which the last open_rows() here accepts, so the
    // refusal before it comes from the empty trace path alone.
    const kuvra_rows none{};
    EXPECT_NE(api().open_rows(&none, ""), 0);
    EXPECT_STREQ(api().error(), "no trace file given");
    ASSERT_EQ(api().open_rows(&none, trace_file().c_str()), 0) << "no rows at all is a valid, empty source";
    EXPECT_EQ(compute(Loan{}), 113472) << "a loan under no concept and without payments";
    api().close();
}

}  // namespace
}  // namespace kuvra_test
