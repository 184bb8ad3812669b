// The start of a shared run, held up: a process stopped in the middle of its
// start and continued once the others have done the run takes part in that
// run (it is done) instead of starting another; a start whose connections
// the server ends again and again gives up within --wait with one line,
// having written nothing. The test holds each start where it wants it by a
// lock on the chunks' table, and finds each process on the server by the
// name its URI gives its sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoans = 2000;

std::vector<std::string> run_arguments(const std::string& uri, const std::string& wait) {
    return {"run", uri, "--threads", "1", "--chunk-size", "200", "--lease", "1", "--wait", wait, "--json"};
}

// The sessions named `name` that wait for a lock in a statement that begins
// with `statement`.
std::string waiting_in(const std::string& name, const std::string& statement) {
    return "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = '" +
           name + "' AND wait_event_type = 'Lock' AND query LIKE '" + statement + "%'";
}

// Where the stopped process is in its start: waiting behind the start of
// another process (for that one's run row), or starting the run itself
// (making its chunks).
struct StopInTheStart {
    const char* name;
    bool stopped_first;     // the stopped process starts first, and is the one that starts the run
    const char* statement;  // what it waits in when it is stopped
};

class StoppedInTheStart : public ::testing::TestWithParam<StopInTheStart> {};

TEST_P(StoppedInTheStart, ContinuedAfterTheRunItJoinsThatRunAndStartsNoOther) {
    const StopInTheStart& c = GetParam();
    LoanDatabase db(kLoans);
    TemporaryFolder folder;
    Sql gate(db.uri());
    gate.exec("BEGIN; LOCK TABLE KUVRA_CHUNK IN SHARE MODE");
    std::unique_ptr<Process> other;
    auto start_other = [&] {
        other = std::make_unique<Process>(run_arguments(named(db.uri(), "other"), "60"), folder / "other");
    };
    if (!c.stopped_first) {
        start_other();
        wait_until([&] { return db.sql().number(waiting_in("other", "INSERT INTO KUVRA_CHUNK")) == 1; },
                   "the other process never reached its chunks");
        if (HasFatalFailure()) return;
    }
    Process stopped(run_arguments(named(db.uri(), "stopped"), "60"), folder / "stopped");
    wait_until([&] { return db.sql().number(waiting_in("stopped", c.statement)) == 1; },
               std::string("the process never waited in ") + c.statement + ": " + stopped.output());
    if (HasFatalFailure()) return;
    stopped.signal(SIGSTOP);
    gate.exec("COMMIT");
    if (c.stopped_first) start_other();
    // The server ends its transaction within its lease, and the other
    // process does the whole run meanwhile.
    ASSERT_EQ(other->wait(), 0) << other->output();
    const auto done = nlohmann::json::parse(other->output());
    EXPECT_EQ(done["loans"], kLoans) << other->output();
    wait_until(
        [&] {
            return db.sql().number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                   "application_name = 'stopped' AND xact_start IS NOT NULL") == 0;
        },
        "the stopped process's transaction outlasted its lease");

    stopped.signal(SIGCONT);
    ASSERT_EQ(stopped.wait(), 0) << stopped.output();
    const auto late = nlohmann::json::parse(stopped.output());
    EXPECT_EQ(late["run"], done["run"]) << stopped.output();
    EXPECT_EQ(late["started_here"], false) << stopped.output();
    EXPECT_EQ(late["run_loans"], kLoans) << stopped.output();
    EXPECT_EQ(late["loans"], 0) << stopped.output();
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_RUN"), 1) << "no second run";
    EXPECT_EQ(db.saved_twice(), 0);
    EXPECT_EQ(status_of(db.uri())["state"], "done");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StoppedInTheStart,
    ::testing::Values(StopInTheStart{"WaitingBehindAnotherStart", false, "INSERT INTO KUVRA_RUN"},
                      StopInTheStart{"StartingTheRunItself", true, "INSERT INTO KUVRA_CHUNK"}),
    [](const ::testing::TestParamInfo<StopInTheStart>& info) { return std::string(info.param.name); });

// The server ends every session of a start that waits (here for a lock the
// test holds, so that no start can complete), again and again: each process
// gives up within --wait of its first loss, in one line with status 1, and
// nothing is left of the run.
TEST(SharedStart, AStartWhoseSessionsAreEndedAgainAndAgainGivesUpWithinTheWait) {
    LoanDatabase db(kLoans);
    const auto before = db.installments();
    TemporaryFolder folder;
    Sql gate(db.uri());
    gate.exec("BEGIN; LOCK TABLE KUVRA_CHUNK IN SHARE MODE");
    constexpr int kWait = 2;
    std::vector<std::unique_ptr<Process>> processes;
    for (int i = 0; i < 3; ++i) {
        processes.push_back(std::make_unique<Process>(run_arguments(db.uri(), std::to_string(kWait)),
                                                      folder / ("run-" + std::to_string(i))));
    }
    std::atomic<bool> ending{true};
    std::atomic<int> ended{0};
    std::thread terminator([&] {
        Sql admin(db.uri());
        while (ending) {
            ended += static_cast<int>(admin.number(
                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
                "AND application_name = 'kuvra' AND wait_event_type = 'Lock'"));
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto first_ended = [&] {
        for (const auto until = Clock::now() + 120s; ended == 0 && Clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
        }
        return Clock::now();
    }();
    double slowest = 0;
    for (auto& process : processes) {
        // A backstop far past the bound, so that a start retried for ever
        // fails here rather than hang the suite.
        while (process->running() && Clock::now() < first_ended + 60s) std::this_thread::sleep_for(5ms);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - first_ended).count());
    }
    ending = false;
    terminator.join();
    gate.exec("ROLLBACK");
    std::printf("%d sessions ended; the last start gave up %.2f s after the first was\n", ended.load(), slowest);
    for (auto& process : processes) {
        ASSERT_EQ(process->wait(), 1) << process->output();
        const std::string output = process->output();
        EXPECT_EQ(output.rfind("kuvra: ", 0), 0u) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find("cannot start a run"), std::string::npos) << output;
        EXPECT_NE(output.find("--wait"), std::string::npos) << output;
    }
    EXPECT_LT(slowest, kWait + 15);
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_RUN"), 0);
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_CHUNK"), 0);
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_PROCESS"), 0);
    EXPECT_EQ(db.installments(), before);
}

}  // namespace
}  // namespace kuvra_test::shared
