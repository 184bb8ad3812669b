#include "runtime/database_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace kuvra::runtime {
namespace {

struct ShownCase {
    const char* argument;
    bool postgres;
    const char* shown;
};

class DatabaseArgument : public testing::TestWithParam<ShownCase> {};

TEST_P(DatabaseArgument, KindAndMaskedForm) {
    const auto& c = GetParam();
    EXPECT_EQ(is_postgres_uri(c.argument), c.postgres);
    EXPECT_EQ(shown_database(c.argument), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DatabaseArgument,
    testing::Values(
        ShownCase{"loans.db", false, "loans.db"},
        ShownCase{"/var/db/user:secret@host.db", false, "/var/db/user:secret@host.db"},
        ShownCase{"postgresql://payroll@db1.example/loans", true, "postgresql://payroll@db1.example/loans"},
        ShownCase{"postgresql://payroll:s3cr%40t@db1.example:5433/loans", true,
                  "postgresql://payroll:***@db1.example:5433/loans"},
        ShownCase{"postgres://payroll:pw@db1/loans?sslmode=require", true,
                  "postgres://payroll:***@db1/loans?sslmode=require"},
        ShownCase{"POSTGRESQL://u:pw@h/d", true, "POSTGRESQL://u:***@h/d"},
        ShownCase{"postgresql://h/d?user=u&password=pw&sslmode=disable", true,
                  "postgresql://h/d?user=u&password=***&sslmode=disable"},
        ShownCase{"postgresql://u:a@b@h/d?PASSWORD=x", true, "postgresql://u:***@h/d?PASSWORD=***"},
        ShownCase{"postgresql://u@h/d?note=a@b:c", true, "postgresql://u@h/d?note=a@b:c"},
        ShownCase{"postgresql://", true, "postgresql://"},
        ShownCase{"postgresql://:pw@/d", true, "postgresql://:***@/d"},
        ShownCase{"postgresq://u:pw@h/d", false, "postgresq://u:pw@h/d"}));

}  // namespace
}  // namespace kuvra::runtime
