// The pay run, end to end on both backends: the kuvra program run on a real
// SQLite file and on a database of the test server. Cases written out by
// hand, each a sequence of pay runs with the CSV each must write; the same
// pay date twice, a redo, an earlier date, a dry run, bad pay files, a pay
// run killed while it records, and pay runs at once on one server.
#include <signal.h>

#include <chrono>
#include <memory>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// Four loans of three employees, whose schedules are known:
//   E1/L1  1200000 over 360 days from 2024-01-15: 113472 on each 15th
//   E1/L2   600000 over 180 days from 2024-02-01: 107115 on each 1st from 2024-03-01
//   E2/L1  as E1/L1 with a payment of 300000 on 2024-03-20: 86295 on each 15th
//   E3/L1  1200000 over 60 days from 2024-01-15: 618059 on 2024-02-15, 618060 on 2024-03-15
void four_loans(const fs::path& file) {
    init_database(file);
    Sqlite db(file);
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_loan(typical_loan("E1", "L1", "STD"));
    db.add_loan({"E1", "L2", "STD", "2024-02-01", 600000, 180, 30, 24, 30, 0, ""});
    db.add_loan(typical_loan("E2", "L1", "STD"));
    db.add_payment("E2", "L1", "2024-03-20", 300000);
    db.add_loan({"E3", "L1", "STD", "2024-01-15", 1200000, 60, 30, 24, 30, 0, ""});
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

constexpr const char* header = "key_a,key_b,arrears,falling_due,due,taken,shortfall,reason";

struct PayRun {
    std::string date;
    std::vector<std::string> flags;  // besides FILE, --date, --pay and --out
    std::string pay;                 // the pay file's text; empty: no --pay
    std::vector<std::string> csv;    // the lines after the header
};

struct Case {
    const char* name;
    std::vector<PayRun> runs;  // the first has --since 2024-01-31 among its flags
};

const std::string pays = "key_a,net_pay\nE1,300000\nE2,400000\nE3,1000000\n";

const Case cases[] = {
    {"cap: arrears over four pay runs, two loans of one employee, a scheduled payment in the period, a schedule "
     "ended with arrears",
     {{"2024-02-29",
       {"--since", "2024-01-31", "--cap", "50"},
       pays,
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,0,0,0,0,0,taken", "E2,L1,0,86295,86295,86295,0,taken",
        "E3,L1,0,618059,618059,500000,118059,cap"}},
      {"2024-03-31",
       {"--cap", "50"},
       pays,
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,0,107115,107115,36528,70587,cap",
        "E2,L1,0,386295,386295,200000,186295,cap", "E3,L1,118059,618060,736119,500000,236119,cap"}},
      {"2024-04-30",
       {"--cap", "50"},
       pays,
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,70587,107115,177702,36528,141174,cap",
        "E2,L1,186295,86295,272590,200000,72590,cap", "E3,L1,236119,0,236119,236119,0,taken"}},
      {"2024-05-31",
       {"--cap", "50"},
       pays,
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,141174,107115,248289,36528,211761,cap",
        "E2,L1,72590,86295,158885,158885,0,taken"}}}},
    {"floor, and employees without a line in the pay file not paid",
     {{"2024-02-29",
       {"--since", "2024-01-31", "--floor", "250000"},
       "key_a,net_pay\nE1,300000\n",
       {"E1,L1,0,113472,113472,50000,63472,floor", "E1,L2,0,0,0,0,0,taken", "E2,L1,0,86295,86295,0,86295,not-paid",
        "E3,L1,0,618059,618059,0,618059,not-paid"}}}},
    {"whole: a loan that does not fit takes nothing",
     {{"2024-03-31",
       {"--since", "2024-02-29", "--policy", "whole"},
       "key_a,net_pay\nE1,150000\nE2,300000\nE3,700000\n",
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,0,107115,107115,0,107115,whole-only",
        "E2,L1,0,386295,386295,0,386295,whole-only", "E3,L1,0,618060,618060,618060,0,taken"}}}},
    {"partial beside it: the room left is taken",
     {{"2024-03-31",
       {"--since", "2024-02-29"},
       "key_a,net_pay\nE1,150000\nE2,300000\nE3,700000\n",
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,0,107115,107115,36528,70587,cap",
        "E2,L1,0,386295,386295,300000,86295,cap", "E3,L1,0,618060,618060,618060,0,taken"}}}},
    {"no pay file: every due taken in full",
     {{"2024-02-29",
       {"--since", "2024-01-31", "--cap", "10"},
       "",
       {"E1,L1,0,113472,113472,113472,0,taken", "E1,L2,0,0,0,0,0,taken", "E2,L1,0,86295,86295,86295,0,taken",
        "E3,L1,0,618059,618059,618059,0,taken"}}}},
};

