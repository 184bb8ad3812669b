// A run shared by several processes on a real server, when nothing goes
// wrong: they share one run and give every loan the installment a single
// process gives it; processes that start in the same instant join one run;
// loans added or changed during a run; the status of a run; bad input.
#include <gtest/gtest.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "openmetrics.h"
#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

using namespace std::chrono_literals;

constexpr int kLoans = 6000;

TEST(SharedRun, FourProcessesShareOneRunAndMatchASingleProcess) {
    const auto want = single_process_installments(kLoans);
    LoanDatabase db(kLoans);
    // No chunk is claimed before all four have joined: on a loaded machine
    // a process that started late would find the run done by the others,
    // and a run done is no run to join.
    db.claim_once_joined(4);
    TemporaryFolder folder;
    std::vector<std::unique_ptr<Process>> processes;
    for (int i = 0; i < 4; ++i) {
        processes.push_back(std::make_unique<Process>(
            std::vector<std::string>{"run", db.uri(), "--threads", "2", "--chunk-size", "250", "--json"},
            folder / ("run-" + std::to_string(i))));
    }
    std::set<std::int64_t> runs;
    std::int64_t loans = 0;
    for (auto& process : processes) {
        ASSERT_EQ(process->wait(), 0) << process->output();
        const auto summary = nlohmann::json::parse(process->output());
        runs.insert(summary["run"].get<std::int64_t>());
        loans += summary["loans"].get<std::int64_t>();
        EXPECT_EQ(summary["run_loans"], kLoans);
    }
    EXPECT_EQ(runs.size(), 1u) << "every process joined the same run";
    EXPECT_EQ(loans, kLoans) << "each loan was computed and saved by one process";

    std::int64_t differences = 0;
    const std::string first = first_difference(want, db.installments(), differences);
    EXPECT_EQ(differences, 0) << first;
    EXPECT_EQ(db.saved_twice(), 0);
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_CHUNK WHERE SAVES <> 1"), 0);

    const auto status = status_of(db.uri());
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["loans"], kLoans);
    EXPECT_EQ(status["loans_done"], kLoans);
    EXPECT_EQ(status["chunks"], kLoans / 250);
    EXPECT_EQ(status["chunks_done"], kLoans / 250);
    EXPECT_EQ(status["takeovers"], 0);
    EXPECT_EQ(status["refused_saves"], 0);
    EXPECT_TRUE(status["seconds_left"].is_null());
    EXPECT_EQ(status["processes"].size(), 4u);

    // A second run, by one process, finds nothing to change and is a new run.
    db.sql().exec("DROP TRIGGER all_joined ON KUVRA_CHUNK");
    const Finished again = run_kuvra({"run", db.uri(), "--json"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_GT(nlohmann::json::parse(again.output)["run"].get<std::int64_t>(), *runs.begin());
    EXPECT_EQ(db.saved_twice(), 0);
}

// On the MSP that init makes, a rerun that changes a few loans rewrites
// each of their rows on its own page, with no new entry in the key index:
// the save changes Cuota alone, and the table keeps room for it.
TEST(SharedRun, ARerunRewritesTheRowsOfTheLoansItChangesInPlace) {
    LoanDatabase db(kLoans);
    // MSP's row updates the server has counted so far, once it has counted
    // `expected` of them: a session counts its updates when it next goes
    // idle or ends, which for the program's sessions is after the program.
    const auto counted = [&](std::int64_t expected) {
        const auto by = std::chrono::steady_clock::now() + 60s;
        const auto read = [&] {
            return std::pair(db.sql().number("SELECT n_tup_upd FROM pg_stat_user_tables WHERE relname = 'msp'"),
                             db.sql().number("SELECT n_tup_hot_upd FROM pg_stat_user_tables WHERE relname = 'msp'"));
        };
        auto updates = read();
        while (updates.first < expected && std::chrono::steady_clock::now() < by) {
            std::this_thread::sleep_for(10ms);
            updates = read();
        }
        return updates;
    };
    const Finished first = run_kuvra({"run", db.uri(), "--threads", "2", "--json"});
    ASSERT_EQ(first.status, 0) << first.output;
    const std::int64_t saved = nlohmann::json::parse(first.output)["changed"].get<std::int64_t>();
    db.sql().exec("UPDATE MSP SET I = I + 0.5 WHERE right(KEY_A, 2) = '00' AND KEY_B = 'B1'");
    const std::int64_t raised = kLoans / 300;
    db.sql().exec("SELECT pg_stat_force_next_flush()");
    // Every page filled as far as the table lets a load fill it, as a
    // suite's nightly load or a restore leaves it.
    db.sql().exec("VACUUM FULL MSP");
    const auto before = counted(saved + raised);
    ASSERT_EQ(before.first, saved + raised);

    const Finished rerun = run_kuvra({"run", db.uri(), "--threads", "2", "--json"});
    ASSERT_EQ(rerun.status, 0) << rerun.output;
    const std::int64_t changed = nlohmann::json::parse(rerun.output)["changed"].get<std::int64_t>();
    ASSERT_GT(changed, 0);
    const auto after = counted(before.first + changed);
    EXPECT_EQ(after.first - before.first, changed);
    EXPECT_EQ(after.second - before.second, changed) << "every changed row rewritten in place";
}

// Every process is held at the start of its run by a lock the test takes on
// the run table, then all are let go at once.
TEST(SharedRun, ProcessesStartingInTheSameInstantJoinOneRun) {
    LoanDatabase db(2000);
    TemporaryFolder folder;
    for (int round = 0; round < 3; ++round) {
        Sql gate(db.uri());
        gate.exec("BEGIN; LOCK TABLE KUVRA_RUN IN SHARE MODE");
        std::vector<std::unique_ptr<Process>> processes;
        for (int i = 0; i < 4; ++i) {
            processes.push_back(std::make_unique<Process>(
                std::vector<std::string>{"run", db.uri(), "--threads", "1", "--chunk-size", "100", "--json"},
                folder / ("run-" + std::to_string(i))));
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (db.sql().number("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                               "WHERE c.relname = 'kuvra_run' AND NOT l.granted "
                               "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())") < 4) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the processes never reached the start";
            std::this_thread::sleep_for(20ms);
        }
        gate.exec("COMMIT");
        std::set<std::int64_t> runs;
        for (auto& process : processes) {
            ASSERT_EQ(process->wait(), 0) << process->output();
            runs.insert(nlohmann::json::parse(process->output())["run"].get<std::int64_t>());
        }
        EXPECT_EQ(runs.size(), 1u) << "round " << round;
    }
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_RUN"), 3);
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_RUN WHERE STATE <> 'done'"), 0);
}

// A loan changed between the reading of its chunk and the saving keeps the
// installment it had (the next run computes it); a loan added to a chunk
// read already is left for the next run, one added to a chunk not read yet
// is computed now. The test holds a loan's row while the one process saves
// its first chunk, so that the change lands exactly between the two; the
// last of twenty chunks is read well after that.
TEST(SharedRun, LoansAddedOrChangedDuringARun) {
    LoanDatabase db(20000);
    const auto before = db.installments();
    Sql writer(db.uri());
    writer.exec("BEGIN");
    writer.exec("UPDATE MSP SET PLAZO = PLAZO + 360 WHERE KEY_A = 'L0000005' AND KEY_B = 'B1'");
    writer.exec(
        "INSERT INTO MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, CALENDAR) "
        "VALUES ('L0000005', 'B1a', 'STD', '2024-01-15', 1200000, 360, 30, 24, 30, 0, ''), "
        "('Z', 'LAST', 'STD', '2024-01-15', 1200000, 360, 30, 24, 30, 0, '')");
    TemporaryFolder folder;
    Process run({"run", db.uri(), "--threads", "1", "--chunk-size", "1000"}, folder / "run");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (db.sql().number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND application_name = 'kuvra' AND wait_event_type = 'Lock'") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never reached the held loan";
        ASSERT_TRUE(run.running()) << run.output();
        std::this_thread::sleep_for(20ms);
    }
    writer.exec("COMMIT");
    ASSERT_EQ(run.wait(), 0) << run.output();

    auto after = db.installments();
    EXPECT_EQ(after["L0000005/B1"], before.at("L0000005/B1")) << "changed under the run: left as it was";
    EXPECT_EQ(after["L0000005/B1a"], "NULL") << "added to a chunk read already: left for the next run";
    EXPECT_EQ(after["Z/LAST"], "113472") << "added past the last key: in the last chunk, computed";
    std::int64_t unchanged = 0;
    for (const auto& [key, value] : before) unchanged += after[key] == value;
    EXPECT_EQ(unchanged, 1) << "every other loan got its new installment";

    const Finished rerun = run_kuvra({"run", db.uri()});
    ASSERT_EQ(rerun.status, 0) << rerun.output;
    after = db.installments();
    EXPECT_NE(after["L0000005/B1"], before.at("L0000005/B1"));
    EXPECT_EQ(after["L0000005/B1a"], "113472");
}

TEST(SharedRun, StatusBeforeAnyRunAndWhileOneRuns) {
    LoanDatabase db(12000);
    const Finished none = run_kuvra({"status", db.uri()});
    ASSERT_EQ(none.status, 0) << none.output;
    EXPECT_NE(none.output.find("run        none yet"), std::string::npos) << none.output;

    // One process stalled while it holds a chunk: the run stays under way.
    TemporaryFolder folder;
    Process run({"run", db.uri(), "--threads", "1", "--chunk-size", "500", "--lease", "60"}, folder / "run");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (db.sql().number("SELECT count(*) FROM KUVRA_CHUNK WHERE STATE = 'done'") < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
    }
    run.signal(SIGSTOP);
    const auto status = status_of(db.uri());
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["loans"], 12000);
    EXPECT_GE(status["loans_done"].get<int>(), 1000);
    EXPECT_LT(status["loans_done"].get<int>(), 12000);
    EXPECT_EQ(status["chunks"], 24);
    EXPECT_EQ(status["chunks_done"].get<int>() + status["chunks_claimed"].get<int>() +
                  status["chunks_pending"].get<int>(),
              24);
    EXPECT_TRUE(status["seconds_left"].is_number()) << status.dump();
    ASSERT_EQ(status["processes"].size(), 1u);
    EXPECT_EQ(status["processes"][0]["pid"], run.pid());
    EXPECT_EQ(status["processes"][0]["finished"], false);
    const Finished text = run_kuvra({"status", db.uri()});
    EXPECT_NE(text.output.find("running"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(std::to_string(run.pid())), std::string::npos) << text.output;
    // The same figures for a metrics scraper (the run stalled, they stay).
    const Finished metrics = run_kuvra({"status", db.uri(), "--format", "openmetrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.output;
    const auto families = kuvra_test::openmetrics_families(folder.path(), metrics.output);
    EXPECT_EQ(kuvra_test::openmetrics_value(families, "kuvra_run_state", {{"kuvra_run_state", "running"}}), 1);
    EXPECT_EQ(kuvra_test::openmetrics_value(families, "kuvra_run_loans_done"), status["loans_done"].get<double>());
    double chunks = 0;
    for (const char* state : {"done", "claimed", "pending"}) {
        const double counted = kuvra_test::openmetrics_value(families, "kuvra_run_chunks", {{"state", state}});
        EXPECT_EQ(counted, status[std::string("chunks_") + state].get<double>()) << state;
        chunks += counted;
    }
    EXPECT_EQ(chunks, 24);
    EXPECT_GE(kuvra_test::openmetrics_value(families, "kuvra_run_estimated_left_seconds"), 0);
    const nlohmann::json process = {{"host", status["processes"][0]["host"]}, {"pid", std::to_string(run.pid())}};
    EXPECT_EQ(kuvra_test::openmetrics_value(families, "kuvra_run_process_finished", process), 0);
    EXPECT_GE(kuvra_test::openmetrics_value(families, "kuvra_run_process_heartbeat_age_seconds", process), 0);
    run.signal(SIGCONT);
    ASSERT_EQ(run.wait(), 0) << run.output();
    EXPECT_EQ(status_of(db.uri())["state"], "done");
}

// On a terminal the progress bar counts the whole run: a process that joins
// a run under way shows, from its first frame, the loans that the others
// saved before it came, out of all the run's loans.
TEST(SharedRun, TheProgressBarOnATerminalShowsTheWholeRun) {
    LoanDatabase db(40000);
    TemporaryFolder folder;
    Process first({"run", db.uri(), "--threads", "1", "--chunk-size", "500"}, folder / "first");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::int64_t before = 0;
    while ((before = db.sql().number("SELECT coalesce(sum(LOANS), 0) FROM KUVRA_CHUNK WHERE STATE = 'done'")) < 2000) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << first.output();
        std::this_thread::sleep_for(2ms);
    }
    int terminal = -1;
    const pid_t second = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(second, 0);
    if (second == 0) {
        const std::string uri = db.uri();
        execl(KUVRA_PROGRAM, KUVRA_PROGRAM, "run", uri.c_str(), "--threads", "1", "--chunk-size", "500",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(n));
    close(terminal);
    int status = 0;
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    ASSERT_EQ(first.wait(), 0) << first.output();

    std::vector<std::int64_t> frames;
    const std::regex frame("\\] ([0-9]+)/40000 loans");
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), frame); it != std::sregex_iterator(); ++it) {
        frames.push_back(std::stoll((*it)[1].str()));
    }
    ASSERT_FALSE(frames.empty()) << screen;
    EXPECT_GE(frames.front(), before) << "the first frame counts what the other process saved: " << screen;
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end())) << screen;
}

