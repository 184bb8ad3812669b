// `kuvra run`: every loan recalculated and saved, the same whatever the
// number of threads, nothing half-written when killed, and a bounded wait
// for a database that another process holds locked.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

using namespace std::chrono_literals;

bool same_value(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Keys whose installments differ between two runs.
std::vector<std::string> differences(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : a) {
        auto other = b.find(key);
        if (other == b.end() || !same_value(value, other->second)) keys.push_back(key);
    }
    if (a.size() != b.size()) keys.push_back("(different numbers of loans)");
    return keys;
}

constexpr int generated_loans = 3000;
constexpr int all_loans = generated_loans + 3;  // with the three anchors

// The generated database, made once for a suite, and fresh copies of it.
class GeneratedLoans {
protected:
    static void SetUpTestSuite() {
        source_ = new Scratch;
        generate_database(*source_ / "loans.db", generated_loans);
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    fs::path copy_file(const std::string& name) {
        const fs::path target = scratch_ / name;
        fs::copy_file(*source_ / "loans.db", target);
        return target;
    }

    static Scratch* source_;
    Scratch scratch_;
};

Scratch* GeneratedLoans::source_ = nullptr;

class Run : public GeneratedLoans, public ::testing::TestWithParam<Backend> {
protected:
    using GeneratedLoans::SetUpTestSuite;
    using GeneratedLoans::TearDownTestSuite;
    // A fresh copy of the generated database on the backend under test.
    std::unique_ptr<KuvraDb> copy(const std::string& name) {
        return std::make_unique<KuvraDb>(GetParam(), copy_file(name));
    }
};

TEST_P(Run, GivesTheSameInstallmentsWhateverTheThreadCount) {
    const auto single = copy("single.db"), four = copy("four.db"), cores = copy("cores.db");
    const fs::path private_tmp = scratch_ / "tmp";
    fs::create_directory(private_tmp);

    const Outcome one = run_kuvra({"run", single->argument(), "--save-held", "--threads", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "") << "no progress bar when standard error is not a terminal";
    EXPECT_NE(one.out.find("3003 loans in "), std::string::npos) << one.out;
    EXPECT_NE(one.out.find(", 3003 installments changed\n"), std::string::npos) << one.out;

    const Outcome many = run_kuvra({"run", four->argument(), "--save-held", "--threads", "4", "--json"});
    ASSERT_EQ(many.status, 0) << many.err;
    const auto summary = nlohmann::json::parse(many.out);
    EXPECT_EQ(summary["loans"], all_loans);
    EXPECT_EQ(summary["changed"], all_loans);
    EXPECT_EQ(summary["threads"], 4);

    const Outcome defaults = run_kuvra({"run", cores->argument(), "--save-held"}, {{}, {"TMPDIR=" + private_tmp.string()}});
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_TRUE(fs::is_empty(private_tmp)) << "the temporary trace folder is removed at the end";

    const auto reference = single->installments();
    EXPECT_EQ(reference.size(), static_cast<std::size_t>(all_loans));
    EXPECT_EQ(reference.at("ANCHOR/TYPICAL"), 88282);
    EXPECT_EQ(reference.at("ANCHOR/PLAIN"), 113472);
    EXPECT_EQ(reference.at("ANCHOR/EQUAL"), 100000);
    std::size_t missing = 0;
    for (const auto& [key, value] : reference) missing += std::isnan(value) ? 1 : 0;
    EXPECT_EQ(missing, 0u);

    EXPECT_EQ(differences(reference, four->installments()), std::vector<std::string>{});
    EXPECT_EQ(differences(reference, cores->installments()), std::vector<std::string>{});

    // Nothing left to change on a second run, which writes nothing.
    const std::string before = single->state();
    const Outcome again = run_kuvra({"run", single->argument(), "--save-held", "--threads", "3"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(", 0 installments changed\n"), std::string::npos) << again.out;
    EXPECT_TRUE(single->state() == before) << "the database was written";
    if (GetParam() == Backend::sqlite) {
        EXPECT_FALSE(fs::exists(single->argument() + "-wal"));
    }
    EXPECT_EQ(differences(reference, single->installments()), std::vector<std::string>{});
}

// A trace folder that does not exist is made, and said to be, when its
// parent exists; a missing parent is refused before anything is made.
TEST_P(Run, KeepsOneTraceFilePerWorkerInTheTraceFolder) {
    const auto db = copy("traced.db");
    const fs::path traces = scratch_ / "traces";
    const fs::path astray = scratch_ / "missing" / "traces";
    const Outcome refused = run_kuvra({"run", db->argument(), "--trace-dir", astray.string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "kuvra: --trace-dir: " + astray.string() + ": no such folder " +
                               astray.parent_path().string() + "\n");
    EXPECT_FALSE(fs::exists(astray.parent_path()));

    const Outcome outcome = run_kuvra({"run", db->argument(), "--save-held", "--threads", "3", "--trace-dir", traces.string() + "/"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "kuvra: --trace-dir: made the folder " + traces.string() + "\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(traces)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"trace-1.txt", "trace-2.txt", "trace-3.txt"}));
    // Each file holds its worker's last call only: nothing, or whole trace
    // lines from T1 to T5.
    for (const auto& name : names) {
        const auto lines = lines_of(file_bytes(traces / name));
        if (lines.empty()) continue;
        EXPECT_EQ(lines.front().rfind(" n_r_k$ ", 0), 0u) << name;
        EXPECT_EQ(lines.back().rfind(" VlrIni$ ", 0), 0u) << name;
    }
    const Outcome again = run_kuvra({"run", db->argument(), "--save-held", "--threads", "3", "--trace-dir", traces.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "") << "the folder is there already";
}

// Another writer holds the database (SQLite) or a loan's row (PostgreSQL):
// the run waits --wait seconds, says so, and has changed nothing.
TEST_P(Run, WaitsABoundedTimeForALockedDatabaseAndChangesNothing) {
    const auto db = copy("locked.db");
    std::optional<Sqlite> file_holder;
    std::optional<Pg> row_holder;
    std::string message;
    if (GetParam() == Backend::sqlite) {
        file_holder.emplace(db->argument());
        file_holder->exec("PRAGMA journal_mode = WAL");
        file_holder->exec("BEGIN IMMEDIATE");
        file_holder->exec("UPDATE MSP SET Valor = Valor WHERE rowid = 1");
        message = ": the database is locked by another process; gave up after 0.5 s of waiting\n";
    } else {
        row_holder.emplace(db->argument());
        row_holder->exec("BEGIN");
        row_holder->exec("UPDATE MSP SET Valor = Valor WHERE KEY_A = 'ANCHOR' AND KEY_B = 'TYPICAL'");
        message = ": a row is locked by another writer; gave up after 0.5 s of waiting\n";
    }

    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run_kuvra({"run", db->argument(), "--save-held", "--wait", "0.5"});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "kuvra: " + db->argument() + message);
    EXPECT_EQ(outcome.out, "");
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
    if (file_holder) file_holder->exec("ROLLBACK");
    if (row_holder) row_holder->exec("ROLLBACK");

    EXPECT_EQ(db->text("SELECT count(*) FROM MSP WHERE Cuota IS NOT NULL"), "0");
    const Outcome later = run_kuvra({"run", db->argument(), "--save-held", "--wait", "0.5"});
    EXPECT_EQ(later.status, 0) << later.err;
}

// Keys travel as values wherever the run sends them: quotes, backslashes,
// braces, commas, line breaks and the word NULL save like any other key,
// as a date before 2000 does.
TEST_P(Run, SavesLoansWhoseKeysHoldAnyCharacters) {
    struct Keys {
        std::string key_a, key_b, payment_key_b;
    };
    const std::vector<Keys> keys = {{"A'B;C\\D", "tab\there\nline", "tab\there\nli"},
                                    {"q\"uote\\", "{b\"},c", "{b\"},c"},
                                    {"NULL", "NULL", "NULL"},
                                    {"", " ", ""}};
    const fs::path file = scratch_ / "keys.db";
    init_database(file);
    {
        Sqlite db(file);
        db.add_concept("STD", "STD", "NOMINAL");
        for (const auto& key : keys) {
            db.add_loan(typical_loan(key.key_a, key.key_b, "STD"));
            db.add_payment(key.key_a, key.payment_key_b, "2024-07-15", 300000);
        }
        // And a date before 2000, which a server counts in days before it.
        Sqlite::Loan dated = typical_loan("BEFORE", "2000", "STD");
        dated.date = "1999-12-31";
        db.add_loan(dated);
    }
    KuvraDb db(GetParam(), file);
    const Outcome outcome = run_kuvra({"run", db.argument(), "--threads", "2"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto saved = db.installments();
    ASSERT_EQ(saved.size(), keys.size() + 1);
    EXPECT_EQ(saved.at("BEFORE/2000"), 113472);
    EXPECT_EQ(saved.at("A'B;C\\D/tab\there\nline"), 113472) << "a KEY_B over 12 bytes matches no payment";
    EXPECT_EQ(saved.at("q\"uote\\/{b\"},c"), 88282);
    EXPECT_EQ(saved.at("NULL/NULL"), 88282);
    EXPECT_EQ(saved.at("/ "), 88282) << "a payment's key without the loan's trailing space";
}

// The summary counts in the singular where it counts one: a run of one
// loan on one thread, and on a server the shared run's one chunk.
TEST_P(Run, SummaryCountsOneInTheSingular) {
    const fs::path file = scratch_ / "one.db";
    typical_database(file);
    KuvraDb db(GetParam(), file);
    const Outcome outcome = run_kuvra({"run", db.argument(), "--threads", "1"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto lines = lines_of(outcome.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("1 loan in ", 0), 0u) << outcome.out;
    const std::string one_thread = " loans/s, 1 thread), 1 installment changed";
    ASSERT_GE(lines.front().size(), one_thread.size()) << outcome.out;
    EXPECT_EQ(lines.front().substr(lines.front().size() - one_thread.size()), one_thread) << outcome.out;
    if (GetParam() == Backend::postgres) {
        ASSERT_EQ(lines.size(), 2u) << outcome.out;
        const std::string run = db.text("SELECT max(ID) FROM KUVRA_RUN");
        EXPECT_EQ(lines[1], "shared run " + run +
                                ": 1 loan done; this process saved 1 chunk, took 0 over, had 0 late saves refused; "
                                "no standby was streaming");
    } else {
        EXPECT_EQ(lines.size(), 1u) << outcome.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Run, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// A call that could not read the database is never saved. A damaged leaf
// page of the payments' key index (LIB_LLAVE), which the calculation seeks
// through and the run's own reading of the tables never touches, makes the
// calls of the loans keyed on that page fail while every other loan's call
// reads: the run tries those loans again in fresh views for --wait, then
// fails with the library's reason, one line, and commits nothing.
class RunOverADamagedIndex : public GeneratedLoans, public ::testing::Test {
protected:
    using GeneratedLoans::SetUpTestSuite;
    using GeneratedLoans::TearDownTestSuite;
};

TEST_F(RunOverADamagedIndex, SavesNoInstallmentOfACallThatCouldNotRead) {
    const fs::path db = copy_file("damaged.db");
    ASSERT_FALSE(fs::exists(db.string() + "-wal")) << "every page is in the file itself";
    std::int64_t page = 0, page_size = 0, leaves = 0;
    {
        Sqlite reader(db);
        page_size = reader.number("PRAGMA page_size");
        leaves = reader.number("SELECT count(*) FROM dbstat WHERE name = 'LIB_LLAVE' AND pagetype = 'leaf'");
        // The middle leaf in key order: loans before and after it read.
        page = reader.number("SELECT pageno FROM dbstat WHERE name = 'LIB_LLAVE' AND pagetype = 'leaf' "
                             "ORDER BY path LIMIT 1 OFFSET " + std::to_string(leaves / 2));
    }
    ASSERT_GE(leaves, 3) << "the index is too small to damage one page of it";
    {
        // A page type that no b-tree page has.
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((page - 1) * page_size);
        const char garbage[8] = {'\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f'};
        file.write(garbage, sizeof garbage);
        ASSERT_TRUE(file.good());
    }

    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run_kuvra({"run", db.string(), "--threads", "2", "--wait", "1"});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("kuvra: " + db.string() + ": the database could not be read for 1 s (--wait): ", 0),
              0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("malformed"), std::string::npos) << outcome.err;
    EXPECT_GE(waited, 1s) << "the calls were tried again for the wait";
    EXPECT_LT(waited, 30s);
    Sqlite check(db);
    EXPECT_EQ(check.number("SELECT count(*) FROM MSP WHERE Cuota IS NOT NULL"), 0);
}

// Bad rows planted in a copy of the generated database, wherever they are,
// stop the run before anything is committed, although the writer has saved
// the ranges before them by then; the message names the first bad row, the
// other tables before the loans, each table by rowid.
struct PlantedRows {
    const char* name;
    std::vector<const char*> changes;  // SQL, with the CHECK constraints off
    const char* message;               // after "kuvra: FILE: "
};

void PrintTo(const PlantedRows& planted, std::ostream* out) { *out << planted.name; }

class RunOverBadRows : public GeneratedLoans, public ::testing::TestWithParam<PlantedRows> {
protected:
    using GeneratedLoans::SetUpTestSuite;
    using GeneratedLoans::TearDownTestSuite;
};

TEST_P(RunOverBadRows, ReportsTheFirstAndWritesNothing) {
    const PlantedRows& planted = GetParam();
    const fs::path db = copy_file("bad.db");
    {
        Sqlite editor(db);
        editor.exec("PRAGMA ignore_check_constraints = ON");
        for (const char* change : planted.changes) editor.exec(change);
    }
    const Outcome outcome = run_kuvra({"run", db.string(), "--threads", "4"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "kuvra: " + db.string() + ": " + planted.message + "\n");
    EXPECT_EQ(outcome.out, "");
    Sqlite check(db);
    EXPECT_EQ(check.number("SELECT count(*) FROM MSP WHERE Cuota IS NOT NULL"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, RunOverBadRows,
    ::testing::Values(
        PlantedRows{"LastLoan",
                    {"UPDATE MSP SET DATE = '2023-02-30' WHERE rowid = 3003"},
                    "table MSP, row 3003 (KEY_A 'L100999', KEY_B 'B2'): DATE '2023-02-30' is not a valid calendar "
                    "date (YYYY-MM-DD)"},
        PlantedRows{"TwoLoansFarApart",
                    {"UPDATE MSP SET CALENDAR = 'a calendar name too long' WHERE rowid = 2990",
                     "UPDATE MSP SET PLAZO = 4294967296 WHERE rowid = 1500"},
                    "table MSP, row 1500 (KEY_A 'L100498', KEY_B 'B2'): PLAZO 4294967296 does not fit in 32 bits"},
        PlantedRows{"PaymentBeforeLoan",
                    {"UPDATE MSP SET DATE = '2023-02-30' WHERE rowid = 10",
                     "UPDATE LIB SET DATE = '2024-13-01' WHERE rowid = 2248"},
                    "table LIB, row 2248 (KEY_A 'L100995', KEY_B 'B1'): DATE '2024-13-01' is not a valid calendar date (YYYY-MM-DD)"}),
    [](const ::testing::TestParamInfo<PlantedRows>& info) { return std::string(info.param.name); });

// A run killed part way leaves each loan with its old installment (none
// here) or its new one, and a database that passes the integrity check; a
// second run completes the work. The run commits for the first time once it
// has checked and computed every loan, then goes on saving in commits of
// 10,000 loans. A trigger makes saving a row slow, as a slow disk would, so
// that in any build the computing ends well before the saving does and the
// kill lands between the first commit and the last. The reference is a run
// on SQLite: both backends give the same installments, bit for bit.
class RunKilled : public ::testing::TestWithParam<Backend> {};

TEST_P(RunKilled, LeavesOldOrNewInstallmentsAndARerunCompletes) {
    constexpr int loans = 100000;
    Scratch scratch;
    const fs::path victim_file = scratch / "victim.db", reference_db = scratch / "reference.db";
    generate_database(victim_file, loans);
    fs::copy_file(victim_file, reference_db);
    const Outcome reference_run = run_kuvra({"run", reference_db.string(), "--save-held", "--threads", "1"});
    ASSERT_EQ(reference_run.status, 0) << reference_run.err;
    const auto reference = installments(reference_db);
    if (GetParam() == Backend::sqlite) {
        Sqlite slow(victim_file);
        slow.exec(
            "CREATE TRIGGER slow_saving AFTER UPDATE OF Cuota ON MSP BEGIN "
            "SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
            "SELECT i FROM c); END");
    }
    KuvraDb victim(GetParam(), victim_file);
    if (GetParam() == Backend::postgres) {
        victim.server_database().execute(
            "CREATE FUNCTION slow_saving() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM count(*) FROM generate_series(1, 200); RETURN NEW; END $$; "
            "CREATE TRIGGER slow_saving BEFORE UPDATE OF Cuota ON MSP FOR EACH ROW EXECUTE FUNCTION slow_saving()");
    }

    const pid_t child = start_kuvra({"run", victim.argument(), "--save-held"});
    std::int64_t saved_when_killed = 0;
    {
        // The first loan is in the first commit; asking for it on a
        // connection kept open costs next to nothing, so the kill follows
        // that commit closely.
        const std::string first_saved =
            "SELECT CASE WHEN Cuota IS NULL THEN 0 ELSE 1 END FROM MSP ORDER BY KEY_A, KEY_B LIMIT 1";
        std::optional<Sqlite> file_watcher;
        std::optional<Pg> server_watcher;
        if (GetParam() == Backend::sqlite) {
            file_watcher.emplace(victim_file);
        } else {
            server_watcher.emplace(victim.argument());
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            saved_when_killed =
                file_watcher ? file_watcher->number(first_saved) : std::stoll(server_watcher->text(first_saved));
            if (saved_when_killed > 0) break;
            std::this_thread::sleep_for(100us);
        }
    }
    kill(child, SIGKILL);
    EXPECT_EQ(wait_for(child), 128 + SIGKILL) << "the run ended before it could be killed";

    if (GetParam() == Backend::sqlite) {
        EXPECT_EQ(victim.text("PRAGMA integrity_check"), "ok");
    }
    const auto after_kill = victim.installments();
    std::size_t old_ones = 0, wrong = 0;
    for (const auto& [key, value] : after_kill) {
        if (std::isnan(value)) {
            ++old_ones;
        } else if (!same_value(value, reference.at(key))) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(old_ones, 0u) << "killed after the end: the test shows nothing";
    EXPECT_LT(old_ones, reference.size());
    EXPECT_GT(saved_when_killed, 0);
    std::printf("killed with %lld of %zu loans saved\n", static_cast<long long>(reference.size() - old_ones), reference.size());

    const Outcome rerun = run_kuvra({"run", victim.argument(), "--save-held"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(differences(reference, victim.installments()), std::vector<std::string>{});
    if (GetParam() == Backend::sqlite) {
        EXPECT_EQ(victim.text("PRAGMA integrity_check"), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, RunKilled, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace
}  // namespace kuvra::test
