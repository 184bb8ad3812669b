// Loans held for review: a run saves only installments a payroll can
// deduct. A loan whose terms break the rule of what a loan is, whose concept
// code names no concept, or whose installment is not above 0 keeps its
// stored installment; the run names it on standard error with why, lists it
// in its report with the reason in the column `held`, saves every other
// loan and ends with exit status 3, on both backends. --save-held saves it
// all the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// Two loans: GOOD/LOAN, typical and never computed (113472 once saved),
// and ODD/LOAN, typical but for `odd`, with the stored installment 5000.
struct HeldCase {
    const char* name;
    std::vector<std::string> odd;  // SQL on the SQLite file before anything runs
    const char* reason;            // the held column, and the end of the line on standard error
    // The installment computed, as the report writes it (each checked
    // against an annuity worked out apart, at the period rate's 8 places).
    const char* computed;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

const HeldCase held_cases[] = {
    {"PaymentsWorthMoreThanTheLoan",
     {"INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('ODD', 'LOAN', '2024-07-15', 3000000, 'X')"},
     "the installment -138427 is not above 0", "-138427"},
    {"NegativePayment",
     {"INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('ODD', 'LOAN', '2024-07-15', -300000, 'X')"},
     "the scheduled payment of 2024-07-15 has Valor -300000, below 0", "113472"},
    {"NoSuchConcept", {"UPDATE MSP SET CMP_CODE = 'XX' WHERE KEY_A = 'ODD'"}, "no such concept: CMP_CODE 'XX'",
     "113472"},
    {"NoInstallmentPeriod", {"UPDATE MSP SET AMORTIZACION = 0 WHERE KEY_A = 'ODD'"}, "AMORTIZACION 0 is not above 0",
     "1224000"},
    {"NegativeInstallmentPeriod", {"UPDATE MSP SET AMORTIZACION = -30 WHERE KEY_A = 'ODD'"},
     "AMORTIZACION -30 is not above 0", "-89472"},
    {"NoInterestPeriod", {"UPDATE MSP SET Per_I = 0 WHERE KEY_A = 'ODD'"}, "Per_I 0 is not above 0", "100000"},
    {"NegativeRate", {"UPDATE MSP SET I = -5 WHERE KEY_A = 'ODD'"}, "I -5 is below 0", "97312"},
    {"NoTerm", {"UPDATE MSP SET PLAZO = 0 WHERE KEY_A = 'ODD'"}, "PLAZO 0 is not above 0", "1224000"},
    {"TermBelowOnePeriod", {"UPDATE MSP SET PLAZO = 10 WHERE KEY_A = 'ODD'"},
     "PLAZO 10 is below one installment period of 30 days", "3647894"},
    {"TermLessGraceBelowOnePeriod", {"UPDATE MSP SET PER_GR_K = 340 WHERE KEY_A = 'ODD'"},
     "PLAZO 360 less the grace of 340 days is below one installment period of 30 days", "1829967"},
    {"GraceAsLongAsTheTerm", {"UPDATE MSP SET PER_GR_K = 360 WHERE KEY_A = 'ODD'"},
     "PER_GR_K 360 is not below the term of 360 days", "1224000"},
    {"NegativeGrace", {"UPDATE MSP SET PER_GR_K = -30 WHERE KEY_A = 'ODD'"}, "PER_GR_K -30 is below 0", "105742"},
    {"NoAmount", {"UPDATE MSP SET Valor = 0 WHERE KEY_A = 'ODD'"}, "Valor 0 is not above 0", "0"},
    {"NegativeAmount", {"UPDATE MSP SET Valor = -1200000 WHERE KEY_A = 'ODD'"}, "Valor -1200000 is not above 0",
     "-113472"},
    {"AmountOf10To20", {"UPDATE MSP SET Valor = 1e20 WHERE KEY_A = 'ODD'"},
     "Valor 100000000000000000000 is not below 10^20", "9455960000000000000"},
    {"InfiniteAmount", {"UPDATE MSP SET Valor = 9e999 WHERE KEY_A = 'ODD'"}, "Valor inf is not below 10^20", "inf"},
};

// The file of the two loans, ODD/LOAN made odd by `odd`.
void two_loans(const fs::path& file, const std::vector<std::string>& odd) {
    init_database(file);
    Sqlite db(file);
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_loan(typical_loan("GOOD", "LOAN", "STD"));
    db.add_loan(typical_loan("ODD", "LOAN", "STD"));
    db.exec("UPDATE MSP SET Cuota = 5000 WHERE KEY_A = 'ODD'");
    for (const auto& sql : odd) db.exec(sql);
}

class Held : public ::testing::TestWithParam<std::tuple<HeldCase, Backend>> {
protected:
    std::unique_ptr<KuvraDb> database(const HeldCase& c) {
        const fs::path file = scratch_ / "loans.db";
        two_loans(file, c.odd);
        return std::make_unique<KuvraDb>(std::get<1>(GetParam()), file);
    }
    Scratch scratch_;
};

TEST_P(Held, KeepsItsInstallmentIsNamedAndReportedAndTheRestIsSaved) {
    const HeldCase& c = std::get<0>(GetParam());
    const auto db = database(c);
    const std::string named = std::string("kuvra: held for review: 'ODD' 'LOAN': ") + c.reason + "\n";

    // The dry run says the same, and saves nothing.
    const std::string before = db->state();
    const Outcome dry = run_kuvra({"run", db->argument(), "--dry-run", "--json"});
    EXPECT_EQ(dry.status, 3) << dry.err;
    EXPECT_EQ(dry.err, named);
    EXPECT_TRUE(db->state() == before) << "the dry run changed the database";
    const auto figures = nlohmann::json::parse(dry.out);
    EXPECT_EQ(figures["held"], 1);
    EXPECT_EQ(figures["newly_computed"], 1) << "GOOD/LOAN would be computed for the first time";

    const fs::path report = scratch_ / "report.csv";
    const Outcome run = run_kuvra({"run", db->argument(), "--report", report.string()});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.err, named);
    EXPECT_NE(run.out.find("1 loan held for review: its installment left as it was (exit status 3)\n"),
              std::string::npos)
        << run.out;
    const auto installments = db->installments();
    EXPECT_EQ(installments.at("GOOD/LOAN"), 113472) << "every other loan is saved";
    EXPECT_EQ(installments.at("ODD/LOAN"), 5000) << "the held loan keeps its installment";
    const std::string computed = c.computed;
    const std::vector<std::string> lines = lines_of(file_bytes(report));
    ASSERT_EQ(lines.size(), 3u) << file_bytes(report);
    EXPECT_EQ(lines[0], "key_a,key_b,old,new,difference,held");
    EXPECT_EQ(lines[1], "GOOD,LOAN,,113472,,");
    EXPECT_EQ(lines[2].substr(0, lines[2].find(',', std::string("ODD,LOAN,5000,").size())),
              "ODD,LOAN,5000," + computed)
        << lines[2];
    const std::string reason = c.reason;
    const bool quoted = reason.find(',') != std::string::npos;
    EXPECT_TRUE(lines[2].ends_with("," + (quoted ? "\"" + reason + "\"" : reason))) << lines[2];