// The pay run `run` on `database`, its CSV checked against what it must be.
void pay(const Scratch& scratch, const std::string& database, const PayRun& run, const std::string& name) {
    std::vector<std::string> arguments = {"payrun", database, "--date", run.date, "--out",
                                          (scratch / "out.csv").string()};
    if (!run.pay.empty()) {
        write_file(scratch / "pay.csv", run.pay);
        arguments.insert(arguments.end(), {"--pay", (scratch / "pay.csv").string()});
    }
    arguments.insert(arguments.end(), run.flags.begin(), run.flags.end());
    const Outcome outcome = run_kuvra(arguments);
    ASSERT_EQ(outcome.status, 0) << name << " " << run.date << ": " << outcome.err;
    std::vector<std::string> expected = {header};
    expected.insert(expected.end(), run.csv.begin(), run.csv.end());
    EXPECT_EQ(lines_of(file_bytes(scratch / "out.csv")), expected) << name << " " << run.date;
}

class Payrun : public ::testing::TestWithParam<Backend> {};

TEST_P(Payrun, EachCaseWritesItsLines) {
    for (const Case& c : cases) {
        Scratch scratch;
        four_loans(scratch / "loans.db");
        KuvraDb db(GetParam(), scratch / "loans.db");
        for (const PayRun& run : c.runs) pay(scratch, db.argument(), run, c.name);
    }
}

// The summary of `kuvra payrun ... --json`.
nlohmann::json summary(const std::vector<std::string>& arguments, int status = 0) {
    std::vector<std::string> with_json = arguments;
    with_json.push_back("--json");
    const Outcome outcome = run_kuvra(with_json);
    EXPECT_EQ(outcome.status, status) << outcome.err;
    if (outcome.status != 0) return nullptr;
    return nlohmann::json::parse(outcome.out);
}

std::string ledger(KuvraDb& db) {
    return db.text("SELECT count(*) FROM KUVRA_PAYRUNS") + " runs, " +
           db.text("SELECT count(*) FROM KUVRA_PAYLINES") + " lines, taken " +
           db.text("SELECT CAST(coalesce(sum(TAKEN), 0) AS INTEGER) FROM KUVRA_PAYLINES");
}

