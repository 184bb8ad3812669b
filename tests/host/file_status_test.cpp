// `kuvra status FILE` of a run on an SQLite file: while the run is under way
// it shows it running, from the moment the run can be cancelled, with its
// loans done, its process and the time left, although the run holds the
// file's write lock; a run killed is never shown running again: after its
// first commit it is shown interrupted, with what it committed, and the
// history agrees; before that, as it never was. What lies beside the file
// that is not a run's progress, whole, is not taken for one. Records made
// by earlier releases keep reading, and a run records itself past them.
// The moments come from the run's own progress: the file it holds beside
// the database, its first commit; the run is stopped (SIGSTOP) once the
// test has found it there.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "host_support.hpp"

namespace kuvra::test {
namespace {

constexpr int generated = 100000;
constexpr int loans = generated + 3;  // with the three anchors

// With --wait 0: a status that waited for the write lock a run holds would
// fail at once.
nlohmann::json status_of(const fs::path& db) {
    const Outcome status = run_kuvra({"status", db.string(), "--json", "--wait", "0"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    return status.status == 0 ? nlohmann::json::parse(status.out) : nlohmann::json::object();
}

// Stops the child where it is; false when it had ended.
bool stop(kuvra_test::BackgroundChild& child) {
    child.signal(SIGSTOP);
    int raw = 0;
    while (waitpid(child.pid(), &raw, WUNTRACED) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFSTOPPED(raw);
}

struct KillMoment {
    const char* name;
    bool after_first_commit;  // else: as soon as the run holds its file
};

void PrintTo(const KillMoment& moment, std::ostream* out) { *out << moment.name; }

class StatusOfAFileRun : public ::testing::TestWithParam<KillMoment> {
protected:
    // The loans, made once, with saving slowed down so that the run saves
    // long after its first commit.
    static void SetUpTestSuite() {
        source_ = new Scratch;
        generate_database(*source_ / "loans.db", generated);
        slow_down_saving(*source_ / "loans.db");
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }

    static Scratch* source_;
    Scratch scratch_;
};

Scratch* StatusOfAFileRun::source_ = nullptr;

TEST_P(StatusOfAFileRun, ShowsItRunningThenNeverAgainOnceItsProcessIsGone) {
    const fs::path db = scratch_ / "loans.db";
    fs::copy_file(*source_ / "loans.db", db);
    kuvra_test::BackgroundChild run({KUVRA_PROGRAM, "run", db.string(), "--save-held", "--threads", "2"},
                                    scratch_ / "run.out");
    ASSERT_TRUE(wait_for_the_run(run, db, GetParam().after_first_commit));
    ASSERT_TRUE(stop(run)) << "the run ended before it could be stopped: " << run.output();
    std::int64_t committed = Sqlite(db).number("SELECT count(*) FROM MSP WHERE Cuota IS NOT NULL");
    EXPECT_EQ(committed > 0, GetParam().after_first_commit) << "the moment passed: the test shows nothing";

    // Under way, stopped with the write lock held: shown running.
    const auto running = status_of(db);
    EXPECT_EQ(running["state"], "running") << running.dump();
    EXPECT_EQ(running["run"], 1);
    EXPECT_EQ(running["loans"], loans);
    EXPECT_GE(running["loans_done"].get<std::int64_t>(), committed) << "what it saved, committed or not";
    EXPECT_LT(running["loans_done"].get<std::int64_t>(), loans) << "shown at the end: the test shows nothing";
    EXPECT_TRUE(running["ended"].is_null());
    EXPECT_TRUE(running["seconds_left"].is_number() || running["loans_done"] == 0) << running.dump();
    ASSERT_EQ(running["processes"].size(), 1u) << running.dump();
    EXPECT_EQ(running["processes"][0]["pid"], run.pid());
    EXPECT_EQ(running["processes"][0]["finished"], false);
    const auto text = lines_of(run_kuvra({"status", db.string(), "--wait", "0"}).out);
    ASSERT_GE(text.size(), 7u);
    EXPECT_EQ(text[0], "database   " + db.string());
    EXPECT_EQ(text[1].rfind("run        1, running, started ", 0), 0u) << text[1];
    EXPECT_TRUE(text[1].ends_with(" so far")) << text[1];
    EXPECT_EQ(text[2].rfind("loans      ", 0), 0u) << text[2];
    EXPECT_TRUE(text[2].ends_with(" of " + std::to_string(loans) + " done")) << text[2];
    EXPECT_EQ(text[3].rfind("time left  ", 0), 0u) << text[3];
    EXPECT_NE(text[6].find(" " + std::to_string(run.pid()) + " "), std::string::npos) << text[6];

    run.signal(SIGKILL);
    run.wait();
    committed = Sqlite(db).number("SELECT count(*) FROM MSP WHERE Cuota IS NOT NULL");
    const std::int64_t in_history = Sqlite(db).number("SELECT coalesce(sum(CHANGES), 0) FROM KUVRA_HISTORY");
    EXPECT_EQ(in_history, committed);
    const auto gone = status_of(db);
    if (!GetParam().after_first_commit) {
        // Nothing of it in the file: the last run recorded, none here.
        EXPECT_TRUE(gone["state"].is_null()) << gone.dump();
        EXPECT_EQ(committed, 0);
    } else {
        EXPECT_EQ(gone["state"], "interrupted") << gone.dump();
        EXPECT_EQ(gone["run"], 1);
        EXPECT_EQ(gone["loans"], loans);
        EXPECT_EQ(gone["loans_done"], committed);
        EXPECT_TRUE(gone["ended"].is_string()) << "its last commit";
        EXPECT_TRUE(gone["seconds_left"].is_null());
        ASSERT_EQ(gone["processes"].size(), 1u);
        EXPECT_EQ(gone["processes"][0]["pid"], run.pid());
        EXPECT_EQ(gone["processes"][0]["finished"], false);
        const std::string text_gone = run_kuvra({"status", db.string()}).out;
        EXPECT_NE(text_gone.find("\nrun        1, interrupted, started "), std::string::npos) << text_gone;
        EXPECT_NE(text_gone.find("\nloans      " + std::to_string(committed) + " of " + std::to_string(loans) +
                                 " done\n"),
                  std::string::npos)
            << text_gone;
        EXPECT_NE(text_gone.find("\ntime left  none: its process is gone; a kuvra run on this file completes the "
                                 "work\n"),
                  std::string::npos)
            << text_gone;
        // The history names the same run for a loan it saved.
        Sqlite check(db);
        const std::string key_a = check.text("SELECT KEY_A FROM MSP WHERE Cuota IS NOT NULL ORDER BY rowid LIMIT 1");
        const std::string key_b = check.text("SELECT KEY_B FROM MSP WHERE Cuota IS NOT NULL ORDER BY rowid LIMIT 1");
        const Outcome history = run_kuvra({"history", db.string(), key_a, key_b, "--json"});
        ASSERT_EQ(history.status, 0) << history.err;
        EXPECT_EQ(nlohmann::json::parse(history.out)["changes"][0]["run"], 1) << history.out;
    }

    // A later run completes the work, under the next number.
    const Outcome rerun = run_kuvra({"run", db.string(), "--save-held"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    const auto done = status_of(db);
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["run"], GetParam().after_first_commit ? 2 : 1);
    EXPECT_EQ(done["loans"], loans);
    EXPECT_EQ(done["loans_done"], loans);
    EXPECT_EQ(Sqlite(db).number("SELECT sum(CHANGES) FROM KUVRA_HISTORY"), loans) << "each loan changed once";
}

INSTANTIATE_TEST_SUITE_P(Moments, StatusOfAFileRun,
                         ::testing::Values(KillMoment{"AsSoonAsTheRunHoldsItsFile", false},
                                           KillMoment{"AfterItsFirstCommit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file beside the database, held as a run holds it, with what no run
// writes whole: the status shows the run recorded, at once.
struct BesideTheFile {
    const char* name;
    std::string content;
};

void PrintTo(const BesideTheFile& beside, std::ostream* out) { *out << beside.name; }

class StatusBesideAFile : public ::testing::TestWithParam<BesideTheFile> {};

// A database of one loan, with the run that computed it recorded: run 1,
// done.
void recorded_database(const fs::path& db) {
    typical_database(db);
    const Outcome run = run_kuvra({"run", db.string()});
    ASSERT_EQ(run.status, 0) << run.err;
}

TEST_P(StatusBesideAFile, TakesNoRunFromWhatIsNotAWholeProgress) {
    Scratch folder;
    const fs::path db = folder / "loans.db";
    ASSERT_NO_FATAL_FAILURE(recorded_database(db));
    const fs::path beside = db.string() + "-kuvra-run";
    std::ofstream(beside, std::ios::binary) << GetParam().content;
    const int held = ::open(beside.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto status = status_of(db);
    EXPECT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["run"], 1);
    EXPECT_EQ(status["loans_done"], 1);
    // A record left running with no run shown beside the file: its
    // process is gone.
    Sqlite(db).exec("UPDATE KUVRA_RUNS SET STATE = 'running'");
    EXPECT_EQ(status_of(db)["state"], "interrupted");
    ::close(held);
}

std::string progress_of_width(const std::string& text) {
    std::string line = text;
    line.resize(160, ' ');
    return line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Contents, StatusBesideAFile,
    ::testing::Values(
        BesideTheFile{"Empty", ""},
        // A run that saves nothing (a dry run) shows no progress.
        BesideTheFile{"NoProgress", "kuvra run, process 1 on somewhere\n"},
        BesideTheFile{"ProgressCutShort", "kuvra run, process 1 on somewhere\nprogress 7 1700000000000 2 1"},
        BesideTheFile{"ProgressNotItsOwnChecksum",
                      "kuvra run, process 1 on somewhere\n" +
                          progress_of_width("progress 7 1700000000000 2 10 5 1700000000000 12345")},
        BesideTheFile{"ProgressOfNumbersTooLarge",
                      "kuvra run, process 1 on somewhere\n" +
                          progress_of_width("progress 99999999999999999999999 1 2 3 4 5 6")},
        BesideTheFile{"AnyBytes", std::string("\xff\x00\nprogress \x01\x02\n\x80", 16)}),
    [](const auto& info) { return std::string(info.param.name); });

// What bears the name of the file beside the database and is no file: the
// status neither waits on it nor takes a run from it.
TEST(StatusBesideTheFile, NoFileThereIsNoRunAndNoWait) {
    Scratch folder;
    const fs::path db = folder / "loans.db";
    ASSERT_NO_FATAL_FAILURE(recorded_database(db));
    const fs::path beside = db.string() + "-kuvra-run";
    const std::pair<const char*, std::function<void()>> things[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(beside); }},
    };
    for (const auto& [name, make] : things) {
        fs::remove(beside);
        make();
        const auto status = status_of(db);
        EXPECT_EQ(status["state"], "done") << name << ": " << status.dump();
        EXPECT_EQ(status["run"], 1) << name;
    }
}

// KUVRA_RUNS as earlier releases made it: shown as it was, and a run
// records itself past it, adding what the table lacks.
struct EarlierRecord {
    const char* name;
    const char* table;
    const char* row;
    const char* state;  // as shown
};

void PrintTo(const EarlierRecord& record, std::ostream* out) { *out << record.name; }

class EarlierRecords : public ::testing::TestWithParam<EarlierRecord> {};

TEST_P(EarlierRecords, KeepReadingAndARunRecordsItselfPastThem) {
    Scratch folder;
    const fs::path db = folder / "loans.db";
    typical_database(db);
    // As a file of those releases had it: version 1, the record as they made it.
    Sqlite(db).exec("DROP TABLE KUVRA_RUNS; PRAGMA user_version = 1; " + std::string(GetParam().table) + "; " +
                    GetParam().row);
    const auto before = status_of(db);
    EXPECT_EQ(before["run"], 4);
    EXPECT_EQ(before["state"], GetParam().state);
    EXPECT_EQ(before["started"], "2025-03-01T10:00:00Z");
    EXPECT_EQ(before["ended"], "2025-03-01T10:00:05Z");
    EXPECT_EQ(before["loans"], 7);
    EXPECT_EQ(before["loans_done"], 7);
    EXPECT_EQ(before["processes"][0]["host"], "old-host");

    const Outcome run = run_kuvra({"run", db.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto after = status_of(db);
    EXPECT_EQ(after["run"], 5);
    EXPECT_EQ(after["state"], "done");
    EXPECT_EQ(after["loans"], 1);
    EXPECT_EQ(after["loans_done"], 1);
    Sqlite check(db);
    EXPECT_EQ(check.text("SELECT STATE FROM KUVRA_RUNS WHERE ID = 4"), GetParam().state);
    EXPECT_EQ(check.text("SELECT TOTAL_LOANS IS NULL FROM KUVRA_RUNS WHERE ID = 4"), "1");
    EXPECT_EQ(check.number("SELECT max(RUN) FROM KUVRA_HISTORY"), 5) << "the history takes the record's number";
}

INSTANTIATE_TEST_SUITE_P(
    Releases, EarlierRecords,
    ::testing::Values(
        EarlierRecord{"BeforeARunHadAState",
                      "CREATE TABLE KUVRA_RUNS (ID INTEGER PRIMARY KEY, STARTED TEXT NOT NULL, ENDED TEXT NOT NULL, "
                      "SECONDS REAL NOT NULL, LOANS INTEGER NOT NULL, HOST TEXT NOT NULL, PID INTEGER NOT NULL, "
                      "THREADS INTEGER NOT NULL) STRICT",
                      "INSERT INTO KUVRA_RUNS VALUES (4, '2025-03-01T10:00:00Z', '2025-03-01T10:00:05Z', 5.0, 7, "
                      "'old-host', 42, 2)",
                      "done"},
        EarlierRecord{"BeforeARunCountedItsLoans",
                      "CREATE TABLE KUVRA_RUNS (ID INTEGER PRIMARY KEY, STARTED TEXT NOT NULL, ENDED TEXT NOT NULL, "
                      "SECONDS REAL NOT NULL, LOANS INTEGER NOT NULL, HOST TEXT NOT NULL, PID INTEGER NOT NULL, "
                      "THREADS INTEGER NOT NULL, STATE TEXT NOT NULL DEFAULT 'done') STRICT",
                      "INSERT INTO KUVRA_RUNS VALUES (4, '2025-03-01T10:00:00Z', '2025-03-01T10:00:05Z', 5.0, 7, "
                      "'old-host', 42, 2, 'cancelled')",
                      "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra::test
