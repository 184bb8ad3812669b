// The one transaction idiom on a real server when a connection is lost: work
// lost before its COMMIT was sent runs again without asking anything, and a
// COMMIT whose answer was lost is never run again blindly. The work's own
// check then tells, on a new connection, whether it committed: when it did,
// its answer is the outcome and the work is not run again; when it did not,
// the work runs again; without a check the outcome is reported as unknown.
// The session ends itself at the moment each case needs (in the work, or in
// a trigger deferred to the commit, before the commit takes effect).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/pg/pg_connection.hpp"
#include "server_helpers.hpp"

namespace kuvra::host::pg {
namespace {

// The first COMMIT that finds a row in T ends its own session, before the
// commit takes effect; later ones go through.
constexpr const char* kFirstCommitDies =
    "CREATE TABLE T (N integer); CREATE SEQUENCE LOSE_ONCE; "
    "CREATE FUNCTION commit_dies() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF nextval('lose_once') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; "
    "RETURN NULL; END $$; "
    "CREATE CONSTRAINT TRIGGER commit_dies AFTER INSERT ON T DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
    "EXECUTE FUNCTION commit_dies()";

enum class Check { none, finds_it_committed, finds_nothing };

struct InDoubtCase {
    const char* name;
    bool lost_in_the_work;  // else at the commit
    Check check;
    int works;              // how many times the work ran
    int checks;             // how many times the check was asked
    std::optional<int> outcome;  // none: CommitInDoubt
    const char* rows;       // in T at the end
};

void PrintTo(const InDoubtCase& c, std::ostream* out) { *out << c.name; }

class LostConnection : public ::testing::TestWithParam<InDoubtCase> {};

TEST_P(LostConnection, NeverRunsACommitAgainBlindly) {
    const InDoubtCase& c = GetParam();
    ServerDatabase database(0);
    database.value(c.lost_in_the_work ? "CREATE TABLE T (N integer)" : kFirstCommitDies);
    Connection link(database.uri(), kTestWait);

    int works = 0;
    int checks = 0;
    const auto work = [&](Connection& connection) {
        ++works;
        connection.exec("INSERT INTO T VALUES (1)");
        if (c.lost_in_the_work && works == 1) {
            connection.exec("SELECT pg_terminate_backend(pg_backend_pid()); SELECT pg_sleep(5)");
        }
        return 1;
    };
    const auto committed = [&](Connection& connection) -> std::optional<int> {
        ++checks;
        if (c.check == Check::finds_it_committed) return 7;
        return whole(connection.query("SELECT count(*) FROM T"), 0, 0) > 0 ? std::optional(1) : std::nullopt;
    };

    std::optional<int> outcome;
    if (c.check == Check::none) {
        try {
            outcome = link.transaction(work, "writing the test's row");
        } catch (const CommitInDoubt& unknown) {
            EXPECT_NE(std::string(unknown.what()).find("writing the test's row"), std::string::npos) << unknown.what();
        }
    } else {
        outcome = link.transaction(work, committed);
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(works, c.works);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(database.value("SELECT count(*) FROM T"), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostConnection,
    ::testing::Values(
        InDoubtCase{"LostBeforeTheCommitRunsAgain", true, Check::finds_nothing, 2, 0, 1, "1"},
        InDoubtCase{"LostBeforeTheCommitRunsAgainWithoutACheck", true, Check::none, 2, 0, 1, "1"},
        InDoubtCase{"CommitNotTakenRunsAgainOnceTheCheckSaysSo", false, Check::finds_nothing, 2, 1, 1, "1"},
        InDoubtCase{"CommitTheCheckFindsEndsWithItsAnswer", false, Check::finds_it_committed, 1, 1, 7, "0"},
        InDoubtCase{"CommitWithoutACheckIsReportedInDoubt", false, Check::none, 1, 0, std::nullopt, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra::host::pg