TEST_P(Payrun, SameDateTwiceRecordsOnceRedoReplacesEarlierRefused) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    write_file(scratch / "pay.csv", pays);
    write_file(scratch / "other.csv", "key_a,net_pay\nE1,100000\n");
    const std::string pay_file = (scratch / "pay.csv").string();
    const std::vector<std::string> first = {"payrun", db.argument(), "--date", "2024-02-29", "--since", "2024-01-31",
                                            "--pay", pay_file, "--cap", "50", "--out", (scratch / "a.csv").string()};
    const auto recorded = summary(first);
    EXPECT_EQ(recorded["recorded"], true);
    EXPECT_EQ(recorded["taken"], 699767.0);
    const std::string once = ledger(db);
    EXPECT_EQ(once, "1 runs, 4 lines, taken 699767");

    // Again, without --since (the period starts at the run recorded): the
    // recorded figures, nothing twice.
    const std::vector<std::string> again = {"payrun", db.argument(), "--date", "2024-02-29", "--pay", pay_file,
                                            "--cap", "50", "--out", (scratch / "b.csv").string()};
    const auto repeated = summary(again);
    EXPECT_EQ(repeated["repeated"], true);
    EXPECT_EQ(repeated["recorded"], false);
    EXPECT_EQ(repeated["taken"], 699767.0);
    EXPECT_EQ(file_bytes(scratch / "a.csv"), file_bytes(scratch / "b.csv"));
    EXPECT_EQ(ledger(db), once);

    // Another pay file: still the recorded figures, and one line that says so.
    const Outcome other = run_kuvra({"payrun", db.argument(), "--date", "2024-02-29", "--pay",
                                     (scratch / "other.csv").string(), "--cap", "50"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err,
              "kuvra: the pay run of 2024-02-29 is recorded already, from another pay file or other bounds: its "
              "recorded figures stand (--redo replaces it)\n");
    EXPECT_EQ(ledger(db), once);

    // --redo replaces it with what the other pay file gives.
    const auto redone = summary({"payrun", db.argument(), "--date", "2024-02-29", "--pay",
                                 (scratch / "other.csv").string(), "--cap", "50", "--redo"});
    EXPECT_EQ(redone["recorded"], true);
    EXPECT_EQ(redone["taken"], 50000.0);
    EXPECT_EQ(ledger(db), "1 runs, 4 lines, taken 50000");

    // A later one, then the earlier date: refused, and so is a redo of it.
    summary({"payrun", db.argument(), "--date", "2024-03-31", "--pay", pay_file});
    const std::string two = ledger(db);
    struct Refused {
        std::vector<std::string> flags;
        const char* line;
    };
    const Refused refused[] = {
        {{"--date", "2024-02-29", "--pay", pay_file},
         "kuvra: --date 2024-02-29: is before the latest pay run, of 2024-03-31 (a pay run is never made before it)\n"},
        {{"--date", "2024-02-29", "--redo"},
         "kuvra: --date 2024-02-29: is before the latest pay run, of 2024-03-31 (a pay run is never made before it)\n"},
        {{"--date", "2024-04-30", "--redo"},
         "kuvra: --redo: replaces the latest pay run alone, of 2024-03-31, not one of 2024-04-30\n"},
        {{"--date", "2024-04-30", "--since", "2024-03-31"},
         "kuvra: --since: the period starts at the latest pay run, of 2024-03-31; --since names the start of the "
         "first pay run alone\n"},
        {{"--date", "2024-04-30", "--cap", "101"}, "kuvra: --cap: '101' is not a percent from 0 to 100\n"},
        {{"--date", "2024-04-30", "--floor", "-1"}, "kuvra: --floor: '-1' is not an amount from 0 to below 10^20\n"},
        {{"--date", "2024-04-30", "--policy", "most"}, "kuvra: --policy: 'most' is neither partial nor whole\n"},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> arguments = {"payrun", db.argument()};
        arguments.insert(arguments.end(), r.flags.begin(), r.flags.end());
        const Outcome outcome = run_kuvra(arguments);
        EXPECT_EQ(outcome.status, 2) << r.line;
        EXPECT_EQ(outcome.err, r.line);
        EXPECT_EQ(ledger(db), two) << r.line;
    }
}

TEST_P(Payrun, FirstPayRunNeedsItsStart) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    const Outcome outcome = run_kuvra({"payrun", db.argument(), "--date", "2024-02-29"});
    EXPECT_EQ(outcome.status, 2);
    const std::string label = GetParam() == Backend::sqlite ? (scratch / "loans.db").string() : "postgresql://";
    EXPECT_TRUE(outcome.err.starts_with("kuvra: --since: required for the first pay run of " + label)) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with(": the day before its period starts\n")) << outcome.err;
}

TEST_P(Payrun, DryRunLeavesTheDatabaseAsItWas) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    summary({"payrun", db.argument(), "--date", "2024-02-29", "--since", "2024-01-31"});
    const std::string before = db.state() + ledger(db);
    const auto dry = summary({"payrun", db.argument(), "--date", "2024-03-31", "--dry-run", "--out",
                              (scratch / "dry.csv").string()});
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["recorded"], false);
    EXPECT_EQ(dry["loans"], 4);
    EXPECT_EQ(lines_of(file_bytes(scratch / "dry.csv")).size(), 5u);
    EXPECT_EQ(db.state() + ledger(db), before);
}