    // A second run holds it again, and saves nothing more.
    const std::string saved = db->state();
    const Outcome again = run_kuvra({"run", db->argument()});
    EXPECT_EQ(again.status, 3) << again.err;
    EXPECT_EQ(again.err, named);
    EXPECT_TRUE(db->state() == saved) << "a rerun with nothing to save wrote";

    // Saved all the same: the library's number, and the history records it.
    const Outcome anyway = run_kuvra({"run", db->argument(), "--save-held", "--json"});
    EXPECT_EQ(anyway.status, 0) << anyway.err;
    EXPECT_EQ(anyway.err, "");
    const auto summary = nlohmann::json::parse(anyway.out);
    EXPECT_EQ(summary["held_saved"], true);
    const bool changes = computed != "5000";
    EXPECT_EQ(summary["held"], changes ? 1 : 0);
    const Outcome history = run_kuvra({"history", db->argument(), "ODD", "LOAN", "--json"});
    ASSERT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(nlohmann::json::parse(history.out)["changes"].size(), 1u) << history.out;
}

INSTANTIATE_TEST_SUITE_P(Terms, Held,
                         ::testing::Combine(::testing::ValuesIn(held_cases), ::testing::ValuesIn(both_backends)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    backend_name(std::get<1>(info.param));
                         });

