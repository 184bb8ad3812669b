// A COMMIT whose answer the program never gets: the server ends the session
// at the commit, after the transaction took effect (its commit waits for a
// standby that does not exist, and the session is terminated in that wait)
// or before (a trigger deferred to the commit terminates its own session).
// A command that can tell whether it committed reports what happened; one
// that cannot says the outcome is unknown, in one line, and runs nothing
// again. On a server of the test's own, since the wait for a standby is a
// setting of the whole server.
#include <gtest/gtest.h>

#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

enum class Lost { after_commit, before_commit };

struct LostCommitCase {
    const char* name;
    std::vector<std::string> command;  // after `kuvra`; the URI follows
    Lost lost;
    const char* prepare;   // SQL that makes the command's commit lose its answer
    int status;
    const char* output;    // a part of what the command says
    const char* truth;     // SQL true when the database holds what the command says
};

void PrintTo(const LostCommitCase& c, std::ostream* out) { *out << c.name; }

// The cancel's commit waits for the standby.
constexpr const char* cancel_waits =
    "CREATE FUNCTION commit_waits() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "PERFORM set_config('synchronous_commit', 'on', true); RETURN NEW; END $$; "
    "CREATE TRIGGER commit_waits AFTER UPDATE ON KUVRA_RUN FOR EACH ROW WHEN (NEW.STATE = 'cancelled') "
    "EXECUTE FUNCTION commit_waits()";

// The cancel's first commit ends its own session; the next one goes through.
constexpr const char* cancel_dies_once =
    "CREATE SEQUENCE lose_once; "
    "CREATE FUNCTION commit_dies() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF nextval('lose_once') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; "
    "RETURN NULL; END $$; "
    "CREATE CONSTRAINT TRIGGER commit_dies AFTER UPDATE ON KUVRA_RUN DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
    "WHEN (NEW.STATE = 'cancelled') EXECUTE FUNCTION commit_dies()";

// Init's commit of the run tables it adds, to a database of a version
// made before them, waits for the standby.
constexpr const char* init_waits =
    "DROP TABLE KUVRA_CHUNK, KUVRA_PROCESS, KUVRA_RUN; UPDATE KUVRA_SCHEMA SET VERSION = 2; "
    "CREATE FUNCTION commit_waits() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
    "PERFORM set_config('synchronous_commit', 'on', true); END $$; "
    "CREATE EVENT TRIGGER commit_waits ON ddl_command_end WHEN TAG IN ('CREATE TABLE') "
    "EXECUTE FUNCTION commit_waits()";

class LostCommit : public ::testing::TestWithParam<LostCommitCase> {};

TEST_P(LostCommit, IsReportedAsItEnded) {
    const LostCommitCase& c = GetParam();
    const auto cluster = PgCluster::start_private();
    LoanDatabase db(10, *cluster);
    db.sql().exec("INSERT INTO KUVRA_RUN (STATE, CHUNK_SIZE) VALUES ('running', 100)");
    db.sql().exec(c.prepare);
    // Commits wait for a standby only where a session asks for it.
    db.sql().exec("ALTER SYSTEM SET synchronous_commit = 'local'");
    db.sql().exec("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
    db.sql().exec("SELECT pg_reload_conf()");

    TemporaryFolder folder;
    std::vector<std::string> arguments = c.command;
    arguments.push_back(db.uri());
    Process command(arguments, folder.path() / "output");
    if (c.lost == Lost::after_commit) {
        // Its transaction has taken effect; the answer never leaves.
        wait_until([&] { return db.sql().value("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == "1"; },
                   "the commit waits for the standby");
        if (HasFatalFailure()) return;
        db.sql().exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    }
    const int status = command.wait();
    const std::string output = command.output();
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "one line: " << output;
    EXPECT_EQ(db.sql().value(c.truth), "t") << output;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LostCommit,
    ::testing::Values(
        LostCommitCase{"CancelThatTookEffect", {"cancel"}, Lost::after_commit, cancel_waits, 0, "cancelled run 1 of ",
                       "SELECT STATE = 'cancelled' FROM KUVRA_RUN WHERE ID = 1"},
        LostCommitCase{"CancelThatDidNot", {"cancel"}, Lost::before_commit, cancel_dies_once, 0, "cancelled run 1 of ",
                       "SELECT STATE = 'cancelled' AND nextval('lose_once') = 3 FROM KUVRA_RUN WHERE ID = 1"},
        LostCommitCase{"InitThatCannotTell", {"init"}, Lost::after_commit, init_waits, 1,
                       ": the connection to the server was lost when it committed the upgrade of the kuvra tables: "
                       "whether that took effect is unknown",
                       "SELECT to_regclass('kuvra_run') IS NOT NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra_test::shared