TEST_P(Payrun, BadPayFilesRecordNothing) {
    struct Bad {
        const char* text;
        const char* line;  // after "kuvra: --pay: PATH: "
    };
    const Bad bad[] = {
        {"key_a,pay\nE1,5\n", "line 1: the header is 'key_a,pay', not 'key_a,net_pay'"},
        {"key_a,net_pay\nE1,5,6\n", "line 2: 'E1,5,6' is not two fields key_a,net_pay"},
        {"key_a,net_pay\nE1,five\n", "line 2: net_pay: 'five' is not a number"},
        {"key_a,net_pay\nE1,-5\n", "line 2: net_pay: '-5' is below 0"},
        {"key_a,net_pay\nE1,5\nE1,6\n", "line 3: key_a: 'E1' is paid on line 2 already"},
    };
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    const std::string before = db.state();
    for (const Bad& b : bad) {
        write_file(scratch / "pay.csv", b.text);
        const Outcome outcome = run_kuvra({"payrun", db.argument(), "--date", "2024-02-29", "--since", "2024-01-31",
                                           "--pay", (scratch / "pay.csv").string(), "--out",
                                           (scratch / "out.csv").string()});
        EXPECT_EQ(outcome.status, 2) << b.text;
        EXPECT_EQ(outcome.err, "kuvra: --pay: " + (scratch / "pay.csv").string() + ": " + b.line + "\n");
        EXPECT_FALSE(fs::exists(scratch / "out.csv"));
        EXPECT_EQ(db.state(), before);
    }
}

// Two pay runs under a cap of 50 % (the first case above), then the
// settlement of E1 on 2024-04-14 from a final pay of 500000: each loan's
// payoff then (the schedule's, 1038966 and 411383, plus E1/L2's arrears of
// 70587 and its 107115 fallen due on 2024-04-01 since the last pay run), what
// the final pay bears of them in order, and the residual.
TEST_P(Payrun, SettleTakesThePayoffsFromTheFinalPayOnceAndLaterPayRunsPassTheLoansOver) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    for (std::size_t i = 0; i < 2; ++i) pay(scratch, db.argument(), cases[0].runs[i], "settle");
    const std::vector<std::string> settle = {"settle", db.argument(), "E1", "--date", "2024-04-14", "--final-pay",
                                             "500000", "--out", (scratch / "settle.csv").string()};
    std::vector<std::string> dry = settle;
    dry.push_back("--dry-run");
    const std::string before = ledger(db) + db.text("SELECT count(*) FROM KUVRA_SETTLEMENTS");
    const Outcome tried = run_kuvra(dry);
    EXPECT_EQ(tried.status, 0) << tried.err;
    EXPECT_EQ(ledger(db) + db.text("SELECT count(*) FROM KUVRA_SETTLEMENTS"), before);

    const Outcome settled = run_kuvra(settle);
    ASSERT_EQ(settled.status, 0) << settled.err;
    const std::vector<std::string> expected = {"key_a,key_b,payoff,taken,residual", "E1,L1,1038966,500000,538966",
                                               "E1,L2,589085,0,589085"};
    EXPECT_EQ(lines_of(file_bytes(scratch / "settle.csv")), expected);
    EXPECT_EQ(settled.out.substr(0, settled.out.find('\n')),
              "settlement of 'E1' on 2024-04-14: 2 loans, payoff 1628051, taken 500000 from the final pay of 500000, "
              "residual 1128051");

    const Outcome again = run_kuvra(settle);
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.ends_with(": KEY_A 'E1' is settled already\n")) << again.err;
    EXPECT_EQ(db.text("SELECT count(*) FROM KUVRA_SETTLEMENTS"), "2");

    pay(scratch, db.argument(),
        {"2024-04-30",
         {"--cap", "50"},
         pays,
         {"E2,L1,186295,86295,272590,200000,72590,cap", "E3,L1,236119,0,236119,236119,0,taken"}},
        "after the settlement");
}

