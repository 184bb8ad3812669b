// The bounds that keep a shared run moving on a real server: a process
// stopped in the middle of its save frees what it holds within about a
// lease, so the others finish; a role without a right a run needs is told
// so before anything is written; a lease that a chunk outlasts is raised; the
// status of a run nobody works on says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every installment as a single process gives it, none saved twice, the
// last run done with each chunk saved once.
void expect_right(LoanDatabase& db, const std::map<std::string, std::string>& want, const std::string& what) {
    std::int64_t differences = 0;
    const std::string first = first_difference(want, db.installments(), differences);
    EXPECT_EQ(differences, 0) << what << ": " << first;
    EXPECT_EQ(db.saved_twice(), 0) << what;
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_CHUNK c WHERE c.RUN = (SELECT max(ID) FROM KUVRA_RUN) "
                              "AND (c.SAVES <> 1 OR c.STATE <> 'done')"),
              0)
        << what;
    EXPECT_EQ(db.sql().value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "done") << what;
}

// Where the last run stands: its chunks not done (owner, attempt, lease
// left) and its processes (chunks done, last heard), for a failure to show.
std::string run_now(LoanDatabase& db) {
    return db.sql().value(
        "SELECT format(E'\\n  run %s %s; chunks not done: %s; processes: %s', r.ID, r.STATE, "
        "(SELECT string_agg(format('%s %s by %s attempt %s lease left %s s', SEQ, STATE, OWNER_PID, ATTEMPT, "
        "round(extract(epoch FROM LEASE_UNTIL - now())::numeric, 1)), ', ' ORDER BY SEQ) FROM KUVRA_CHUNK "
        "WHERE RUN = r.ID AND STATE <> 'done'), "
        "(SELECT string_agg(format('%s did %s chunks, heard %s s ago%s', PID, CHUNKS_DONE, "
        "round(extract(epoch FROM now() - LAST_HEARD)::numeric, 1), CASE WHEN LEFT_AT IS NOT NULL THEN ', left' END), "
        "', ' ORDER BY PID) FROM KUVRA_PROCESS WHERE RUN = r.ID)) "
        "FROM KUVRA_RUN r ORDER BY r.ID DESC LIMIT 1");
}

// The test stops a process at two moments of its save that the server
// widens: while its update of the chunk's loans runs (it then holds their
// rows, and the server goes idle in its transaction), and while it marks
// its own row after the fence (it then holds the chunk's row too, which
// every claim passes over). Triggers sleep for the stopped process alone.
struct StopMoment {
    const char* name;
    const char* trigger;  // the SQL that makes that moment last
    const char* query;    // the start of the statement the backend runs then
};

constexpr StopMoment stop_moments[] = {
    {"updating the loans",
     "CREATE FUNCTION slow_loans() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
     "IF current_setting('application_name') = 'stopped' THEN PERFORM pg_sleep(0.4); END IF; RETURN NULL; END $$;"
     "CREATE TRIGGER slow_loans AFTER UPDATE ON MSP FOR EACH STATEMENT EXECUTE FUNCTION slow_loans()",
     "UPDATE MSP SET Cuota"},
    {"holding the chunk's row",
     "CREATE FUNCTION slow_mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
     "IF current_setting('application_name') = 'stopped' AND NEW.CHUNKS_DONE > OLD.CHUNKS_DONE THEN "
     "PERFORM pg_sleep(0.4); END IF; RETURN NEW; END $$;"
     "CREATE TRIGGER slow_mark BEFORE UPDATE ON KUVRA_PROCESS FOR EACH ROW EXECUTE FUNCTION slow_mark()",
     "UPDATE KUVRA_PROCESS SET LOANS_DONE"},
};

constexpr int kLoans = 8000;
constexpr double kLease = 2;

