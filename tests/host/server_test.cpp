// What only a server has: `init` in the URI's schema, connections that
// cannot be made, and the password never shown.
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
              "cmp,lib,msp,settings");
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
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "5");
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
                        "cannot connect: connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is "
                        "the server running on that host and accepting TCP/IP connections?"})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace kuvra::test