// show: the loan's pay runs, its balance (the schedule's after the last row
// due on or before the last pay run, 704360 after 2024-04-15, plus arrears)
// and its payoff with the arrears and what fell due since the last pay run.
TEST_P(Payrun, ShowListsTheLoansPayRunsBalanceAndPayoff) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    for (std::size_t i = 0; i < 3; ++i) pay(scratch, db.argument(), cases[0].runs[i], "show");
    const Outcome shown = run_kuvra({"show", db.argument(), "E2", "L1", "--json", "--payoff", "2024-05-20"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto document = nlohmann::json::parse(shown.out);
    const auto& runs = document.at("pay_runs");
    EXPECT_EQ(runs.at("lines").size(), 3u);
    EXPECT_EQ(runs.at("lines").at(2),
              nlohmann::json::parse(R"({"pay_date":"2024-04-30","arrears":186295.0,"falling_due":86295.0,"due":272590.0,"taken":200000.0,)"
              R"("shortfall":72590.0,"reason":"cap"})"));
    EXPECT_EQ(runs.at("last_pay_run"), "2024-04-30");
    EXPECT_EQ(runs.at("arrears"), 72590.0);
    EXPECT_EQ(runs.at("balance"), 776950.0);
    const double scheduled = document.at("payoff").at("total").get<double>();
    EXPECT_EQ(runs.at("payoff").dump(), nlohmann::json({{"arrears", 72590.0},
                                                        {"owed_since_last_pay_run", 86295.0},
                                                        {"total", scheduled + 72590 + 86295}})
                                            .dump());
    const Outcome text = run_kuvra({"show", db.argument(), "E2", "L1"});
    EXPECT_NE(text.out.find("\nPay runs\nPAY DATE    ARREARS  FALLING DUE     DUE   TAKEN  SHORTFALL  REASON\n"
                            "2024-02-29        0        86295   86295   86295          0  taken\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("balance 776950: the schedule's balance after the last row due on or before the last pay "
                            "run, of 2024-04-30, plus arrears 72590\n"),
              std::string::npos)
        << text.out;

    // The page: the same lines and balance.
    const Outcome page = run_kuvra({"show", db.argument(), "E2", "L1", "--html", (scratch / "loan.html").string()});
    ASSERT_EQ(page.status, 0) << page.err;
    const std::string html = file_bytes(scratch / "loan.html");
    EXPECT_NE(html.find("<h2>Pay runs</h2><table id=\"pay-runs\"><tr><th>PAY DATE</th><th>ARREARS</th><th>FALLING "
                        "DUE</th><th>DUE</th><th>TAKEN</th><th>SHORTFALL</th><th>REASON</th></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td>2024-04-30</td><td class=\"number\">186,295</td><td class=\"number\">86,295</td>"
                        "<td class=\"number\">272,590</td><td class=\"number\">200,000</td><td class=\"number\">"
                        "72,590</td><td>cap</td></tr></table>"),
              std::string::npos);
    EXPECT_NE(html.find("<p>Balance 776,950: the schedule&#39;s balance after the last row due on or before the last "
                        "pay run, of 2024-04-30, plus arrears 72,590.</p>"),
              std::string::npos);
}

// A copy carries the ledger, checked: the next pay run on the copy, of
// either engine, brings the same arrears forward as on the source.
TEST_P(Payrun, CopyCarriesTheLedger) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    for (std::size_t i = 0; i < 3; ++i) pay(scratch, db.argument(), cases[0].runs[i], "copy");
    ASSERT_EQ(run_kuvra({"settle", db.argument(), "E3", "--date", "2024-04-30", "--final-pay", "0"}).status, 0);
    for (const Backend target : both_backends) {
        Scratch other;
        std::unique_ptr<kuvra_test::ScratchPgDatabase> server;
        const std::string copy = target == Backend::sqlite ? (other / "copy.db").string()
                                                           : (server = std::make_unique<kuvra_test::ScratchPgDatabase>())->uri();
        const Outcome copied = run_kuvra({"copy", db.argument(), copy, "--json"});
        ASSERT_EQ(copied.status, 0) << copied.err;
        const auto ledger_summary = nlohmann::json::parse(copied.out).at("pay_runs");
        EXPECT_EQ(ledger_summary.at("runs"), 3);
        EXPECT_EQ(ledger_summary.at("lines"), 12);
        EXPECT_EQ(ledger_summary.at("settlements"), 1);
        pay(other, copy, cases[0].runs[3], std::string("the copy on ") + backend_name(target));
    }
}

