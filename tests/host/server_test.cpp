// What only a server has: `init` in the URI's schema, connections that
// cannot be made, the password never shown, and the rights of a user.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

TEST(InitOnAServer, CreatesTheTablesInTheSchemaOfTheSearchPathAndLeavesThemAlone) {
    kuvra_test::ScratchPgDatabase server;
    server.execute("CREATE SCHEMA payroll; CREATE TABLE public.unrelated (x integer)");
    const std::string uri = server.uri() + "&options=-csearch_path%3Dpayroll";

    const Outcome created = run_kuvra({"init", uri});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "kuvra: created the kuvra tables in " + uri + "\n");
    Pg db(server.uri());
    EXPECT_EQ(db.text("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = "
                      "'payroll'"),
              "cmp,kuvra_chunk,kuvra_history,kuvra_paylines,kuvra_payruns,kuvra_process,kuvra_run,kuvra_schema,kuvra_settlements,kuvra_terms,lib,msp,settings");
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "1") << "only the unrelated one";

    db.exec("INSERT INTO payroll.cmp (code, cpto_k, cpto_i) VALUES ('STD', 'STD', 'NOMINAL')");
    const std::string before = pg_state(uri);
    const Outcome again = run_kuvra({"init", uri});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "kuvra: " + uri + ": a kuvra database already; left as it is\n");
    EXPECT_EQ(pg_state(uri), before);

    // The public schema, where the default search_path creates them.
    const Outcome in_public = run_kuvra({"init", server.uri()});
    ASSERT_EQ(in_public.status, 0) << in_public.err;
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "14");
}

// Room on each page for the updates of the rows: a tenth on the MSP that
// init makes (a run's new installments), half on the run tables (their rows
// change several times a run). A suite's own MSP keeps its settings, and so
// does a run table whose owner chose a fill factor of their own.
TEST(InitOnAServer, LeavesRoomForUpdatesOnTheTablesItMakesAndNoOtherTable) {
    const auto fill_factors = [](const std::string& uri) {
        return Pg(uri).text(
            "SELECT string_agg(relname || '=' || coalesce((SELECT substr(o, 12) FROM unnest(reloptions) o WHERE o "
            "LIKE 'fillfactor=%'), '-'), ',' ORDER BY relname) FROM pg_class WHERE relname IN ('msp', 'lib', "
            "'kuvra_run', 'kuvra_chunk', 'kuvra_process') AND relkind = 'r'");
    };
    kuvra_test::ScratchPgDatabase made;
    ASSERT_EQ(run_kuvra({"init", made.uri()}).status, 0);
    EXPECT_EQ(fill_factors(made.uri()), "kuvra_chunk=50,kuvra_process=50,kuvra_run=50,lib=-,msp=90");

    // A suite's tables, made before kuvra came, and a run table whose owner
    // set its own fill factor in a database of the version before.
    kuvra_test::ScratchPgDatabase suite;
    suite.create_schema();
    suite.execute("ALTER TABLE MSP RESET (fillfactor)");
    ASSERT_EQ(run_kuvra({"init", suite.uri()}).status, 0);
    EXPECT_EQ(fill_factors(suite.uri()), "kuvra_chunk=50,kuvra_process=50,kuvra_run=50,lib=-,msp=-");
    suite.execute("ALTER TABLE KUVRA_RUN RESET (fillfactor); ALTER TABLE KUVRA_PROCESS RESET (fillfactor); "
                  "ALTER TABLE KUVRA_CHUNK SET (fillfactor = 80); UPDATE KUVRA_SCHEMA SET VERSION = 7");
    const Outcome upgraded = run_kuvra({"init", suite.uri()});
    EXPECT_EQ(upgraded.err, "kuvra: " + suite.uri() +
                                ": a kuvra database already; added room for updates on the run tables' pages\n");
    EXPECT_EQ(fill_factors(suite.uri()), "kuvra_chunk=80,kuvra_process=50,kuvra_run=50,lib=-,msp=-");
}

TEST(InitOnAServer, RefusesTablesThatLackAColumn) {
    kuvra_test::ScratchPgDatabase server;
    server.create_schema();
    server.execute("ALTER TABLE MSP DROP COLUMN Cuota");
    const Outcome refused = run_kuvra({"init", server.uri()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "kuvra: " + server.uri() + ": not a kuvra database: table MSP has no column Cuota; init leaves it as it is\n");
    const Outcome show = run_kuvra({"show", server.uri(), "A", "B"});
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.err, "kuvra: " + server.uri() + ": not a kuvra database: table MSP has no column Cuota\n");
}

