// Changes of a loan's terms during its life (`kuvra change`): the figures
// of published examples written out, the invariants every change keeps
// over generated loans, change and undo on both backends leaving the loan's
// row and payments byte for byte as they were, every refusal in one line
// with nothing changed, and a file of changes in one transaction.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

using nlohmann::json;

// A loan of 30-day periods on 30/360 at a nominal rate prorated over its
// period, under the concept STD.
Sqlite::Loan monthly(const std::string& key_a, const std::string& key_b, const std::string& date, double amount,
                     int months, double rate) {
    return {key_a, key_b, "STD", date, amount, months * 30, 30, rate, 30, 0, ""};
}

// A database of `loans`, each with the installment a run saved.
void database_of(const fs::path& file, const std::vector<Sqlite::Loan>& loans) {
    init_database(file);
    {
        Sqlite db(file);
        db.add_concept("STD", "STD", "NOMINAL");
        for (const auto& loan : loans) db.add_loan(loan);
    }
    const Outcome run = run_kuvra({"run", file.string(), "--threads", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
}

// The shortest text that reads back as `value`.
std::string format_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

json json_of(const Outcome& outcome) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (outcome.status != 0) return json::object();
    return json::parse(outcome.out);
}

// The loan's rows in MSP and LIB, every value exactly, as the backend
// holds them.
std::string loan_rows(KuvraDb& db) {
    if (db.backend() == Backend::postgres) return pg_state(db.argument());
    return db.text(
        "SELECT group_concat(line, char(10)) FROM (SELECT 'MSP|' || KEY_A || '|' || KEY_B || '|' || DATE || '|' || "
        "printf('%!.17g', Valor) || '|' || PLAZO || '|' || AMORTIZACION || '|' || printf('%!.17g', I) || '|' || Per_I "
        "|| '|' || PER_GR_K || '|' || ifnull(printf('%!.17g', Cuota), 'NULL') AS line FROM MSP UNION ALL SELECT "
        "'LIB|' || rowid || '|' || KEY_A || '|' || KEY_B || '|' || DATE || '|' || printf('%!.17g', Valor) || '|' || "
        "hex(MARK) FROM LIB ORDER BY line)");
}

// A published example: the loan, its installment before, the change and
// what the change gives.
struct Example {
    const char* name;
    Sqlite::Loan loan;
    double installment_before;
    std::vector<std::string> change;  // the flags after KEY_A KEY_B
    double balance;                   // on the change's date
    std::string date_after;
    double amount_after;
    int term_after;
    double installment_after;
};

class PublishedExample : public ::testing::TestWithParam<Example> {};

TEST_P(PublishedExample, GivesTheFiguresWrittenOut) {
    const Example& example = GetParam();
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    database_of(file, {example.loan});
    std::vector<std::string> arguments = {"change", file.string(), example.loan.key_a, example.loan.key_b};
    arguments.insert(arguments.end(), example.change.begin(), example.change.end());
    arguments.insert(arguments.end(), {"--dry-run", "--json"});
    const json document = json_of(run_kuvra(arguments));
    ASSERT_FALSE(document.empty());
    EXPECT_EQ(document.at("before").at("installment"), example.installment_before);
    EXPECT_EQ(document.at("balance"), example.balance);
    EXPECT_EQ(document.at("after").at("date"), example.date_after);
    EXPECT_EQ(document.at("after").at("amount"), example.amount_after);
    EXPECT_EQ(document.at("after").at("term"), example.term_after);
    EXPECT_EQ(document.at("after").at("installment"), example.installment_after);
    EXPECT_EQ(document.at("version"), nullptr);
    // The schedule of the new terms closes at 0.
    ASSERT_FALSE(document.at("schedule").empty());
    EXPECT_EQ(document.at("schedule").back().at("closing"), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PublishedExample,
    ::testing::Values(
        // 40,000 at 8.75 % in 60 monthly installments, 9 paid, then 12
        // months of leave, re-amortized to the original end: 1,130.41 in
        // exact arithmetic; kuvra's installments of 825 (not 825.49) leave
        // 35,059 after row 9, the leave's interest adds 3,194, and 39
        // installments of 38,253 round to 1,130.
        Example{"PlanLoanAfterLeave", monthly("PLAN", "LEAVE", "2025-01-15", 40000, 60, 8.75), 825,
                {"--on", "2025-10-15", "--skip", "12", "--keep", "term"}, 35059, "2026-10-15", 38253, 1170, 1130},
        // 1,000 at no interest in 4 installments of 250, the first two
        // skipped, the same end: 2 installments of 500.
        Example{"ZeroRateSkip", monthly("ZERO", "RATE", "2025-01-15", 1000, 4, 0), 250,
                {"--on", "2025-01-15", "--skip", "2"}, 1000, "2025-03-15", 1000, 60, 500},
        // 79,000 at 6 % over 30 years, 10 years paid, 10,800 prepaid, the
        // same end: 396.27 exactly on the exact balance 66,111.72; kuvra's
        // installments of 474 leave 66,058, and 55,258 over 240 months is
        // 396.
        Example{"TextbookPrepayKeepTerm", monthly("TEXT", "BOOK", "2015-01-15", 79000, 360, 6), 474,
                {"--on", "2025-01-15", "--prepay", "10800"}, 66058, "2025-01-15", 55258, 7200, 396},
        // 300,000 at 4 % over 30 years, 5 years paid, 20,000 prepaid, the
        // installment kept: 264.25 months left exactly; kuvra's shortest
        // term within a unit of 1,432 is 7,918 days, at 1,433.
        Example{"RecastKeepInstallment", monthly("CALC", "RECAST", "2020-01-15", 300000, 360, 4), 1432,
                {"--on", "2025-01-15", "--prepay", "20000", "--keep", "installment"}, 271357, "2025-01-15", 251357,
                7918, 1433},
        // The rate raised to 18 % five days after row 9: the balance then
        // holds 42 of accrued interest.
        Example{"RateBetweenRows", monthly("RATE", "UP", "2025-01-15", 40000, 60, 8.75), 825,
                {"--on", "2025-10-20", "--rate", "18"}, 35101, "2025-10-20", 35101, 1525, 992},
        // Biweekly from row 9: to the same end (1,530 days, 109.3
        // installments of 14 days), or the 51 installments left.
        Example{"BiweeklyToTheSameEnd", monthly("BI", "WEEKLY", "2025-01-15", 40000, 60, 8.75), 825,
                {"--on", "2025-10-15", "--period", "14"}, 35059, "2025-10-15", 35059, 1530, 385},
        Example{"BiweeklyKeepingTheCount", monthly("BI", "COUNT", "2025-01-15", 40000, 60, 8.75), 825,
                {"--on", "2025-10-15", "--period", "14", "--keep", "count"}, 35059, "2025-10-15", 35059, 714, 750}),
    [](const auto& info) { return std::string(info.param.name); });

// What a change keeps, over generated loans: the new schedule closes at 0;
// its rows discounted at its period rate come to the balance within their
// rounding; --keep term keeps the last due date, --keep installment the
// installment within one unit; a skip never lowers the interest the loan
// pays over its life.
TEST(ChangeInvariants, HoldOverGeneratedLoans) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    std::mt19937 random(20270104);
    std::vector<Sqlite::Loan> loans;
    for (int index = 0; index < 24; ++index) {
        const int months = std::uniform_int_distribution<int>(12, 120)(random);
        const double amount = std::uniform_int_distribution<int>(1000, 5000000)(random);
        const double rate = std::uniform_int_distribution<int>(0, 3600)(random) / 100.0;
        loans.push_back(monthly("GEN", "L" + std::to_string(index), "2024-01-15", amount, months, rate));
    }
    database_of(file, loans);
    const char* kinds[] = {"--skip", "--prepay", "--rate", "--period"};
    for (std::size_t index = 0; index < loans.size(); ++index) {
        const Sqlite::Loan& loan = loans[index];
        SCOPED_TRACE(loan.key_b);
        const json before = json_of(run_kuvra({"show", file.string(), loan.key_a, loan.key_b, "--schedule", "--json"}));
        ASSERT_FALSE(before.empty());
        const json& rows = before.at("schedule");
        // On the date of a row in the first half.
        const std::size_t row = std::uniform_int_distribution<std::size_t>(0, rows.size() / 2)(random);
        const std::string on = rows.at(row).at("date");
        const std::string kind = kinds[index % 4];
        const bool keep_term = (index / 4) % 2 == 0;
        std::string value;
        if (kind == "--skip") value = std::to_string(1 + index % 3);
        if (kind == "--prepay") value = std::to_string(static_cast<int>(rows.at(row).at("closing").get<double>() / 3) + 1);
        if (kind == "--rate") value = "12.5";
        if (kind == "--period") value = "14";
        const std::string keep = keep_term ? "term" : (kind == "--period" ? "count" : "installment");
        const json change = json_of(run_kuvra(
            {"change", file.string(), loan.key_a, loan.key_b, "--on", on, kind, value, "--keep", keep, "--dry-run",
             "--json"}));
        ASSERT_FALSE(change.empty());
        SCOPED_TRACE(kind + " " + value + " on " + on + " keeping " + keep);
        const json& after = change.at("schedule");
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().at("closing"), 0.0);

        // Present value at the period rate, each row discounted over its
        // periods from the new loan's date (30/360: its row number of
        // periods after it, the last a part period).
        const double w = change.at("period_rate");
        const int period = change.at("after").at("period");
        const int term = change.at("after").at("term");
        double present = 0;
        for (std::size_t at = 0; at < after.size(); ++at) {
            const double periods = at + 1 == after.size() ? static_cast<double>(term) / period : at + 1.0;
            present += after[at].at("paid").get<double>() / std::pow(1 + w, periods);
        }
        const double amount = change.at("after").at("amount");
        // Each row's interest is rounded by at most half a unit.
        EXPECT_NEAR(present, amount, 0.5 * after.size() + 1e-6);

        if (keep == "term") {
            EXPECT_EQ(after.back().at("date"), rows.back().at("date"));
        }
        if (keep == "installment") {
            // Within one unit, or where a day of term moves the
            // installment by more, the nearest a whole day gives: no term
            // a day shorter or longer comes nearer.
            const double kept = change.at("before").at("installment");
            const double found = change.at("after").at("installment");
            if (std::fabs(found - kept) > 1) {
                for (const int other : {term - 1, term + 1}) {
                    const json calc = json_of(run_kuvra(
                        {"calc", "--amount", format_number(amount), "--rate", format_number(change.at("after").at("rate")),
                         "--term", std::to_string(other), "--period", std::to_string(period), "--date",
                         change.at("after").at("date"), "--json"}));
                    EXPECT_GE(std::fabs(calc.at("installment").get<double>() - kept), std::fabs(found - kept))
                        << "a term of " << other << " days";
                }
            }
        }
        if (kind == "--skip") {
            double interest_before = 0, interest_after = 0;
            for (const auto& each : rows) {
                interest_before += each.at("interest").get<double>();
                if (each.at("date").get<std::string>() <= on) interest_after += each.at("interest").get<double>();
            }
            interest_after += change.at("capitalized_interest").get<double>();
            for (const auto& each : after) interest_after += each.at("interest").get<double>();
            EXPECT_GE(interest_after, interest_before);
        }
    }
}