TEST(SharedBounds, AProcessStoppedInTheMiddleOfItsSaveHoldsNobodyUpTenTimes) {
    const auto want = single_process_installments(kLoans);
    LoanDatabase db(kLoans);
    for (const auto& moment : stop_moments) db.sql().exec(moment.trigger);
    db.claim_once_joined(3);
    TemporaryFolder folder;
    auto arguments = [&](const std::string& uri) {
        return std::vector<std::string>{"run",    uri,  "--threads", "1",  "--chunk-size", "250",
                                        "--lease", "2", "--wait",    "60", "--json"};
    };
    double slowest = 0;
    for (int round = 0; round < 10; ++round) {
        const StopMoment& moment = stop_moments[round % 2];
        const std::string what = "round " + std::to_string(round) + ", stopped " + moment.name;
        db.reset();
        Process stopped(arguments(named(db.uri(), "stopped")), folder / ("stopped-" + std::to_string(round)));
        Process first(arguments(db.uri()), folder / ("first-" + std::to_string(round)));
        Process second(arguments(db.uri()), folder / ("second-" + std::to_string(round)));
        // Its save, in the middle: the server runs the statement of that
        // moment for it. Its first save, or its second, so that the stop
        // lands at varied points of the run.
        const std::string in_the_middle =
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
            "application_name = 'stopped' AND state = 'active' AND query LIKE '" + std::string(moment.query) + "%'";
        const std::string chunks_saved =
            "SELECT coalesce(sum(CHUNKS_DONE), 0) FROM KUVRA_PROCESS WHERE PID = " + std::to_string(stopped.pid());
        const auto deadline = Clock::now() + 120s;
        while (db.sql().number(chunks_saved) < (round / 2) % 2 || db.sql().number(in_the_middle) == 0) {
            ASSERT_TRUE(stopped.running()) << what << ": it ended before the moment came: " << stopped.output();
            ASSERT_LT(Clock::now(), deadline) << what << ": the moment never came";
            std::this_thread::sleep_for(1ms);
        }
        stopped.signal(SIGSTOP);
        const auto stopped_at = Clock::now();
        // The chunks it held, done by the others: within about a lease,
        // however long the rest of the run takes on this machine.
        const std::string held_left =
            "SELECT count(*) FROM KUVRA_CHUNK WHERE RUN = (SELECT max(ID) FROM KUVRA_RUN) AND STATE <> 'done' "
            "AND OWNER_PID = " + std::to_string(stopped.pid());
        ASSERT_GE(db.sql().number(held_left), 1) << what << ": it held no chunk when it stopped";
        while (db.sql().number(held_left) > 0) {
            ASSERT_LT(Clock::now(), stopped_at + 120s)
                << what << ": its chunks were never taken over: " << first.output() << second.output() << run_now(db)
                << db.sessions();
            std::this_thread::sleep_for(5ms);
        }
        const double took = std::chrono::duration<double>(Clock::now() - stopped_at).count();
        // A backstop far past the bound, so that a run held up for ever
        // fails here rather than hang the suite.
        for (Process* other : {&first, &second}) {
            while (other->running()) {
                ASSERT_LT(Clock::now(), stopped_at + 120s)
                    << what << ": the others are held up: " << first.output() << second.output() << run_now(db)
                    << db.sessions();
                std::this_thread::sleep_for(5ms);
            }
        }
        // Nor does a transaction of its own that wrote outlast about a
        // lease, however it was stopped: the server ends each one (none
        // waits for the rest of what the process was sending).
        const std::string writing =
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
            "'stopped' AND backend_xid IS NOT NULL";
        while (db.sql().number(writing) > 0) {
            ASSERT_LT(Clock::now(), stopped_at + 120s)
                << what << ": it still holds a transaction that wrote" << db.sessions();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(first.wait(), 0) << what << ": " << first.output();
        ASSERT_EQ(second.wait(), 0) << what << ": " << second.output();
        const double finished = std::chrono::duration<double>(Clock::now() - stopped_at).count();
        slowest = std::max(slowest, took);
        std::printf("%s: its chunks done by the others %.2f s after the stop, the run %.2f s after it\n", what.c_str(),
                    took, finished);
        EXPECT_LT(took, kLease + 15) << what;
        expect_right(db, want, what);
        // Continued, its late save is refused: the chunk is done by another.
        stopped.signal(SIGCONT);
        ASSERT_EQ(stopped.wait(), 0) << what << ": " << stopped.output();
        const auto summary = nlohmann::json::parse(stopped.output());
        EXPECT_GE(summary["refused_saves"].get<int>(), 1) << what << ": " << stopped.output();
        expect_right(db, want, what + ", after it went on");
    }
    RecordProperty("slowest_finish_after_stop_seconds", std::to_string(slowest));
}

// A role that lacks one right a run needs: one line that names it, before
// the run starts, so nothing is written and no run is left running.
struct MissingRight {
    const char* name;
    std::string withheld;  // the grant left out of the rights a run needs
    std::string message;   // in the one line
};

class RunRights : public ::testing::TestWithParam<MissingRight> {};

TEST_P(RunRights, AMissingRightIsNamedBeforeTheRunStarts) {
    const MissingRight& c = GetParam();
    LoanDatabase db(200);
    const std::string database = db.sql().value("SELECT current_database()");
    const std::string role = "r_" + database;
    const std::vector<std::string> grants = {
        "GRANT SELECT ON CMP, SETTINGS, LIB, MSP TO " + role,
        "GRANT UPDATE (Cuota) ON MSP TO " + role,
        "GRANT TEMPORARY ON DATABASE " + database + " TO " + role,
        "GRANT SELECT, INSERT, UPDATE ON KUVRA_RUN, KUVRA_CHUNK, KUVRA_PROCESS TO " + role,
        "GRANT SELECT, INSERT ON KUVRA_HISTORY TO " + role,
        // The test's record of the saves, written by its trigger.
        "GRANT INSERT ON saves_seen TO " + role,
    };
    db.sql().exec("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-of-the-run'");
    db.sql().exec("REVOKE TEMPORARY ON DATABASE " + database + " FROM PUBLIC");
    for (const std::string& grant : grants) {
        if (grant.rfind(c.withheld, 0) != 0 || c.withheld.empty()) db.sql().exec(grant);
    }
    if (!c.withheld.empty() && c.withheld.rfind("REVOKE", 0) == 0) db.sql().exec(c.withheld + " " + role);
    const std::string uri = PgCluster::shared().tcp_uri(database, role, "pw-of-the-run");
    const auto before = db.installments();
    const Finished run = run_kuvra({"run", uri, "--threads", "1"});
    if (c.message.empty()) {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(db.installments(), before);
    } else {
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_EQ(run.output.rfind("kuvra: ", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        EXPECT_EQ(run.output.find("pw-of-the-run"), std::string::npos) << run.output;
        EXPECT_EQ(db.installments(), before);
        EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_RUN"), 0);
    }
    db.sql().exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunRights,
    ::testing::Values(
        MissingRight{"AllItNeeds", "", ""},
        MissingRight{"NoUpdateOnMsp", "GRANT UPDATE (Cuota) ON MSP",
                     "the user has no right to update (UPDATE) table MSP"},
        MissingRight{"NoTemporaryTables", "GRANT TEMPORARY",
                     "the user has no right to create temporary tables (TEMPORARY) in database"},
        MissingRight{"NoInsertOnTheRunTables", "REVOKE INSERT ON KUVRA_CHUNK FROM",
                     "the user has no right to add rows to (INSERT) table KUVRA_CHUNK"},
        MissingRight{"NoReadingThePayments", "REVOKE SELECT ON LIB FROM",
                     "the user has no right to read (SELECT) table LIB"},
        MissingRight{"NoRecordingTheChanges", "REVOKE INSERT ON KUVRA_HISTORY FROM",
                     "cannot record the changes: permission denied for table kuvra_history: the user has no right to "
                     "add rows to (INSERT) table KUVRA_HISTORY"}),
    [](const ::testing::TestParamInfo<MissingRight>& info) { return std::string(info.param.name); });

// A chunk that takes longer to save than the lease: the process raises the
// lease it claims with, rather than lose every chunk to a takeover.
TEST(SharedBounds, ALeaseThatAChunkOutlastsIsRaised) {
    LoanDatabase db(2000);
    // Each save lasts more than the lease, whatever the machine.
    db.sql().exec(
        "CREATE FUNCTION slow_loans() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(1.5); "
        "RETURN NULL; END $$;"
        "CREATE TRIGGER slow_loans AFTER UPDATE ON MSP FOR EACH STATEMENT EXECUTE FUNCTION slow_loans()");
    const Finished run = run_kuvra({"run", db.uri(), "--threads", "1", "--chunk-size", "500", "--lease", "1", "--json"});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto summary = nlohmann::json::parse(run.output);
    EXPECT_GE(summary["lease_seconds"].get<double>(), 3) << run.output;
    EXPECT_EQ(summary["loans"], 2000) << run.output;
    EXPECT_EQ(db.saved_twice(), 0);
    EXPECT_EQ(db.sql().value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "done");
}

// A process whose every claim is taken over before it can save (the test
// takes them over, as processes with leases too short for their machine
// would) says so once on standard error, claims for longer, and finishes
// once the takeovers stop; its summary tells how many it lost in a row.
TEST(SharedBounds, AProcessThatKeepsLosingItsChunksSaysSo) {
    LoanDatabase db(6000);
    // Every claim is followed, in its own transaction, by a takeover: the
    // attempt the process holds is never the chunk's when it saves.
    db.sql().exec(
        "CREATE TABLE taking_over (active boolean); INSERT INTO taking_over VALUES (true);"
        "CREATE FUNCTION take_over() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF (SELECT active FROM taking_over) THEN "
        "UPDATE KUVRA_CHUNK SET ATTEMPT = ATTEMPT + 1 WHERE RUN = NEW.RUN AND SEQ = NEW.SEQ; END IF; "
        "RETURN NULL; END $$;"
        "CREATE TRIGGER take_over AFTER UPDATE OF ATTEMPT ON KUVRA_CHUNK FOR EACH ROW "
        "WHEN (pg_trigger_depth() < 1 AND NEW.STATE = 'claimed') EXECUTE FUNCTION take_over()");
    TemporaryFolder folder;
    Process run({"run", db.uri(), "--threads", "1", "--chunk-size", "200", "--lease", "1"}, folder / "run");
    const std::string told = "chunks in a row were taken over before this process could save them";
    const auto deadline = Clock::now() + 120s;
    while (run.output().find(told) == std::string::npos) {
        ASSERT_TRUE(run.running()) << run.output();
        ASSERT_LT(Clock::now(), deadline) << run.output();
        std::this_thread::sleep_for(5ms);
    }
    db.sql().exec("UPDATE taking_over SET active = false");
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string output = run.output();
    EXPECT_EQ(output.find(told), output.rfind(told)) << "said once: " << output;
    EXPECT_NE(output.find("of its chunks in a row were taken over before it could save them"), std::string::npos)
        << output;
    EXPECT_EQ(db.saved_twice(), 0);
    EXPECT_EQ(db.sql().value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "done");
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_CHUNK WHERE SAVES <> 1"), 0);
}

// What the server tells a session beside its answers (a warning of a
// trigger here; on a shutdown, that it ends the connection) never reaches
// the terminal: the output is the summary alone.
TEST(SharedBounds, ServerNoticesAreNotPrinted) {
    LoanDatabase db(600);
    db.sql().exec(
        "CREATE FUNCTION loud() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE WARNING 'a warning from the server'; RAISE NOTICE 'a notice from the server'; RETURN NULL; END $$;"
        "CREATE TRIGGER loud AFTER UPDATE ON MSP FOR EACH STATEMENT EXECUTE FUNCTION loud()");
    const Finished run = run_kuvra({"run", db.uri() + "&options=-c%20client_min_messages%3Dnotice", "--threads", "1",
                                    "--chunk-size", "200", "--json"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("from the server"), std::string::npos) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output)["loans"], 600) << run.output;
}

// A run whose only process was killed: once its lease ran out, the status
// says that nobody has been heard from, not a time left.
TEST(SharedBounds, TheStatusOfAnAbandonedRunSaysSo) {
    LoanDatabase db(12000);
    TemporaryFolder folder;
    Process run({"run", db.uri(), "--threads", "1", "--chunk-size", "500", "--lease", "1"}, folder / "run");
    const auto deadline = Clock::now() + 60s;
    while (db.sql().number("SELECT count(*) FROM KUVRA_CHUNK WHERE STATE = 'done'") < 2) {
        ASSERT_LT(Clock::now(), deadline) << run.output();
        std::this_thread::sleep_for(5ms);
    }
    run.signal(SIGKILL);
    run.wait();
    // It is gone once it has not been heard from for its lease, a second.
    nlohmann::json status;
    while (!(status = status_of(db.uri()))["abandoned"].get<bool>()) {
        ASSERT_LT(Clock::now(), deadline) << status.dump();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status["state"], "running");
    EXPECT_TRUE(status["seconds_left"].is_null()) << status.dump();
    EXPECT_GE(status["seconds_unheard"].get<double>(), 1) << status.dump();
    EXPECT_EQ(status["complete_with"], "kuvra run '" + db.uri() + "'") << status.dump();
    const Finished text = run_kuvra({"status", db.uri()});
    EXPECT_NE(text.output.find("abandoned  no process works on it (none heard from for "), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("); kuvra run '" + db.uri() + "' completes it\n"), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("time left"), std::string::npos) << text.output;

    // A new process takes the run up and finishes it.
    const Finished rerun = run_kuvra({"run", db.uri(), "--threads", "2", "--json"});
    ASSERT_EQ(rerun.status, 0) << rerun.output;
    const auto done = status_of(db.uri());
    EXPECT_EQ(done["state"], "done");
    EXPECT_FALSE(done["abandoned"].get<bool>());
    EXPECT_TRUE(done["complete_with"].is_null()) << done.dump();
    EXPECT_EQ(done["loans_done"], 12000);
}

// Whether a run is abandoned, from the processes' rows alone, as a standby
// that took over holds them (or a server whose processes all died): the run
// of two chunks, the first done, the second claimed until `lease_left`
// seconds from now (negative: run out) or done too; each process heard from
// `heard` seconds ago under a lease of `lease` seconds, or left.
struct Heard {
    double heard;
    double lease;
    bool left;
};

struct Silence {
    const char* name;
    const char* state;  // the run's
    std::optional<double> lease_left;  // none: the second chunk done as well
    std::vector<Heard> processes;
    bool abandoned;
};

class AbandonedRuns : public ::testing::TestWithParam<Silence> {};

TEST_P(AbandonedRuns, ARunNobodyWorksOnIsAbandoned) {
    const Silence& c = GetParam();
    LoanDatabase db(20);
    const std::string second_chunk =
        c.lease_left ? "'claimed', 1, now() + interval '" + std::to_string(*c.lease_left) + " seconds'"
                     : std::string("'done', 1, NULL");
    db.sql().exec(std::string("INSERT INTO KUVRA_RUN (ID, STATE, LOANS, CHUNKS, CHUNK_SIZE, STARTED) VALUES (1, '") +
                  c.state + "', 20, 2, 10, now() - interval '1 minute');"
                  "INSERT INTO KUVRA_CHUNK (RUN, SEQ, UNTIL_A, UNTIL_B, LOANS, STATE, ATTEMPT, LEASE_UNTIL) VALUES "
                  "(1, 0, 'L0000003', 'B1', 10, 'done', 1, NULL);"
                  "INSERT INTO KUVRA_CHUNK (RUN, SEQ, FROM_A, FROM_B, LOANS, STATE, ATTEMPT, LEASE_UNTIL) VALUES "
                  "(1, 1, 'L0000003', 'B1', 10, " + second_chunk + ")");
    for (std::size_t i = 0; i < c.processes.size(); ++i) {
        const Heard& p = c.processes[i];
        db.sql().exec("INSERT INTO KUVRA_PROCESS (RUN, HOST, PID, LAST_HEARD, LEASE_SECONDS, LEFT_AT) VALUES (1, 'h', " +
                      std::to_string(100 + i) + ", now() - interval '" + std::to_string(p.heard) + " seconds', " +
                      std::to_string(p.lease) + ", " + (p.left ? "now()" : "NULL") + ")");
    }
    const auto status = status_of(db.uri());
    EXPECT_EQ(status["abandoned"], c.abandoned) << status.dump();
    EXPECT_EQ(status["complete_with"].is_null(), !c.abandoned) << status.dump();
    const Finished text = run_kuvra({"status", db.uri()});
    EXPECT_EQ(text.output.find("abandoned  no process works on it") != std::string::npos, c.abandoned) << text.output;
    if (std::string(c.state) == "running") {
        EXPECT_EQ(text.output.find("time left") == std::string::npos, c.abandoned) << text.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbandonedRuns,
    ::testing::Values(
        Silence{"HeardWithinItsLease", "running", 20.0, {{1, 30, false}}, false},
        // A standby that took over holds the lease as the lost primary gave it.
        Silence{"SilentPastItsLeaseItsChunkLeasedStill", "running", 20.0, {{40, 30, false}}, true},
        Silence{"SilentWithinALeaseRaisedPastTheDefault", "running", -5.0, {{40, 60, false}}, false},
        // The run's end, lost with the primary after its last save.
        Silence{"EveryChunkDoneTheRunNotMarked", "running", std::nullopt, {{40, 30, false}}, true},
        Silence{"ItsOnlyProcessLeft", "running", 20.0, {{1, 30, true}}, true},
        Silence{"OneOfTwoHeard", "running", -5.0, {{40, 30, false}, {1, 30, false}}, false},
        Silence{"DoneWithItsProcessesSilent", "done", std::nullopt, {{40, 30, false}}, false}),
    [](const ::testing::TestParamInfo<Silence>& info) { return std::string(info.param.name); });

// Run tables made before a process's lease was kept: the status reads them,
// a process's lease taken as the default 30 s; a run by their owner adds the
// column and completes the run, and so does kuvra init, which says so.
TEST(SharedBounds, RunTablesMadeBeforeTheLeaseOfAProcessWasKept) {
    LoanDatabase db(200);
    db.sql().exec(
        "ALTER TABLE KUVRA_PROCESS DROP COLUMN LEASE_SECONDS; UPDATE KUVRA_SCHEMA SET VERSION = 5;"
        "INSERT INTO KUVRA_RUN (ID, STATE, LOANS, CHUNKS, CHUNK_SIZE) VALUES (1, 'running', 200, 1, 200);"
        "INSERT INTO KUVRA_CHUNK (RUN, SEQ, LOANS) VALUES (1, 0, 200);"
        "INSERT INTO KUVRA_PROCESS (RUN, HOST, PID, LAST_HEARD) VALUES (1, 'h', 1, now() - interval '20 seconds')");
    EXPECT_FALSE(status_of(db.uri())["abandoned"].get<bool>());
    db.sql().exec("UPDATE KUVRA_PROCESS SET LAST_HEARD = now() - interval '40 seconds'");
    EXPECT_TRUE(status_of(db.uri())["abandoned"].get<bool>());

    const Finished run = run_kuvra({"run", db.uri(), "--threads", "1", "--json"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output)["run"], 1) << run.output;
    EXPECT_EQ(db.sql().value("SELECT STATE FROM KUVRA_RUN WHERE ID = 1"), "done");
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_PROCESS WHERE LEASE_SECONDS = 30 AND HOST <> 'h'"), 1);

    db.sql().exec("ALTER TABLE KUVRA_PROCESS DROP COLUMN LEASE_SECONDS; UPDATE KUVRA_SCHEMA SET VERSION = 5");
    const Finished init = run_kuvra({"init", db.uri()});
    EXPECT_EQ(init.status, 0) << init.output;
    EXPECT_NE(init.output.find(": a kuvra database already; added the lease of each process\n"), std::string::npos)
        << init.output;
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM information_schema.columns WHERE table_name = 'kuvra_process' "
                              "AND column_name = 'lease_seconds'"),
              1);
}

}  // namespace
}  // namespace kuvra_test::shared
