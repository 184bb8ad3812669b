// Bad input of every kind: one line naming the file, row or flag and what is
// wrong, exit status 2 for a usage error and 1 for a data error, nothing on
// standard output, and the database file byte for byte as it was.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "host_support.hpp"

namespace kuvra::test {
namespace {

struct BadInput {
    const char* name;
    std::vector<std::string> arguments;  // "{dir}" stands for the test's folder
    int status;
    std::string message;                 // the whole of standard error
    std::string unchanged;               // a file that must stay as it was
};

std::string expand(std::string text, const std::string& dir) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

class BadInputs : public ::testing::TestWithParam<BadInput> {
protected:
    static void SetUpTestSuite() {
        folder_ = new Scratch;
        const Scratch& f = *folder_;
        init_database(f / "good.db");
        {
            Sqlite db(f / "good.db");
            db.add_concept("STD", "STD", "NOMINAL");
            db.add_loan(typical_loan("BANK", "LOAN-1", "STD"));
            db.add_payment("BANK", "LOAN-1", "2024-07-15", 300000);
        }
        for (const char* name : {"baddate.db", "badlib.db", "nocolumn.db"}) fs::copy_file(f / "good.db", f / name);
        {
            Sqlite db(f / "baddate.db");
            db.exec("PRAGMA ignore_check_constraints = ON");
            auto loan = typical_loan("BANK", "BAD", "STD");
            loan.date = "2023-02-30";
            db.add_loan(loan);
        }
        {
            Sqlite db(f / "badlib.db");
            db.exec("PRAGMA ignore_check_constraints = ON");
            db.exec("UPDATE LIB SET DATE = '2024-13-01'");
        }
        {
            Sqlite db(f / "nocolumn.db");
            db.exec("ALTER TABLE MSP DROP COLUMN Cuota");
        }
        {
            Sqlite db(f / "bare.db");
            db.exec("CREATE TABLE other (x)");
        }
        std::ofstream(f / "notdb.txt") << "loans, one a line\n";
        std::ofstream(f / "postgres:notdb") << "a file whose name reads as a URI mistyped\n";
        std::ofstream(f / "empty.db");
        fs::create_directory(f / "sub");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static Scratch* folder_;
};

Scratch* BadInputs::folder_ = nullptr;

TEST_P(BadInputs, GetsOneLineAndTheRightStatusAndChangeNothing) {
    const auto& c = GetParam();
    const std::string dir = folder_->path().string();
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(expand(argument, dir));
    const fs::path watched = c.unchanged.empty() ? fs::path() : folder_->path() / c.unchanged;
    const std::string before = watched.empty() ? std::string() : file_bytes(watched);

    const Outcome outcome = run_kuvra(arguments, {folder_->path(), {}});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, expand(c.message, dir) + "\n");
    EXPECT_EQ(outcome.out, "");
    if (!watched.empty()) {
        EXPECT_EQ(file_bytes(watched), before) << watched;
        EXPECT_FALSE(fs::exists(watched.string() + "-wal") && fs::file_size(watched.string() + "-wal") > 0);
    }
}

const std::string see_help = " (see kuvra --help)";
const std::vector<std::string> calc_base = {"calc", "--amount", "1000", "--rate", "24", "--term", "360",
                                            "--period", "30"};
// calc of a loan at 24 % with the amount, term and period given.
std::vector<std::string> calc_of(const char* amount, const char* term, const char* period) {
    return {"calc", "--amount", amount, "--rate", "24", "--term", term, "--period", period};
}
// calc of the base loan at the rate `rate`.
std::vector<std::string> calc_of_rate(const char* rate) {
    return {"calc", "--amount", "1000", "--rate", rate, "--term", "360", "--period", "30"};
}
std::vector<std::string> calc_with(std::vector<std::string> more) {
    auto arguments = calc_base;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BadInputs,
    ::testing::Values(
        BadInput{"NoCommand", {}, 2, "kuvra: a command is required: init, demo, run, status, cancel, show, history, change, copy, calc, apr, payrun or settle" + see_help, ""},
        BadInput{"UnknownCommand",
                 {"frobnicate", "good.db"},
                 2,
                 "kuvra: 'frobnicate' is not a command; the commands are init, demo, run, status, cancel, show, history, change, copy, calc, apr, payrun, settle, help or completion" + see_help,
                 "good.db"},
        BadInput{"UnknownFlag", {"run", "good.db", "--fast"}, 2,
                 "kuvra: --fast: no such flag of kuvra run (see kuvra run --help)", "good.db"},
        // A near miss names what was meant; a word no command takes names
        // what the command takes; a missing one says what it is.
        BadInput{"MistypedFlag", {"run", "good.db", "4", "--thread"}, 2,
                 "kuvra: --thread: no such flag of kuvra run; did you mean --threads? (see kuvra run --help)",
                 "good.db"},
        BadInput{"MistypedFlagWithItsValue", {"run", "good.db", "--tread=4"}, 2,
                 "kuvra: --tread: no such flag of kuvra run; did you mean --threads? (see kuvra run --help)",
                 "good.db"},
        BadInput{"MistypedCommand", {"shwo", "good.db"}, 2,
                 "kuvra: 'shwo' is not a command (did you mean show?); the commands are init, demo, run, status, "
                 "cancel, show, history, change, copy, calc, apr, payrun, settle, help or completion" + see_help,
                 "good.db"},
        BadInput{"MistypedProgramFlag", {"--versoin"}, 2,
                 "kuvra: --versoin: no such flag; did you mean --version?" + see_help, ""},
        BadInput{"ShortVersionFlag", {"-v"}, 2, "kuvra: -v: no such flag; did you mean --version?" + see_help, ""},
        BadInput{"OneArgumentTooMany", {"show", "good.db", "BANK", "LOAN-1", "LOAN-2"}, 2,
                 "kuvra: 'LOAN-2': one argument too many; kuvra show takes FILE KEY_A KEY_B (see kuvra show --help)",
                 "good.db"},
        BadInput{"FlagValueMissing", {"run", "good.db", "--threads"}, 2,
                 "kuvra: --threads: the value is missing (N) (see kuvra run --help)", "good.db"},
        // Every place to write (a page, a report, a trace folder, a new
        // database) is refused alike when the name is empty, names a folder
        // (for a folder: something else) or lies in no folder, before any
        // work. The report's rows are with its other faults (changes_test).
        BadInput{"PageWithAnEmptyName", calc_with({"--html", ""}), 2, "kuvra: --html: the file name is empty", ""},
        BadInput{"PageInAMissingFolder", {"show", "good.db", "BANK", "LOAN-1", "--html", "nofolder/page.html"}, 2,
                 "kuvra: --html: {dir}/nofolder/page.html: no such folder {dir}/nofolder", "good.db"},
        BadInput{"PageOntoAFolder", {"show", "good.db", "BANK", "LOAN-1", "--html", "sub"}, 2,
                 "kuvra: --html: {dir}/sub: is a folder, not a file for the page", "good.db"},
        BadInput{"CalcPageOntoAFolder", calc_with({"--html", "sub/"}), 2,
                 "kuvra: --html: {dir}/sub/: is a folder, not a file for the page", ""},
        BadInput{"TraceDirWithAnEmptyName", {"run", "good.db", "--trace-dir", ""}, 2,
                 "kuvra: --trace-dir: the folder name is empty", "good.db"},
        BadInput{"TraceDirInAMissingFolder", {"run", "good.db", "--dry-run", "--trace-dir", "nofolder/traces"}, 2,
                 "kuvra: --trace-dir: {dir}/nofolder/traces: no such folder {dir}/nofolder", "good.db"},
        BadInput{"TraceDirThatIsAFile", {"run", "good.db", "--trace-dir", "notdb.txt"}, 2,
                 "kuvra: --trace-dir: {dir}/notdb.txt: is not a folder", "good.db"},
        BadInput{"InitOnAFolder", {"init", "sub"}, 2, "kuvra: {dir}/sub: is a folder, not a database file", ""},
        BadInput{"InitInAMissingFolder", {"init", "nofolder/x.db"}, 2,
                 "kuvra: {dir}/nofolder/x.db: no such folder {dir}/nofolder", ""},
        BadInput{"InitEmptyFileName", {"init", ""}, 2, "kuvra: FILE: the file name is empty", ""},
        BadInput{"FlagGivenTwice", calc_with({"--html", "{dir}/a.html", "--html", "{dir}/b.html"}), 2,
                 "kuvra: --html: given 2 times; give it once (see kuvra calc --help)", ""},
        // A value the parser's message quotes, of 100 kB, which once ran the
        // message's reading out of stack.
        BadInput{"FlagValueOf100kB", {"calc", "--json=" + std::string(100000, 'x')}, 2,
                 "kuvra: Could not convert: --json = " + std::string(100000, 'x') + " (see kuvra calc --help)", ""},
        BadInput{"StatusInAnUnknownFormat", {"status", "good.db", "--format", "xml"}, 2,
                 "kuvra: --format: 'xml' is none of text, json and openmetrics", "good.db"},
        BadInput{"StatusInTwoFormats", {"status", "good.db", "--json", "--format", "openmetrics"}, 2,
                 "kuvra: --json and --format openmetrics: choose one", "good.db"},
        BadInput{"StatusMissingFile", {"status"}, 2,
                 "kuvra: FILE is missing: kuvra status takes FILE (see kuvra status --help)", ""},
        BadInput{"RunMissingFile", {"run", "missing.db"}, 2, "kuvra: {dir}/missing.db: no such file", ""},
        // Every message names a file by its absolute path, however typed.
        BadInput{"ShowNoSuchFile", {"show", "missing.db", "BANK", "LOAN-1"}, 2,
                 "kuvra: {dir}/missing.db: no such file", ""},
        BadInput{"StatusNoSuchFile", {"status", "./missing.db"}, 2, "kuvra: {dir}/./missing.db: no such file", ""},
        BadInput{"StatusFolder", {"status", "sub"}, 2, "kuvra: {dir}/sub: is a folder, not a database file", ""},
        BadInput{"CopyOntoAFolder", {"copy", "good.db", "sub"}, 2, "kuvra: {dir}/sub: is a folder, not a database file",
                 "good.db"},
        BadInput{"CopyFromAFolder", {"copy", "sub", "target.db"}, 2,
                 "kuvra: {dir}/sub: is a folder, not a database file", ""},
        // An empty name names no file, and the line says which argument.
        BadInput{"ShowEmptyFileName", {"show", "", "BANK", "LOAN-1"}, 2, "kuvra: FILE: the file name is empty", ""},
        BadInput{"RunEmptyFileName", {"run", ""}, 2, "kuvra: FILE: the file name is empty", ""},
        BadInput{"StatusEmptyFileName", {"status", ""}, 2, "kuvra: FILE: the file name is empty", ""},
        BadInput{"DemoEmptyFileName", {"demo", ""}, 2, "kuvra: FILE: the file name is empty", ""},
        BadInput{"CopyEmptySource", {"copy", "", "target.db"}, 2, "kuvra: SOURCE: the file name is empty", ""},
        BadInput{"CopyEmptyTarget", {"copy", "good.db", ""}, 2, "kuvra: TARGET: the file name is empty", "good.db"},
        // A URI with a typo in its scheme or its slashes is no file name:
        // its password is masked, and no file is looked for or made. A file
        // of that name is the file meant.
        BadInput{"ShowOfAUriASlashShort", {"show", "postgres:/oops", "BANK", "LOAN-1"}, 2,
                 "kuvra: FILE: 'postgres:/oops' is not a postgresql:// URI", ""},
        BadInput{"RunOfAUriWithoutSlashes", {"run", "postgresql:u:secret@h/d"}, 2,
                 "kuvra: FILE: 'postgresql:u:***@h/d' is not a postgresql:// URI", ""},
        BadInput{"InitOfAMisspelledScheme", {"init", "postgressql://u@h/d"}, 2,
                 "kuvra: FILE: 'postgressql://u@h/d' is not a postgresql:// URI", ""},
        BadInput{"CopyToAUriASlashShort", {"copy", "good.db", "postgresql:/u:secret@h/d"}, 2,
                 "kuvra: TARGET: 'postgresql:/u:***@h/d' is not a postgresql:// URI", "good.db"},
        BadInput{"StatusOfAFileNamedLikeAUri", {"status", "postgres:notdb"}, 1,
                 "kuvra: {dir}/postgres:notdb: not an SQLite database", "postgres:notdb"},
        BadInput{"RunFolder", {"run", "sub"}, 2, "kuvra: {dir}/sub: is a folder, not a database file", ""},
        BadInput{"RunNotSqlite", {"run", "notdb.txt"}, 1, "kuvra: {dir}/notdb.txt: not an SQLite database",
                 "notdb.txt"},
        BadInput{"RunEmptyFile", {"run", "empty.db"}, 1, "kuvra: {dir}/empty.db: an empty file, not a kuvra database",
                 "empty.db"},
        BadInput{"RunNoTables", {"run", "bare.db"}, 1, "kuvra: {dir}/bare.db: not a kuvra database: no table CMP",
                 "bare.db"},
        BadInput{"RunMissingColumn", {"run", "nocolumn.db"}, 1,
                 "kuvra: {dir}/nocolumn.db: not a kuvra database: table MSP has no column Cuota", "nocolumn.db"},
        BadInput{"RunLoanDateThatDoesNotExist", {"run", "baddate.db"}, 1,
                 "kuvra: {dir}/baddate.db: table MSP, row 2 (KEY_A 'BANK', KEY_B 'BAD'): DATE '2023-02-30' is not a "
                 "valid calendar date (YYYY-MM-DD)",
                 "baddate.db"},
        BadInput{"RunPaymentDateThatDoesNotExist", {"run", "badlib.db"}, 1,
                 "kuvra: {dir}/badlib.db: table LIB, row 1 (KEY_A 'BANK', KEY_B 'LOAN-1'): DATE '2024-13-01' is not "
                 "a valid calendar date (YYYY-MM-DD)",
                 "badlib.db"},
        BadInput{"ShowLoanDateThatDoesNotExist", {"show", "baddate.db", "BANK", "BAD"}, 1,
                 "kuvra: {dir}/baddate.db: table MSP, row 2 (KEY_A 'BANK', KEY_B 'BAD'): DATE '2023-02-30' is not a "
                 "valid calendar date (YYYY-MM-DD)",
                 "baddate.db"},
        BadInput{"RunNegativeThreads", {"run", "good.db", "--threads", "-3"}, 2,
                 "kuvra: --threads: '-3' is not a whole number from 1 to 1024", "good.db"},
        BadInput{"RunZeroThreads", {"run", "good.db", "--threads=0"}, 2,
                 "kuvra: --threads: '0' is not a whole number from 1 to 1024", "good.db"},
        BadInput{"RunThreadsNotANumber", {"run", "good.db", "--threads", "many"}, 2,
                 "kuvra: --threads: 'many' is not a whole number from 1 to 1024", "good.db"},
        BadInput{"RunNegativeWait", {"run", "good.db", "--wait", "-1"}, 2,
                 "kuvra: --wait: '-1' is not a number of seconds from 0 to 86400", "good.db"},
        BadInput{"ShowNoSuchLoan", {"show", "good.db", "BANK", "NOPE"}, 1,
                 "kuvra: {dir}/good.db: no loan with KEY_A 'BANK' and KEY_B 'NOPE'", "good.db"},
        BadInput{"ShowKeyWithALineBreak", {"show", "good.db", "BANK", "A\nB"}, 1,
                 "kuvra: {dir}/good.db: no loan with KEY_A 'BANK' and KEY_B 'A\\x0aB'", "good.db"},
        BadInput{"ShowMissingKey", {"show", "good.db", "BANK"}, 2,
                 "kuvra: KEY_B is missing: kuvra show takes FILE KEY_A KEY_B (see kuvra show --help)", "good.db"},
        BadInput{"InitOnAFileThatIsNoDatabase", {"init", "notdb.txt"}, 1,
                 "kuvra: {dir}/notdb.txt: not an SQLite database; init leaves it as it is", "notdb.txt"},
        BadInput{"InitOnADatabaseOfAnotherKind", {"init", "bare.db"}, 1,
                 "kuvra: {dir}/bare.db: not a kuvra database: no table CMP; init leaves it as it is", "bare.db"},
        BadInput{"DemoOverOtherData", {"demo", "good.db"}, 1,
                 "kuvra: {dir}/good.db: holds other data than the demo and is left as it is; give the demo a file of "
                 "its own",
                 "good.db"},
        BadInput{"CopyMissingSource", {"copy", "{dir}/missing.db", "{dir}/target.db"}, 2,
                 "kuvra: {dir}/missing.db: no such file", ""},
        BadInput{"CopySourceNotSqlite", {"copy", "{dir}/notdb.txt", "{dir}/target.db"}, 1,
                 "kuvra: {dir}/notdb.txt: not an SQLite database", "notdb.txt"},
        BadInput{"CopyIntoAMissingFolder", {"copy", "{dir}/good.db", "{dir}/nofolder/x.db"}, 2,
                 "kuvra: {dir}/nofolder/x.db: no such folder {dir}/nofolder", "good.db"},
        BadInput{"CopyOntoAFileThatIsNoDatabase", {"copy", "{dir}/good.db", "{dir}/notdb.txt"}, 1,
                 "kuvra: {dir}/notdb.txt: not an SQLite database", "notdb.txt"},
        BadInput{"CopyOntoADatabaseOfAnotherKind", {"copy", "{dir}/good.db", "{dir}/bare.db"}, 1,
                 "kuvra: {dir}/bare.db: not a kuvra database: no table CMP", "bare.db"},
        BadInput{"CopyOntoADatabaseWithRows", {"copy", "{dir}/good.db", "{dir}/good.db"}, 1,
                 "kuvra: {dir}/good.db: holds kuvra rows already and is left as it is; --replace replaces them",
                 "good.db"},
        BadInput{"CopyOfARowThatCannotFillARecord", {"copy", "{dir}/baddate.db", "{dir}/target.db"}, 1,
                 "kuvra: {dir}/baddate.db: table MSP, row 2 (KEY_A 'BANK', KEY_B 'BAD'): DATE '2023-02-30' is not a "
                 "valid calendar date (YYYY-MM-DD)",
                 "baddate.db"},
        BadInput{"CopyOntoTablesThatLackAColumn", {"copy", "{dir}/good.db", "{dir}/nocolumn.db"}, 1,
                 "kuvra: {dir}/nocolumn.db: not a kuvra database: table MSP has no column Cuota",
                 "nocolumn.db"},
        BadInput{"CalcAmountNotANumber", {"calc", "--amount", "12O0", "--rate", "24", "--term", "360", "--period", "30"},
                 2, "kuvra: --amount: '12O0' is not a number", ""},
        BadInput{"CalcRateTooLarge", {"calc", "--amount", "1", "--rate", "1e999", "--term", "360", "--period", "30"},
                 2, "kuvra: --rate: '1e999' is not a number", ""},
        // A term in days its record cannot hold, or no whole number, names
        // the days a loan can have; 0 and below are the loan rule's (below).
        BadInput{"CalcTermWithAFraction", {"calc", "--amount", "1", "--rate", "24", "--term", "360.5", "--period", "30"},
                 2, "kuvra: --term: '360.5' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcTermPastTheRecord", calc_of("1000", "99999999999", "30"), 2,
                 "kuvra: --term: '99999999999' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcTermOneDayPastTheRecord", calc_of("1000", "2147483648", "30"), 2,
                 "kuvra: --term: '2147483648' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcTermFarBelowTheRecord", calc_of("1000", "-99999999999", "30"), 2,
                 "kuvra: --term: '-99999999999' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcPeriodPastTheRecord", calc_of("1000", "360", "4294967296"), 2,
                 "kuvra: --period: '4294967296' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcInterestPeriodPastTheRecord", calc_with({"--interest-period", "1e3"}), 2,
                 "kuvra: --interest-period: '1e3' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcGracePastTheRecord", calc_with({"--grace", "99999999999"}), 2,
                 "kuvra: --grace: '99999999999' is not a whole number from 0 to 2147483647", ""},
        BadInput{"CalcTermAtTheRecordsMost", calc_of("1000", "2147483647", "4294967295"), 2,
                 "kuvra: --period: '4294967295' is not a whole number from 1 to 2147483647", ""},
        BadInput{"CalcMissingAmount", {"calc", "--rate", "24", "--term", "360", "--period", "30"}, 2,
                 "kuvra: --amount is missing: loan amount (see kuvra calc --help)", ""},
        BadInput{"CalcDateThatDoesNotExist", calc_with({"--date", "2023-02-29"}), 2,
                 "kuvra: --date: '2023-02-29' is not a valid calendar date (YYYY-MM-DD)", ""},
        BadInput{"CalcDateInAnotherForm", calc_with({"--date", "15/01/2024"}), 2,
                 "kuvra: --date: '15/01/2024' is not a valid calendar date (YYYY-MM-DD)", ""},
        BadInput{"CalcPaymentWithoutAmount", calc_with({"--payment", "2024-07-15"}), 2,
                 "kuvra: --payment: '2024-07-15' is not DATE:AMOUNT (for instance 2024-07-15:300000)", ""},
        BadInput{"CalcPaymentDateThatDoesNotExist", calc_with({"--payment", "2024-06-31:100"}), 2,
                 "kuvra: --payment: '2024-06-31' is not a valid calendar date (YYYY-MM-DD)", ""},
        BadInput{"CalcPaymentAmountNotANumber", calc_with({"--payment", "2024-07-15:lots"}), 2,
                 "kuvra: --payment: 'lots' is not a number", ""},
        BadInput{"CalcCalendarOfNeither", calc_with({"--calendar", "366"}), 2,
                 "kuvra: --calendar: '366' is neither 360 nor 365", ""},
        BadInput{"CalcPeriodsPerYearWithoutEffective", calc_with({"--per-year", "4"}), 2,
                 "kuvra: --per-year: goes with --effective only", ""},
        BadInput{"CalcPeriodsPerYearOverNine", calc_with({"--effective", "--per-year", "12"}), 2,
                 "kuvra: --per-year: '12' is not a whole number from 1 to 9", ""},
        // Loans that are no loans: the library would print a number for
        // each (a grace past the term: a negative installment; an amount of
        // 10^20: digits past its exact arithmetic).
        BadInput{"CalcGracePastTheTerm", calc_with({"--grace", "400"}), 2,
                 "kuvra: --grace: '400' is not below the term of 360 days", ""},
        BadInput{"CalcGraceAsLongAsTheTerm", calc_with({"--grace", "360"}), 2,
                 "kuvra: --grace: '360' is not below the term of 360 days", ""},
        BadInput{"CalcNegativeGrace", calc_with({"--grace", "-30"}), 2, "kuvra: --grace: '-30' is below 0", ""},
        BadInput{"CalcNegativeTerm", calc_of("1000", "-360", "30"), 2, "kuvra: --term: '-360' is not above 0", ""},
        BadInput{"CalcZeroTerm", calc_of("1000", "0", "30"), 2, "kuvra: --term: '0' is not above 0", ""},
        BadInput{"CalcNegativeAmount", calc_of("-1000", "360", "30"), 2, "kuvra: --amount: '-1000' is not above 0", ""},
        BadInput{"CalcZeroAmount", calc_of("-0", "360", "30"), 2, "kuvra: --amount: '-0' is not above 0", ""},
        BadInput{"CalcAmountOf10To20", calc_of("1e20", "360", "30"), 2,
                 "kuvra: --amount: '1e20' is not below 10^20", ""},
        BadInput{"CalcAmountOf10To30", calc_of("1e30", "360", "30"), 2,
                 "kuvra: --amount: '1e30' is not below 10^20", ""},
        BadInput{"CalcZeroPeriod", calc_of("1000", "360", "0"), 2, "kuvra: --period: '0' is not above 0", ""},
        BadInput{"CalcNegativePeriod", calc_of("1000", "360", "-30"), 2, "kuvra: --period: '-30' is not above 0", ""},
        BadInput{"CalcZeroInterestPeriod", calc_with({"--interest-period", "0"}), 2,
                 "kuvra: --interest-period: '0' is not above 0", ""},
        BadInput{"CalcPaymentOf10To30", calc_with({"--payment", "2024-07-15:1e30"}), 2,
                 "kuvra: --payment: '2024-07-15:1e30' has an amount whose size is not below 10^20", ""},
        BadInput{"CalcPaymentOfMinus10To20", calc_with({"--payment", "2024-07-15:-1e20"}), 2,
                 "kuvra: --payment: '2024-07-15:-1e20' has an amount whose size is not below 10^20", ""},
        // The rest of the rule of what a loan is, as a run holds such loans:
        // a rate below 0 (87481 and a negative total interest), a payment
        // below 0 (the library passes it over), a term shorter than one
        // period (3647894 on 1200000).
        BadInput{"CalcNegativeRate", calc_of_rate("-5"), 2, "kuvra: --rate: '-5' is below 0", ""},
        BadInput{"CalcNegativePayment", calc_with({"--payment", "2024-07-15:-300000"}), 2,
                 "kuvra: --payment: '2024-07-15:-300000' has an amount below 0", ""},
        BadInput{"CalcTermBelowOnePeriod", calc_of("1000", "10", "30"), 2,
                 "kuvra: --term: '10' is below one installment period of 30 days", ""},
        BadInput{"CalcTermLessGraceBelowOnePeriod", calc_with({"--grace", "340"}), 2,
                 "kuvra: --term: '360' less the grace of 340 days is below one installment period of 30 days", ""},
        BadInput{"CalcInterestPeriodOfMinus30", calc_with({"--interest-period", "-30"}), 2,
                 "kuvra: --interest-period: '-30' is not above 0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that is there but cannot be read is a data error (exit status 1),
// not a usage error: the name is right, the system stands in the way. Root
// reads any file, so as root each command runs as the user nobody, through
// setpriv: a copy of the program and its library beside the file, where
// nobody reaches them wherever the build tree lies (a clone in a folder
// closed to other accounts, say).
TEST(UnreadableFile, IsADataErrorForEveryCommand) {
    Scratch folder;
    const fs::path file = folder / "locked.db";
    typical_database(file);
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const std::string before = file_bytes(file);
    fs::permissions(file, fs::perms::none);
    const bool root = ::geteuid() == 0;
    const fs::path setpriv = "/usr/bin/setpriv";
    const fs::path programs = folder / "bin";
    if (root) {
        fs::create_directory(programs);
        fs::copy_file(KUVRA_PROGRAM, programs / "kuvra");
        // The library under each of its names (the links among them kept).
        for (const auto& entry : fs::directory_iterator(fs::path(KUVRA_LIBRARY_PATH).parent_path())) {
            if (entry.path().filename().string().starts_with("libkuvra.so")) {
                fs::copy(entry.path(), programs / entry.path().filename(), fs::copy_options::copy_symlinks);
            }
        }
    }
    const auto run_unprivileged = [&](std::vector<std::string> arguments) {
        if (!root) return run_kuvra(arguments);
        arguments.insert(arguments.begin(),
                         {"--reuid=65534", "--regid=65534", "--clear-groups", (programs / "kuvra").string()});
        return run_program(setpriv, arguments, {{}, {"LD_LIBRARY_PATH=" + programs.string()}});
    };
    if (root) {
        if (!fs::exists(setpriv)) GTEST_SKIP() << "running as root without " << setpriv << " to run as nobody";
        const Outcome version = run_unprivileged({"--version"});
        if (version.status != 0) GTEST_SKIP() << "the program cannot run as nobody here: " << version.err;
    }
    const std::string cannot = "kuvra: " + file.string() + ": cannot be read: Permission denied";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"show", file.string(), "DEMO", "TYPICAL"}, cannot},
        {{"status", file.string()}, cannot},
        {{"run", file.string()}, cannot},
        {{"copy", file.string(), (folder / "copy.db").string()}, cannot},
        {{"demo", file.string()}, cannot},
        {{"init", file.string()}, cannot + "; init leaves it as it is"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = run_unprivileged(arguments);
        EXPECT_EQ(outcome.status, 1) << arguments.front();
        EXPECT_EQ(outcome.err, message + "\n") << arguments.front();
        EXPECT_EQ(outcome.out, "") << arguments.front();
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file_bytes(file), before);
    EXPECT_FALSE(fs::exists(folder / "copy.db"));
}

TEST(Init, CreatesTheSchemaInWalModeAndLeavesAnExistingDatabaseAlone) {
    Scratch folder;
    const fs::path file = folder / "new.db";
    const Outcome created = run_kuvra({"init", file.string()});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "");
    {
        Sqlite db(file);
        EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(db.number("PRAGMA application_id"), 1263883858);
        EXPECT_EQ(db.number("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                            "('CMP', 'SETTINGS', 'LIB', 'MSP')"),
                  4);
        db.add_concept("STD", "STD", "NOMINAL");
    }
    const std::string before = file_bytes(file);
    const Outcome again = run_kuvra({"init", file.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "kuvra: " + file.string() + ": a kuvra database already; left as it is\n");
    EXPECT_EQ(file_bytes(file), before);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"new.db"}) << "no temporary file left next to it";

    // A name typed relative to the folder it runs in is named by its
    // absolute path.
    const Launch here{folder.path(), {}};
    const Outcome relative = run_kuvra({"init", "other.db"}, here);
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.err, "kuvra: created the kuvra database " + (folder / "other.db").string() + "\n");
    const Outcome relative_again = run_kuvra({"init", "other.db"}, here);
    EXPECT_EQ(relative_again.err,
              "kuvra: " + (folder / "other.db").string() + ": a kuvra database already; left as it is\n");
}

}  // namespace
}  // namespace kuvra::test