// A file records a run that changed installments; a run with nothing to
// change leaves the file byte for byte, so the record stays the last one.
TEST(SharedRun, StatusOfAFileShowsItsLastRun) {
    TemporaryFolder folder;
    const auto file = (folder / "loans.db").string();
    ASSERT_EQ(run_kuvra({"demo", file}).status, 0);
    // The demo recalculates the file as a run does, and records it so.
    const auto before = status_of(file);
    EXPECT_EQ(before["state"], "done") << before.dump();
    EXPECT_EQ(before["loans_done"], 10) << before.dump();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE MSP SET Cuota = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const Finished run = run_kuvra({"run", file, "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto status = status_of(file);
    EXPECT_EQ(status["run"], before["run"].get<std::int64_t>() + 1);
    EXPECT_EQ(status["state"], "done");
    EXPECT_EQ(status["loans"], 10);
    EXPECT_EQ(status["loans_done"], 10);
    ASSERT_EQ(status["processes"].size(), 1u);
    EXPECT_EQ(status["takeovers"], 0);
    EXPECT_EQ(status["refused_saves"], 0);

    const Finished again = run_kuvra({"run", file});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(status_of(file)["run"], status["run"]);
}

struct BadRun {
    const char* name;
    std::vector<std::string> arguments;  // "{uri}": a kuvra database; "{bare}": one without the run tables
    int status;
    std::string message;                 // the start of the one line on standard error
};

class BadRuns : public ::testing::TestWithParam<BadRun> {
protected:
    static void SetUpTestSuite() {
        db_ = new LoanDatabase(10);
        bare_ = new ScratchPgDatabase;
        bare_->create_schema();
        empty_ = new ScratchPgDatabase;
    }
    static void TearDownTestSuite() {
        delete db_;
        delete bare_;
        delete empty_;
    }
    static inline LoanDatabase* db_ = nullptr;
    static inline ScratchPgDatabase* bare_ = nullptr;
    static inline ScratchPgDatabase* empty_ = nullptr;
};

TEST_P(BadRuns, OneClearLineAndNothingWritten) {
    std::vector<std::string> arguments;
    auto expand = [&](std::string text) {
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"{uri}", db_->uri()},
                                          {"{bare}", bare_->uri()},
                                          {"{empty}", empty_->uri()}}) {
            if (const auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
        }
        return text;
    };
    for (const auto& argument : GetParam().arguments) arguments.push_back(expand(argument));
    const auto before = db_->installments();
    const Finished outcome = run_kuvra(arguments);
    EXPECT_EQ(outcome.status, GetParam().status) << outcome.output;
    const std::string message = expand(GetParam().message);
    EXPECT_EQ(outcome.output.substr(0, message.size()), message) << outcome.output;
    EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << outcome.output;
    EXPECT_EQ(db_->installments(), before);
    EXPECT_EQ(db_->sql().number("SELECT count(*) FROM KUVRA_RUN"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRuns,
    ::testing::Values(
        BadRun{"Unreachable", {"run", "postgresql://kuvra@127.0.0.1:1/loans"}, 1,
               "kuvra: postgresql://kuvra@127.0.0.1:1/loans: cannot connect: "},
        BadRun{"UnreachableStatus", {"status", "postgresql://kuvra:secret@127.0.0.1:1/loans"}, 1,
               "kuvra: postgresql://kuvra:***@127.0.0.1:1/loans: cannot connect: "},
        BadRun{"ZeroLease", {"run", "{uri}", "--lease", "0"}, 2,
               "kuvra: --lease: '0' is not a number of seconds from 1 to 86400"},
        BadRun{"NegativeLease", {"run", "{uri}", "--lease", "-5"}, 2,
               "kuvra: --lease: '-5' is not a number of seconds from 1 to 86400"},
        // Leases that run out between the heartbeats that renew them.
        BadRun{"MillisecondLease", {"run", "{uri}", "--lease", "0.001"}, 2,
               "kuvra: --lease: '0.001' is not a number of seconds from 1 to 86400"},
        BadRun{"HalfSecondLease", {"run", "{uri}", "--lease", "0.5"}, 2,
               "kuvra: --lease: '0.5' is not a number of seconds from 1 to 86400"},
        BadRun{"LeaseNotANumber", {"run", "{uri}", "--lease", "long"}, 2,
               "kuvra: --lease: 'long' is not a number of seconds"},
        BadRun{"ZeroChunkSize", {"run", "{uri}", "--chunk-size", "0"}, 2,
               "kuvra: --chunk-size: '0' is not a whole number from 1 to 100000000"},
        BadRun{"NoRunTables", {"run", "{bare}"}, 1, "kuvra: {bare}: no run tables (no table KUVRA_RUN); kuvra init creates them"},
        BadRun{"NoRunTablesStatus", {"status", "{bare}"}, 1, "kuvra: {bare}: no run tables (no table KUVRA_RUN)"},
        BadRun{"NoKuvraTables", {"run", "{empty}"}, 1, "kuvra: {empty}: not a kuvra database: no table CMP"},
        BadRun{"LeaseOnAFile", {"run", "loans.db", "--lease", "5"}, 2,
               "kuvra: --lease: only a run on a PostgreSQL server takes a lease"},
        BadRun{"ConfirmStandbysOnAFile", {"run", "loans.db", "--confirm-standbys"}, 2,
               "kuvra: --confirm-standbys: only a PostgreSQL server has standbys"},
        BadRun{"ConfirmStandbysOnADryRun", {"run", "{uri}", "--dry-run", "--confirm-standbys"}, 2,
               "kuvra: --confirm-standbys: a dry run saves nothing for standbys to replay"}),
    [](const ::testing::TestParamInfo<BadRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra_test::shared