// Every command given a URI it cannot use: one line, the password masked
// wherever the URI is shown and never anywhere else, and the right status.
struct Unreachable {
    const char* name;
    std::string uri;  // "{port}": the test server's TCP port; "{secret}": its administrator's password
    std::string shown;  // the URI as messages show it
    int status;
    std::string message;  // after "kuvra: " and the URI as shown
};

std::string expand(std::string text, const kuvra_test::PgCluster& cluster) {
    const auto replace = [&](const std::string& what, const std::string& with) {
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
            text.replace(at, what.size(), with);
        }
    };
    replace("{port}", std::to_string(cluster.port()));
    replace("{secret}", cluster.admin_password());
    return text;
}

class UnreachableDatabases : public ::testing::TestWithParam<std::tuple<std::string, Unreachable>> {};

TEST_P(UnreachableDatabases, GetOneLineWithoutThePassword) {
    const auto& cluster = kuvra_test::PgCluster::shared();
    const auto& [command, c] = GetParam();
    const std::string uri = expand(c.uri, cluster);
    const std::string shown = expand(c.shown, cluster);
    std::vector<std::string> arguments = {command, uri};
    if (command == "show") arguments = {"show", uri, "A", "B"};
    if (command == "copy") arguments = {"copy", uri, "unused.db"};
    Scratch folder;
    const Outcome outcome = run_kuvra(arguments, {folder.path(), {}});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "kuvra: " + shown + ": " + expand(c.message, cluster) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.find(cluster.admin_password()), std::string::npos) << "the password is never shown";
    EXPECT_TRUE(fs::is_empty(folder.path())) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UnreachableDatabases,
    ::testing::Combine(
        ::testing::Values("init", "run", "show", "demo", "copy"),
        ::testing::Values(
            Unreachable{"MalformedUri", "postgresql://kuvra_admin:{secret}@[::1",
                        "postgresql://kuvra_admin:***@[::1", 2,
                        "not a valid PostgreSQL connection URI: end of string reached when looking for matching "
                        "\"]\" in IPv6 host address in URI: \"postgresql://kuvra_admin:***@[::1\""},
            Unreachable{"UnknownParameter", "postgresql://127.0.0.1:{port}/postgres?password={secret}&colour=blue",
                        "postgresql://127.0.0.1:{port}/postgres?password=***&colour=blue", 2,
                        "not a valid PostgreSQL connection URI: invalid URI query parameter: \"colour\""},
            Unreachable{"WrongPassword", "postgresql://kuvra_admin:wrong{secret}@127.0.0.1:{port}/postgres",
                        "postgresql://kuvra_admin:***@127.0.0.1:{port}/postgres", 1,
                        "cannot connect: connection to server at \"127.0.0.1\", port {port} failed: FATAL: password "
                        "authentication failed for user \"kuvra_admin\""},
            Unreachable{"UnknownHost", "postgresql://kuvra_admin:{secret}@no-such-host.invalid:{port}/postgres",
                        "postgresql://kuvra_admin:***@no-such-host.invalid:{port}/postgres", 1,
                        "cannot connect: could not translate host name \"no-such-host.invalid\" to address: Name or "
                        "service not known"},
            Unreachable{"MissingDatabase", "postgresql://kuvra_admin:{secret}@127.0.0.1:{port}/no_such_database",
                        "postgresql://kuvra_admin:***@127.0.0.1:{port}/no_such_database", 1,
                        "cannot connect: connection to server at \"127.0.0.1\", port {port} failed: FATAL: database "
                        "\"no_such_database\" does not exist"},
            Unreachable{"RefusedConnection", "postgresql://kuvra_admin:{secret}@127.0.0.1:1/postgres",
                        "postgresql://kuvra_admin:***@127.0.0.1:1/postgres", 1,
                        "cannot connect: connection to server at \"127.0.0.1\", port 1 failed: Connection refused. "
                        "Is the server running on that host and accepting TCP/IP connections?"})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A login role of the test's own with a password, dropped at the end (after
// the databases it has rights in).
class LoginRole {
public:
    explicit LoginRole(const std::string& name) : name_(name) {
        kuvra_test::PgCluster::shared().execute("postgres",
                                                "CREATE ROLE " + name_ + " LOGIN PASSWORD '" + password() + "'");
    }
    ~LoginRole() {
        try {
            kuvra_test::PgCluster::shared().execute("postgres", "DROP ROLE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    const std::string& name() const { return name_; }
    static std::string password() { return "pw-of-the-test"; }

private:
    std::string name_;
};

// A user with exactly the rights the README lists works; one right fewer
// gets one line that names the table, and the database is left as it was.
struct Rights {
    const char* name;
    std::string grants;  // "{role}" stands for the user
    std::string command;
    int status;
    std::string message_part;  // in standard error; empty: none expected
};

class UserRights : public ::testing::TestWithParam<Rights> {};

TEST_P(UserRights, AreWhatTheCommandNeeds) {
    const auto& c = GetParam();
    static int serial = 0;
    LoginRole role("kuvra_test_user_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    Scratch scratch;
    const fs::path built = scratch / "loans.db";
    generate_database(built, 50);
    KuvraDb db(Backend::postgres, built);
    std::string grants = c.grants;
    for (auto at = grants.find("{role}"); at != std::string::npos; at = grants.find("{role}", at)) {
        grants.replace(at, 6, role.name());
    }
    db.server_database().execute(grants);
    const auto& cluster = kuvra_test::PgCluster::shared();
    const std::string uri = cluster.tcp_uri(db.server_database().name(), role.name(), LoginRole::password());
    const std::string before = db.state();

    std::vector<std::string> arguments = {c.command, uri, "--threads", "2"};
    // The generated loans include odd ones, which the run saves as well.
    if (c.command == "run") arguments.push_back("--save-held");
    if (c.command == "show") arguments = {"show", uri, "ANCHOR", "TYPICAL"};
    const Outcome outcome = run_kuvra(arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (c.message_part.empty()) {
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_NE(outcome.err.find(c.message_part), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(outcome.err.find(LoginRole::password()), std::string::npos) << outcome.err;
    }
    if (c.command == "run" && c.status == 0) {
        EXPECT_EQ(db.installments().at("ANCHOR/TYPICAL"), 88282);
    } else {
        EXPECT_EQ(db.state(), before);
    }
}

const std::string library_reads = "GRANT SELECT ON CMP, SETTINGS, LIB TO {role}; ";
// A run shares its work with other processes through the run tables, and
// records what it changes in the history.
const std::string run_tables = "GRANT SELECT, INSERT, UPDATE ON KUVRA_RUN, KUVRA_CHUNK, KUVRA_PROCESS TO {role}; "
                               "GRANT SELECT, INSERT ON KUVRA_HISTORY TO {role}; ";

INSTANTIATE_TEST_SUITE_P(
    Commands, UserRights,
    ::testing::Values(
        Rights{"RunWithTheDocumentedRights", library_reads + run_tables + "GRANT SELECT, UPDATE ON MSP TO {role}", "run",
               0, ""},
        Rights{"RunWithoutUpdate", library_reads + run_tables + "GRANT SELECT ON MSP TO {role}", "run", 1,
               "cannot save the installments: permission denied for table msp"},
        Rights{"RunWithoutReadingThePayments",
               run_tables + "GRANT SELECT ON CMP, SETTINGS TO {role}; GRANT SELECT, UPDATE ON MSP TO {role}", "run", 1,
               "the user has no right to read (SELECT) table LIB"},
        Rights{"RunWithoutTheRunTables", library_reads + "GRANT SELECT, UPDATE ON MSP TO {role}", "run", 1,
               "permission denied for table kuvra_run"},
        Rights{"ShowWithReadingAlone",
               library_reads + "GRANT SELECT ON MSP, KUVRA_HISTORY, KUVRA_TERMS, KUVRA_PAYRUNS, KUVRA_PAYLINES TO {role}",
               "show", 0, ""},
        Rights{"ShowWithoutReadingThePayRuns",
               library_reads + "GRANT SELECT ON MSP, KUVRA_HISTORY, KUVRA_TERMS TO {role}", "show", 1,
               "cannot read the pay runs: permission denied for table kuvra_payruns"},
        Rights{"ShowWithoutReadingTheHistory", library_reads + "GRANT SELECT ON MSP, KUVRA_TERMS TO {role}", "show", 1,
               "cannot read the history of changes: permission denied for table kuvra_history"},
        Rights{"ShowWithoutReadingTheTerms", library_reads + "GRANT SELECT ON MSP, KUVRA_HISTORY TO {role}", "show", 1,
               "cannot read the versions of the loans' terms: permission denied for table kuvra_terms"},
        Rights{"RunWithoutRecordingTheChanges",
               library_reads + "GRANT SELECT, INSERT, UPDATE ON KUVRA_RUN, KUVRA_CHUNK, KUVRA_PROCESS TO {role}; "
                               "GRANT SELECT ON KUVRA_HISTORY TO {role}; GRANT SELECT, UPDATE ON MSP TO {role}",
               "run", 1,
               "cannot record the changes: permission denied for table kuvra_history: the user has no right to add "
               "rows to (INSERT) table KUVRA_HISTORY"},
        Rights{"ShowWithoutReadingTheLoans", library_reads, "show", 1, "permission denied for table msp"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra::test
