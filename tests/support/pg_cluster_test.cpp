#include "pg_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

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

}  // namespace
}  // namespace kuvra_test
