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

struct MessageCase {
    const char* name;
    const char* database;
    const char* message;
    const char* masked;
};

class PasswordInMessage : public testing::TestWithParam<MessageCase> {};

// A client library's message may quote any part of the URI, the password
// as written or as decoded.
TEST_P(PasswordInMessage, IsMaskedAsWrittenAndAsDecoded) {
    const auto& c = GetParam();
    EXPECT_EQ(without_password(c.message, c.database), c.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PasswordInMessage,
    testing::Values(
        MessageCase{"AsWritten", "postgresql://u:pa%zzss@h/d", "invalid percent-encoded token: \"pa%zzss\"",
                    "invalid percent-encoded token: \"***\""},
        MessageCase{"AsDecoded", "postgresql://u:s3cr%40t@h/d", "user u, password s3cr@t", "user u, password ***"},
        MessageCase{"AsAParameter", "postgresql://h/d?user=u&password=x%3By", "x;y or x%3By", "*** or ***"},
        MessageCase{"EveryOccurrence", "postgresql://u:pw@h/d?password=zz", "pw pw zz", "*** *** ***"},
        MessageCase{"NoPassword", "postgresql://u@h/d", "connection refused", "connection refused"},
        MessageCase{"FilePath", "/tmp/u:pw@h.db", "cannot open /tmp/u:pw@h.db", "cannot open /tmp/u:pw@h.db"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra::runtime