// A change of a loan's terms reads the pay runs: one dated before the newest
// is refused, and one after it re-amortizes with the loan's arrears on top
// of its balance.
TEST_P(Payrun, AChangeOfTermsKnowsTheArrearsAndTheNewestPayRun) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(GetParam(), scratch / "loans.db");
    for (std::size_t i = 0; i < 2; ++i) pay(scratch, db.argument(), cases[0].runs[i], "change");
    const Outcome early = run_kuvra({"change", db.argument(), "E2", "L1", "--on", "2024-03-15", "--rate", "12",
                                     "--dry-run"});
    EXPECT_NE(early.status, 0);
    EXPECT_NE(early.err.find("is before the newest pay run, of 2024-03-31"), std::string::npos) << early.err;
    const Outcome later = run_kuvra({"change", db.argument(), "E2", "L1", "--on", "2024-04-10", "--rate", "12",
                                     "--dry-run", "--json"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(nlohmann::json::parse(later.out).at("arrears"), 186295.0);
}

// Waits, a few times a millisecond, until `ready` holds; false, with a test
// failure, when `child` ends first or two minutes pass.
template <class Ready>
bool wait_until(kuvra_test::BackgroundChild& child, Ready&& ready, const char* moment) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ready()) {
        if (!child.running()) {
            ADD_FAILURE() << "ended before " << moment << ": " << child.output();
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << moment << " never came: " << child.output();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

// A pay run killed while it records its lines records nothing; run again,
// it records them once. The file's recording is made slow by a trigger on
// each line, and the kill comes when the pay run says it records.
TEST(PayrunOnAFile, KilledWhileItRecordsLeavesNothingAndARerunRecordsOnce) {
    Scratch scratch;
    const fs::path file = scratch / "loans.db";
    generate_database(file, 3000);
    Sqlite(file).exec(
        "CREATE TRIGGER slow_lines AFTER INSERT ON KUVRA_PAYLINES BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
        "SELECT i FROM c); END");
    const std::vector<std::string> arguments = {"payrun", file.string(), "--date", "2024-06-30", "--since",
                                                "2024-01-31"};
    std::vector<std::string> command = {KUVRA_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    {
        kuvra_test::BackgroundChild payrun(command, scratch / "payrun.out");
        ASSERT_TRUE(wait_until(
            payrun, [&] { return payrun.output().find("recording the pay run") != std::string::npos; },
            "the recording"));
        payrun.signal(SIGKILL);
        EXPECT_EQ(payrun.wait(), 128 + SIGKILL);
    }
    Sqlite(file).exec("DROP TRIGGER slow_lines");
    KuvraDb db(Backend::sqlite, file);
    EXPECT_EQ(ledger(db), "0 runs, 0 lines, taken 0");
    const auto recorded = summary(arguments);
    EXPECT_EQ(recorded["recorded"], true);
    EXPECT_EQ(db.text("SELECT count(*) FROM KUVRA_PAYRUNS"), "1");
    EXPECT_EQ(db.text("SELECT count(*) FROM KUVRA_PAYLINES"), std::to_string(recorded["loans"].get<int>()));
}

// On a server the recording of a pay run's lines is held, by a trigger the
// test controls, while other processes come: a second pay run of the same
// date waits for its turn and then records nothing twice, a third that may
// not wait long is refused, and a `kuvra run` does not start. Killed while
// held, the pay run records nothing; a rerun records it once. A pay run
// does not start while a run is under way.
TEST(PayrunOnAServer, OneAtATimeAndNoneBesideARun) {
    Scratch scratch;
    four_loans(scratch / "loans.db");
    KuvraDb db(Backend::postgres, scratch / "loans.db");
    db.exec(
        "CREATE FUNCTION held_lines() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_advisory_lock_shared(777); PERFORM pg_advisory_unlock_shared(777); RETURN NULL; END $$");
    db.exec("CREATE TRIGGER held_lines AFTER INSERT ON kuvra_paylines FOR EACH STATEMENT EXECUTE FUNCTION held_lines()");
    Pg holder(db.argument());
    const auto hold = [&] { holder.exec("SELECT pg_advisory_lock(777)"); };
    const auto release = [&] { holder.exec("SELECT pg_advisory_unlock(777)"); };
    const auto held_now = [&] {
        return Pg(db.argument()).text("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 777 AND "
                                      "NOT granted") != "0";
    };
    const std::vector<std::string> arguments = {"payrun", db.argument(), "--date", "2024-02-29", "--since",
                                                "2024-01-31", "--wait", "120"};
    std::vector<std::string> command = {KUVRA_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());

    // Killed while held.
    hold();
    {
        kuvra_test::BackgroundChild payrun(command, scratch / "killed.out");
        ASSERT_TRUE(wait_until(payrun, held_now, "the held recording"));
        payrun.signal(SIGKILL);
        EXPECT_EQ(payrun.wait(), 128 + SIGKILL);
    }
    release();
    EXPECT_EQ(ledger(db), "0 runs, 0 lines, taken 0");

    // Two at once, and a run.
    hold();
    {
        kuvra_test::BackgroundChild first(command, scratch / "first.out");
        ASSERT_TRUE(wait_until(first, held_now, "the held recording"));
        kuvra_test::BackgroundChild second(command, scratch / "second.out");
        const Outcome refused = run_kuvra({"payrun", db.argument(), "--date", "2024-02-29", "--wait", "0"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(refused.err.ends_with(": another pay run is under way (waited 0 s; --wait waits longer)\n"))
            << refused.err;
        const Outcome run = run_kuvra({"run", db.argument()});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.ends_with(
            ": a pay run is under way (it deducts what the installments make due): no run until it ends\n"))
            << run.err;
        release();
        EXPECT_EQ(first.wait(), 0) << first.output();
        EXPECT_EQ(second.wait(), 0) << second.output();
        const std::string outputs = first.output() + second.output();
        EXPECT_NE(outputs.find("recorded in "), std::string::npos) << outputs;
        EXPECT_NE(outputs.find("recorded before: these are its recorded figures; nothing recorded again"),
                  std::string::npos)
            << outputs;
    }
    EXPECT_EQ(ledger(db), "1 runs, 4 lines, taken 817826");

    // A run under way, held as it saves: no pay run.
    db.exec("UPDATE MSP SET I = 12");
    db.exec(
        "CREATE FUNCTION held_saves() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_advisory_lock_shared(777); PERFORM pg_advisory_unlock_shared(777); RETURN NULL; END $$");
    db.exec("CREATE TRIGGER held_saves AFTER UPDATE ON msp FOR EACH STATEMENT EXECUTE FUNCTION held_saves()");
    hold();
    {
        kuvra_test::BackgroundChild run({KUVRA_PROGRAM, "run", db.argument(), "--wait", "120"}, scratch / "run.out");
        ASSERT_TRUE(wait_until(run, held_now, "the held save"));
        const Outcome refused = run_kuvra({"payrun", db.argument(), "--date", "2024-03-31"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(" is under way (a recalculation changes what is due): no pay run until it ends\n"),
                  std::string::npos)
            << refused.err;
        release();
        EXPECT_EQ(run.wait(), 0) << run.output();
    }
    EXPECT_EQ(ledger(db), "1 runs, 4 lines, taken 817826");
}

INSTANTIATE_TEST_SUITE_P(Backends, Payrun, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace
}  // namespace kuvra::test