// Many held loans: the first hundred named, then how many more; the report
// lists them all.
TEST(HeldMany, NamesTheFirstHundredAndCountsTheRest) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    init_database(file);
    {
        Sqlite db(file);
        db.add_concept("STD", "STD", "NOMINAL");
        db.exec("BEGIN");
        for (int i = 0; i < 130; ++i) {
            auto loan = typical_loan("EMP" + std::to_string(1000 + i), "LOAN", "STD");
            loan.period = 0;
            db.add_loan(loan);
        }
        db.exec("COMMIT");
    }
    const fs::path report = scratch / "report.csv";
    const Outcome run = run_kuvra({"run", file.string(), "--report", report.string()});
    EXPECT_EQ(run.status, 3);
    const auto err = lines_of(run.err);
    ASSERT_EQ(err.size(), 101u) << run.err;
    EXPECT_EQ(err.front(), "kuvra: held for review: 'EMP1000' 'LOAN': AMORTIZACION 0 is not above 0");
    EXPECT_EQ(err[99], "kuvra: held for review: 'EMP1099' 'LOAN': AMORTIZACION 0 is not above 0");
    EXPECT_EQ(err.back(), "kuvra: and 30 loans more held, all listed by --report");
    EXPECT_EQ(lines_of(file_bytes(report)).size(), 131u);
}

// A copy carries such rows as they are, bit for bit, and says how many
// loans a run will hold for their terms.
TEST(HeldCopied, RowsAreCopiedAsTheyAreAndNamed) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    two_loans(file, {"UPDATE MSP SET AMORTIZACION = 0 WHERE KEY_A = 'ODD'",
                     "INSERT INTO MSP SELECT 'ODDER', KEY_B, 'XX', DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, "
                     "CALENDAR, Cuota FROM MSP WHERE KEY_A = 'GOOD'",
                     "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('GOOD', 'LOAN', '2024-07-15', -1, 'X')"});
    const Outcome copy = run_kuvra({"copy", file.string(), (scratch / "copy.db").string(), "--json"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(copy.err, "kuvra: copied 3 loans as they are whose terms break the rule of what a loan is, which a "
                        "run holds for review (kuvra run " + (scratch / "copy.db").string() +
                        " --dry-run names each); the first: 'GOOD' 'LOAN': the scheduled payment of 2024-07-15 has "
                        "Valor -1, below 0\n");
    EXPECT_EQ(nlohmann::json::parse(copy.out)["held_by_a_run"], 3);
    const std::string rows = "SELECT group_concat(KEY_A || ' ' || CMP_CODE || ' ' || AMORTIZACION, ',') FROM MSP";
    EXPECT_EQ(Sqlite(scratch / "copy.db").text(rows), Sqlite(file).text(rows)) << "the rows as they were";
}

// calc prints an installment a run would hold, and says so; show explains
// why a run holds a loan, in text and JSON.
TEST(HeldExplained, ByCalcAndShow) {
    const Outcome calc = run_kuvra({"calc", "--amount", "1200000", "--rate", "24", "--term", "360", "--period", "30",
                                    "--date", "2024-01-15", "--payment", "2024-07-15:3000000"});
    EXPECT_EQ(calc.status, 3);
    EXPECT_EQ(calc.out, "-138427\n");
    EXPECT_EQ(calc.err, "kuvra: a run would hold this loan for review: the installment -138427 is not above 0\n");

    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    two_loans(file, {"UPDATE MSP SET AMORTIZACION = 0 WHERE KEY_A = 'ODD'"});
    const Outcome shown = run_kuvra({"show", file.string(), "ODD", "LOAN"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\nInstallment 1224000\nA run holds this loan for review and saves no installment for "
                             "it (unless --save-held): AMORTIZACION 0 is not above 0. It keeps its stored "
                             "installment 5000 meanwhile.\n"),
              std::string::npos)
        << shown.out;
    const Outcome json = run_kuvra({"show", file.string(), "ODD", "LOAN", "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out)["held"], "AMORTIZACION 0 is not above 0");
    const Outcome good = run_kuvra({"show", file.string(), "GOOD", "LOAN", "--json"});
    EXPECT_TRUE(nlohmann::json::parse(good.out)["held"].is_null());
}

}  // namespace
}  // namespace kuvra::test