class ChangeAndUndo : public ::testing::TestWithParam<Backend> {};

// A change saved writes the new terms and installment, leaves out the
// scheduled payment already in the balance and keeps the one after the
// date; a run then finds nothing to change; the undo leaves the loan's row
// and payments byte for byte as they were; the history keeps both.
TEST_P(ChangeAndUndo, RestoresTheLoanByteForByte) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    init_database(file);
    {
        Sqlite built(file);
        built.add_concept("STD", "STD", "NOMINAL");
        built.add_loan(monthly("EMP0042", "LOAN7", "2025-01-15", 40000, 60, 8.75));
        built.add_payment("EMP0042", "LOAN7", "2025-05-15", 3000, "bonus");
        built.add_payment("EMP0042", "LOAN7", "2026-05-15", 2000, "bonus");
        // A mark of quotes, a comma and a backslash, kept byte for byte.
        built.add_payment("EMP0042", "LOAN7", "2025-03-15", 500, "it's \"1,5\"\\");
    }
    ASSERT_EQ(run_kuvra({"run", file.string()}).status, 0);
    KuvraDb db(GetParam(), file);
    const std::string original = loan_rows(db);
    KuvraDb built(Backend::sqlite, file);
    const std::string original_file = loan_rows(built);

    const json change = json_of(run_kuvra(
        {"change", db.argument(), "EMP0042", "LOAN7", "--on", "2025-10-15", "--skip", "2", "--json"}));
    ASSERT_FALSE(change.empty());
    EXPECT_EQ(change.at("version"), 1);
    EXPECT_EQ(change.at("payments_left_out"), 2);
    EXPECT_EQ(db.text("SELECT MARK FROM LIB WHERE DATE = '2025-03-15'"), "");
    EXPECT_EQ(db.text("SELECT MARK FROM LIB WHERE DATE = '2025-05-15'"), "");
    EXPECT_EQ(db.text("SELECT MARK FROM LIB WHERE DATE = '2026-05-15'"), "bonus");
    EXPECT_EQ(db.text("SELECT PLAZO FROM MSP"), std::to_string(change.at("after").at("term").get<int>()));
    // The library on the stored terms gives the installment saved.
    const Outcome rerun = run_kuvra({"run", db.argument()});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_NE(rerun.out.find(" 0 installments changed"), std::string::npos) << rerun.out;
    EXPECT_NE(loan_rows(db), original);

    // A copy carries the version, and the undo on the copy finds the
    // payments it changed by their place, whatever the copy's row numbers.
    const fs::path copied = scratch / "copy.db";
    const Outcome copy = run_kuvra({"copy", db.argument(), copied.string()});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_NE(copy.out.find("versions of the loans' terms: 1, SHA-256 "), std::string::npos) << copy.out;
    const Outcome undo_copy = run_kuvra({"change", copied.string(), "EMP0042", "LOAN7", "--undo"});
    EXPECT_EQ(undo_copy.status, 0) << undo_copy.err;
    KuvraDb copy_db(Backend::sqlite, copied);
    EXPECT_EQ(loan_rows(copy_db), original_file);

    const Outcome undo = run_kuvra({"change", db.argument(), "EMP0042", "LOAN7", "--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(loan_rows(db), original);

    const json history = json_of(run_kuvra({"history", db.argument(), "EMP0042", "LOAN7", "--json"}));
    ASSERT_EQ(history.at("terms").size(), 2u) << history.dump();
    EXPECT_EQ(history.at("terms")[0].at("kind"), "undo");
    EXPECT_EQ(history.at("terms")[0].at("undoes"), 1);
    EXPECT_EQ(history.at("terms")[1].at("kind"), "skip");
    const json show = json_of(run_kuvra({"show", db.argument(), "EMP0042", "LOAN7", "--json"}));
    EXPECT_EQ(show.at("terms_changes").size(), 2u);

    // Nothing is left to undo: refused, nothing changed.
    const Outcome again = run_kuvra({"change", db.argument(), "EMP0042", "LOAN7", "--undo"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "kuvra: --undo: loan 'EMP0042' / 'LOAN7': it has no change to undo\n");
    EXPECT_EQ(loan_rows(db), original);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangeAndUndo, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

struct DamagedVersion {
    const char* name;
    std::string update;   // of KUVRA_TERMS
    std::string message;  // what the line ends with
};

class DamagedTerms : public ::testing::TestWithParam<std::tuple<Backend, DamagedVersion>> {};

// A version whose row cannot be read is named in one line by history,
// show and an undo, which changes nothing.
TEST_P(DamagedTerms, IsNamedInOneLineAndNothingIsUndone) {
    const auto& [backend, damage] = GetParam();
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    database_of(file, {monthly("EMP0042", "LOAN7", "2025-01-15", 40000, 60, 8.75)});
    KuvraDb db(backend, file);
    ASSERT_EQ(run_kuvra({"change", db.argument(), "EMP0042", "LOAN7", "--on", "2025-10-15", "--rate", "9"}).status, 0);
    db.exec(damage.update);
    const std::string rows = loan_rows(db);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"history", db.argument(), "EMP0042", "LOAN7"},
          std::vector<std::string>{"show", db.argument(), "EMP0042", "LOAN7"},
          std::vector<std::string>{"change", db.argument(), "EMP0042", "LOAN7", "--undo"}}) {
        const Outcome outcome = run_kuvra(command);
        EXPECT_EQ(outcome.status, 1) << command[0];
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_NE(outcome.err.find("table KUVRA_TERMS, loan 'EMP0042' / 'LOAN7', version '1': " + damage.message),
                  std::string::npos)
            << outcome.err;
    }
    EXPECT_EQ(loan_rows(db), rows);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DamagedTerms,
    ::testing::Combine(
        ::testing::ValuesIn(both_backends),
        ::testing::Values(
            DamagedVersion{"TermsCut", "UPDATE KUVRA_TERMS SET TERMS_AFTER = 'date=2025-10-15 amount=35059'",
                           "the terms 'date=2025-10-15 amount=35059' cannot be read\n"},
            DamagedVersion{"TermsOfAnotherOrder",
                           "UPDATE KUVRA_TERMS SET TERMS_BEFORE = 'amount=1 date=2025-01-15 term=1 period=1 rate=1 "
                           "interest_period=1 grace=0 installment=none'",
                           "the terms 'amount=1 date=2025-01-15 term=1 period=1 rate=1 interest_period=1 grace=0 "
                           "installment=none' cannot be read\n"},
            DamagedVersion{"MarksOfOddLength", "UPDATE KUVRA_TERMS SET MARKS = 'abc'",
                           "the list of payments' marks cannot be read\n"},
            DamagedVersion{"MarksCutInAnEntry", "UPDATE KUVRA_TERMS SET MARKS = '0000000000'",
                           "the list of payments' marks cannot be read\n"})),
    [](const auto& info) {
        return std::string(backend_name(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

struct Refusal {
    const char* name;
    std::vector<std::string> flags;
    int status;
    std::string message;  // after "kuvra: "
};

class ChangeRefused : public ::testing::TestWithParam<Refusal> {};

// Each refusal is one line, and the database is left as it was.
TEST_P(ChangeRefused, InOneLineWithNothingChanged) {
    const Refusal& refusal = GetParam();
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    database_of(file, {monthly("EMP0042", "LOAN7", "2025-01-15", 40000, 60, 8.75)});
    const std::string before = file_bytes(file);
    std::vector<std::string> arguments = {"change", file.string(), "EMP0042", "LOAN7"};
    arguments.insert(arguments.end(), refusal.flags.begin(), refusal.flags.end());
    const Outcome outcome = run_kuvra(arguments);
    EXPECT_EQ(outcome.status, refusal.status);
    EXPECT_EQ(outcome.err, "kuvra: " + refusal.message + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(file_bytes(file), before);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ChangeRefused,
    ::testing::Values(
        Refusal{"BeforeTheLoan", {"--on", "2024-12-31", "--rate", "9"}, 1,
                "--rate: loan 'EMP0042' / 'LOAN7': the date 2024-12-31 is before the loan's date 2025-01-15"},
        Refusal{"AfterTheLastRow", {"--on", "2030-01-16", "--rate", "9"}, 1,
                "--rate: loan 'EMP0042' / 'LOAN7': the date 2030-01-16 is after the loan's last row, due "
                "2030-01-15, which repays it"},
        Refusal{"SkipPastTheEnd", {"--on", "2029-10-15", "--skip", "3"}, 1,
                "--skip: loan 'EMP0042' / 'LOAN7': skipping 3 installments after 2029-10-15 leaves none before "
                "the loan's last due date 2030-01-15"},
        Refusal{"PrepaymentBelowOneUnit", {"--on", "2025-10-15", "--prepay", "0.5"}, 2,
                "--prepay: '0.5' is below 1 unit, the least a prepayment can be"},
        Refusal{"NothingToUndo", {"--undo"}, 1, "--undo: loan 'EMP0042' / 'LOAN7': it has no change to undo"},
        Refusal{"NoSuchLoanKeep", {"--on", "2025-10-15", "--rate", "9", "--keep", "count"}, 2,
                "--rate: --keep 'count' does not go with a change of rate: term or installment"},
        Refusal{"TwoKinds", {"--on", "2025-10-15", "--rate", "9", "--skip", "1"}, 2,
                "one of --skip, --prepay, --rate, --period or --undo is required, and only one"},
        Refusal{"NoDate", {"--rate", "9"}, 2, "--on: the date of the change is required"}),
    [](const auto& info) { return std::string(info.param.name); });

// A loan's terms change between runs, never during one: a change while a
// run is under way on the file is refused in one line, and the run goes on.
TEST(ChangeDuringARun, IsRefusedAndTheRunGoesOn) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    generate_database(file, 20000);
    slow_down_saving(file);
    kuvra_test::BackgroundChild run({KUVRA_PROGRAM, "run", file.string(), "--save-held"}, scratch / "run.out");
    ASSERT_TRUE(wait_for_the_run(run, file, false));
    const Outcome change =
        run_kuvra({"change", file.string(), "ANCHOR", "TYPICAL", "--on", "2024-03-15", "--rate", "9", "--wait", "0"});
    EXPECT_EQ(change.status, 1);
    EXPECT_NE(change.err.find(" is under way: a loan's terms change between runs, never during one\n"),
              std::string::npos)
        << change.err;
    EXPECT_EQ(std::count(change.err.begin(), change.err.end(), '\n'), 1) << change.err;
    const Outcome cancel = run_kuvra({"cancel", file.string()});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_EQ(run.wait(), 0) << run.output();
    Sqlite db(file);
    EXPECT_EQ(db.number("SELECT count(*) FROM KUVRA_TERMS"), 0);
}

// A file of changes is made in one transaction: two changes of one loan in
// turn and the undo of the second, beside a change of another; a file
// with one change that cannot be made saves none.
class ChangesFile : public ::testing::TestWithParam<Backend> {};

TEST_P(ChangesFile, AllInOneTransactionOrNone) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    database_of(file, {monthly("EMP0042", "LOAN7", "2025-01-15", 40000, 60, 8.75),
                       monthly("EMP, 7", "Z\"Q", "2025-01-15", 1000, 4, 0)});
    KuvraDb db(GetParam(), file);
    const fs::path changes = scratch / "changes.csv";
    std::ofstream(changes) << "key_a,key_b,on,kind,value,keep\r\n"
                              "EMP0042,LOAN7,2025-10-15,prepay,5000,installment\r\n"
                              "EMP0042,LOAN7,2025-11-15,rate,18,\r\n"
                              "EMP0042,LOAN7,,undo,,\r\n"
                              "\"EMP, 7\",\"Z\"\"Q\",2025-01-15,skip,2,term\r\n";
    const json document = json_of(run_kuvra({"change", db.argument(), "--from", changes.string(), "--json"}));
    ASSERT_EQ(document.at("changes").size(), 4u) << document.dump();
    EXPECT_EQ(document.at("saved"), true);
    EXPECT_EQ(document.at("changes")[2].at("undoes"), 2);
    EXPECT_EQ(document.at("changes")[2].at("after"), document.at("changes")[0].at("after"));
    EXPECT_EQ(document.at("changes")[3].at("after").at("installment"), 500.0);
    EXPECT_EQ(db.text("SELECT count(*) FROM KUVRA_TERMS"), "4");
    EXPECT_EQ(std::stod(db.text("SELECT Cuota FROM MSP WHERE KEY_A = 'EMP0042'")),
              document.at("changes")[0].at("after").at("installment").get<double>());

    const std::string before = loan_rows(db);
    const std::string versions = db.text("SELECT count(*) FROM KUVRA_TERMS");
    std::ofstream(changes) << "key_a,key_b,on,kind,value,keep\n"
                              "EMP0042,LOAN7,2025-10-15,rate,9,\n"
                              "EMP0042,LOAN8,2025-10-15,rate,9,\n";
    const Outcome refused = run_kuvra({"change", db.argument(), "--from", changes.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kuvra: " + fs::absolute(changes).string() +
                               " line 3: loan 'EMP0042' / 'LOAN8': no such loan in the " +
                               (GetParam() == Backend::sqlite ? "file " + fs::absolute(file).string()
                                                              : "database " + db.argument()) +
                               "\n");
    EXPECT_EQ(loan_rows(db), before);
    EXPECT_EQ(db.text("SELECT count(*) FROM KUVRA_TERMS"), versions);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangesFile, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace
}  // namespace kuvra::test
