#include "pg_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace kuvra_test {
namespace {

// The number of rows a query gives, through a fresh connection.
int row_count(const std::string& uri, const char* sql) {
    PGconn* connection = pg_connect_or_throw(uri);
    PGresult* result = PQexec(connection, sql);
    const int rows = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : -1;
    PQclear(result);
    PQfinish(connection);
    return rows;
}

TEST(PgTestServer, ScratchDatabaseTakesTheSchemaAndIsDroppedAfterwards) {
    std::string name;
    {
        ScratchPgDatabase database;
        name = database.name();
        database.create_schema();
        EXPECT_EQ(row_count(database.uri(),
                            "SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' "
                            "AND table_name IN ('cmp', 'settings', 'lib', 'msp')"),
                  4);
    }
    const std::string lookup = "SELECT 1 FROM pg_database WHERE datname = '" + name + "'";
    EXPECT_EQ(row_count(PgCluster::shared().admin_uri("postgres"), lookup.c_str()), 0);
}

TEST(PgTestServer, TcpNeedsTheRightPassword) {
    const auto& cluster = PgCluster::shared();
    EXPECT_EQ(row_count(cluster.tcp_uri("postgres", "kuvra_admin", cluster.admin_password()), "SELECT 1"), 1);
    EXPECT_THROW(pg_connect_or_throw(cluster.tcp_uri("postgres", "kuvra_admin", "wrong")), std::runtime_error);
}

TEST(PgTestServer, PrivateServerComesBackOnTheSamePortAfterAStop) {
    const auto cluster = PgCluster::start_private();
    ScratchPgDatabase database(*cluster);
    database.create_schema();
    cluster->stop();
    EXPECT_THROW(pg_connect_or_throw(database.uri()), std::runtime_error);
    cluster->start();
    EXPECT_EQ(row_count(database.uri(), "SELECT 1 FROM msp"), 0);
    cluster->restart();
    EXPECT_EQ(row_count(database.uri(), "SELECT 1 FROM cmp"), 0);
}

// A folder the server's account owns and no other may enter (root aside).
void expect_private_to(const std::string& folder, const std::string& account, const char* what) {
    struct stat seen {};
    ASSERT_EQ(::stat(folder.c_str(), &seen), 0) << what << " " << folder;
    const passwd* owner = ::getpwnam(account.c_str());
    ASSERT_NE(owner, nullptr) << account;
    EXPECT_EQ(seen.st_uid, owner->pw_uid) << what << " " << folder << " belongs to " << account;
    EXPECT_EQ(seen.st_mode & 07777, 0700u) << what << " " << folder;
}

// The fixtures that run a server as another account (as root, postgres)
// keep its files where that account can reach them, whatever folder the
// tree lies in: here a copy of the scripts, with their state, under a
// folder only its owner may enter. The servers come up, answer, and leave
// nothing behind.
TEST(ServerFixtures, ComeUpFromATreeInAFolderClosedToOtherAccounts) {
    TemporaryFolder scratch;
    namespace fs = std::filesystem;
    const fs::path closed = scratch / "closed";
    fs::create_directories(closed / "scripts");
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
    for (const char* script : {"pg-cluster", "pgbouncer-cluster"}) {
        fs::copy_file(fs::path(KUVRA_SCRIPTS_DIR) / script, closed / "scripts" / script);
    }
    const fs::path pg_script = closed / "scripts" / "pg-cluster";
    const fs::path bouncer_script = closed / "scripts" / "pgbouncer-cluster";
    const fs::path pg_state = closed / "build" / "pg", bouncer_state = closed / "build" / "bouncer";
    struct Stopped {
        std::vector<std::vector<std::string>> commands;
        ~Stopped() {
            for (const auto& command : commands) run_child(command);
        }
    } stopped;

    stopped.commands.push_back({pg_script.string(), "stop", pg_state.string()});
    const ChildOutcome server = run_child({pg_script.string(), "start", pg_state.string()});
    ASSERT_EQ(server.status, 0) << server.err;
    stopped.commands.insert(stopped.commands.begin(), {bouncer_script.string(), "stop", bouncer_state.string()});
    const ChildOutcome pooler =
        run_child({bouncer_script.string(), "start", bouncer_state.string(), pg_state.string(), "2", "3"});
    ASSERT_EQ(pooler.status, 0) << pooler.err;

    const auto cluster = PgCluster::attach(pg_state);
    const auto bouncer = PgBouncer::attach(bouncer_state);
    EXPECT_EQ(row_count(cluster->admin_uri("postgres"), "SELECT 1"), 1) << "over the socket";
    EXPECT_EQ(row_count(bouncer->tcp_uri("postgres", "kuvra_admin", cluster->admin_password()), "SELECT 1"), 1)
        << "through the pooler";
    expect_private_to(cluster->folder(), cluster->owner(), "the server's folder");
    expect_private_to(bouncer->folder(), cluster->owner(), "the pooler's folder");
    // Three processes on the one port, each with an admin console of its own.
    ASSERT_EQ(bouncer->processes(), 3);
    EXPECT_NO_THROW(bouncer->admin("SHOW POOLS"));
    std::vector<pid_t> processes;
    for (int n = 1; n <= 3; ++n) {
        std::ifstream pid_file(fs::path(bouncer->folder()) / std::to_string(n) / "pgbouncer.pid");
        pid_t pid = 0;
        EXPECT_TRUE(pid_file >> pid) << n;
        EXPECT_EQ(kill(pid, 0), 0) << n;
        processes.push_back(pid);
    }

    for (const auto& command : stopped.commands) EXPECT_EQ(run_child(command).status, 0) << command_text(command);
    stopped.commands.clear();
    for (const pid_t pid : processes) EXPECT_NE(kill(pid, 0), 0) << pid << " ended with the stop";
    EXPECT_FALSE(fs::exists(cluster->folder())) << "the server's folder is removed";
    EXPECT_FALSE(fs::exists(bouncer->folder())) << "the pooler's folder is removed";
}

}  // namespace
}  // namespace kuvra_test
