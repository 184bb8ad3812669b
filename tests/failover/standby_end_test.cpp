// The end of a shared run on a primary with a streaming hot standby of its
// own (scripts/pg-cluster start, then standby), replication asynchronous:
// each process says whether the standby had replayed the run's end, and
// with --confirm-standbys makes that its status 0 (4 when not). Once the
// standby lags (its replay paused, or its replication cut), the processes
// end done on the primary and say that the standby lacks it; after a
// failover to the standby that never received the end, the run there is
// abandoned, the status says so and what to run, and that run completes it.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "pg_cluster.h"
#include "program_outputs.h"
#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

constexpr int kLoans = 8000;

// How the standby falls behind while the run goes on: it receives the WAL
// but replays none of it, or it receives no more.
struct Lag {
    const char* name;
    bool cut;
    const char* said;  // what the summary of a process says of the standby
};

class StandbyAtTheEnd : public ::testing::TestWithParam<Lag> {
protected:
    static void SetUpTestSuite() { want_ = new auto(single_process_installments(kLoans)); }
    static void TearDownTestSuite() { delete want_; }
    static inline std::map<std::string, std::string>* want_ = nullptr;
};

TEST_P(StandbyAtTheEnd, TheRunsEndSaysWhetherTheStandbyReplayedIt) {
    const Lag& c = GetParam();
    const auto primary = PgCluster::start_private();
    LoanDatabase db(kLoans, *primary);
    const std::string name = db.name();
    const auto standby = PgCluster::start_private_standby(*primary);
    const std::string both = primary_or_standby_uri(*primary, *standby, name);
    Sql on_standby(standby->admin_uri(name));
    Sql standby_server(standby->admin_uri("postgres"));

    // The standby keeps up: the run's end is confirmed on it.
    const ChildOutcome kept_up = kuvra({"run", both, "--threads", "1", "--chunk-size", "400", "--confirm-standbys",
                                        "--wait", "30", "--json"});
    ASSERT_EQ(kept_up.status, 0) << kept_up.out << kept_up.err;
    const auto confirmed = nlohmann::json::parse(kept_up.out)["standbys"];
    EXPECT_EQ(confirmed["streaming"], 1) << confirmed.dump();
    EXPECT_EQ(confirmed["replayed"], 1) << confirmed.dump();
    EXPECT_EQ(confirmed["confirmed"], true) << confirmed.dump();

    // A run long enough that the standby falls behind inside it.
    db.reset();
    db.sql().exec(
        "CREATE FUNCTION slow_save() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.05); "
        "RETURN NULL; END $$; "
        "CREATE TRIGGER slow_save AFTER UPDATE ON MSP FOR EACH STATEMENT EXECUTE FUNCTION slow_save()");
    db.claim_once_joined(2);
    const std::vector<std::string> run = {"run", both, "--threads", "1", "--chunk-size", "200",
                                          "--lease", "1", "--wait", "3"};
    auto with = [&](std::vector<std::string> flags) {
        std::vector<std::string> arguments = run;
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        return std::async(std::launch::async, [arguments] { return kuvra(arguments); });
    };
    auto confirming = with({"--confirm-standbys", "--json"});
    auto telling = with({});
    const std::string last_run = "(SELECT max(ID) FROM KUVRA_RUN)";
    wait_until(
        [&] {
            return on_standby.number("SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = " + last_run) == 2 &&
                   on_standby.number("SELECT count(*) FROM KUVRA_CHUNK WHERE STATE = 'done' AND RUN = " + last_run) >= 3;
        },
        "the run did not get that far on the standby");
    if (HasFatalFailure()) return;
    if (c.cut) {
        standby_server.exec("ALTER SYSTEM SET primary_conninfo = ''");
        standby_server.exec("SELECT pg_reload_conf()");
        wait_until(
            [&] {
                return standby_server.number("SELECT count(*) FROM pg_stat_wal_receiver") == 0 &&
                       db.sql().number("SELECT count(*) FROM pg_stat_replication") == 0;
            },
            "the standby's replication did not stop");
    } else {
        standby_server.exec("SELECT pg_wal_replay_pause()");
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(on_standby.value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "running")
        << "the run ended before the standby fell behind";

    const ChildOutcome unconfirmed = confirming.get();
    EXPECT_EQ(unconfirmed.status, 4) << unconfirmed.out << unconfirmed.err;
    const auto summary = nlohmann::json::parse(unconfirmed.out);
    EXPECT_EQ(summary["standbys"]["confirmed"], false) << unconfirmed.out;
    EXPECT_EQ(summary["standbys"]["replayed"], 0) << unconfirmed.out;
    EXPECT_NE(unconfirmed.err.find("is done on the primary, but not confirmed on its standbys"), std::string::npos)
        << unconfirmed.err;
    EXPECT_NE(unconfirmed.err.find(c.said), std::string::npos) << unconfirmed.err;
    EXPECT_EQ(unconfirmed.err.find('\n'), unconfirmed.err.size() - 1) << "one line: " << unconfirmed.err;
    const ChildOutcome told = telling.get();
    EXPECT_EQ(told.status, 0) << told.out << told.err;
    EXPECT_NE(told.out.find(std::string(" loans done; this process saved ")), std::string::npos) << told.out;
    EXPECT_NE(told.out.find(c.said), std::string::npos) << told.out;
    EXPECT_EQ(db.sql().value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "done");
    if (!c.cut) {
        standby_server.exec("SELECT pg_wal_replay_resume()");
        return;
    }

    // The primary lost; the standby, which never received the run's end,
    // takes over with the run under way and no process left on it.
    primary->stop_immediately();
    standby->promote();
    const std::string taken_over = standby->admin_uri(name);
    nlohmann::json status;
    wait_until([&] { return (status = status_of(taken_over))["abandoned"].get<bool>(); },
               "the run on the new primary never read as abandoned");
    if (HasFatalFailure()) return;
    EXPECT_EQ(status["state"], "running") << status.dump();
    EXPECT_LT(status["chunks_done"].get<int>(), status["chunks"].get<int>()) << status.dump();
    EXPECT_EQ(status["complete_with"], "kuvra run '" + taken_over + "'") << status.dump();
    const ChildOutcome text = kuvra({"status", taken_over});
    EXPECT_NE(text.out.find("abandoned  no process works on it"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("kuvra run '" + taken_over + "' completes it"), std::string::npos) << text.out;

    const ChildOutcome completed = kuvra({"run", taken_over, "--threads", "2", "--json"});
    ASSERT_EQ(completed.status, 0) << completed.out << completed.err;
    EXPECT_EQ(nlohmann::json::parse(completed.out)["run"], status["run"]) << completed.out;
    const auto done = status_of(taken_over);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["abandoned"], false) << done.dump();
    std::int64_t differences = 0;
    const std::string first = first_difference(*want_, installments_at(taken_over), differences);
    EXPECT_EQ(differences, 0) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Lags, StandbyAtTheEnd,
    ::testing::Values(Lag{"ReplayPaused", false, "its end replayed by 0 of 1 streaming standby within 3 s"},
                      Lag{"ReplicationCut", true, "no standby was streaming"}),
    [](const ::testing::TestParamInfo<Lag>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra_test::shared
