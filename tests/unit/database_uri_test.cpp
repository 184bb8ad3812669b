#include "runtime/database_uri.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kuvra::runtime {
namespace {

struct ShownCase {
    const char* argument;
    bool postgres;
    const char* shown;
};

class DatabaseArgument : public testing::TestWithParam<ShownCase> {};

// The password the client library reads from `uri` ("" for none), or
// nothing when it cannot parse it.
std::optional<std::string> password_libpq_reads(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    PQfreemem(error);
    if (options == nullptr) return std::nullopt;
    std::string password;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (option->val && std::string(option->keyword) == "password") password = option->val;
    }
    PQconninfoFree(options);
    return password;
}

TEST_P(DatabaseArgument, KindAndMaskedForm) {
    const auto& c = GetParam();
    EXPECT_EQ(is_postgres_uri(c.argument), c.postgres);
    EXPECT_EQ(shown_database(c.argument), c.shown);
    // Whatever the spelling, the masked form gives the client library no
    // password but the mask.
    if (c.postgres && password_libpq_reads(c.argument)) {
        const auto left = password_libpq_reads(c.shown);
        ASSERT_TRUE(left.has_value()) << c.shown;
        EXPECT_TRUE(left->empty() || *left == "***") << *left;
    }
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
        ShownCase{"postgresq://u:pw@h/d", false, "postgresq://u:pw@h/d"},
        ShownCase{"postgresql://u:@h/d", true, "postgresql://u:***@h/d"},
        // The parameter's name with escapes: the client library decodes it
        // before it looks the name up.
        ShownCase{"postgresql://u@h/d?%70assword=secret", true, "postgresql://u@h/d?%70assword=***"},
        ShownCase{"postgresql://u@h/d?p%61ssw%6Frd=secret&sslmode=disable", true,
                  "postgresql://u@h/d?p%61ssw%6Frd=***&sslmode=disable"},
        ShownCase{"postgresql://u@h/d?%70%61%73%73%77%6F%72%64=secret", true,
                  "postgresql://u@h/d?%70%61%73%73%77%6F%72%64=***"},
        // Names the client library refuses, shown all the same.
        ShownCase{"postgresql://u@h/d?%50ASSWORD=secret", true, "postgresql://u@h/d?%50ASSWORD=***"},
        ShownCase{"postgresql://u@h/d?%20password%20=secret", true, "postgresql://u@h/d?%20password%20=***"},
        ShownCase{"postgresql://u@h/d?pass%zzword=secret&sslmode=disable", true,
                  "postgresql://u@h/d?pass%zzword=***&sslmode=disable"},
        ShownCase{"postgresql://u@h/d?p%00ssword=secret", true, "postgresql://u@h/d?p%00ssword=***"},
        ShownCase{"postgresql://u@h/d?password=a=b&sslmode=disable", true,
                  "postgresql://u@h/d?password=***&sslmode=disable"},
        // The client library keeps the last of repeated parameters; all are
        // masked.
        ShownCase{"postgresql://u:one@h/d?password=two&password=three", true,
                  "postgresql://u:***@h/d?password=***&password=***"},
        // The client library ends the user part at the first '@' before a
        // '/', after a '?' or '#' too.
        ShownCase{"postgresql://h?x=u:pw@h2/d", true, "postgresql://h?x=u:***@h2/d"},
        ShownCase{"postgresql://u:p#w@h/d", true, "postgresql://u:***@h/d"},
        ShownCase{"postgresql://u:p?password=x@h/d", true, "postgresql://u:***"},
        // Masked as commonly read ("pw@"), the host would start with a
        // '[' and end nowhere: only what the client library reads is masked.
        ShownCase{"postgresql://u:pw@@[h", true, "postgresql://u:***@@[h"},
        // A host in brackets holds anything, a '?' too.
        ShownCase{"postgresql://[?p%61ssword]?%70assword=u1", true, "postgresql://[?p%61ssword]?%70assword=***"}));

struct MistypedCase {
    const char* argument;
    bool mistyped;
    const char* shown;  // its password masked as in the URI meant
};

class MistypedUri : public testing::TestWithParam<MistypedCase> {};

TEST_P(MistypedUri, IsToldApartAndShownWithoutItsPassword) {
    const auto& c = GetParam();
    EXPECT_EQ(is_mistyped_postgres_uri(c.argument), c.mistyped) << c.argument;
    EXPECT_EQ(shown_mistyped_uri(c.argument), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MistypedUri,
    testing::Values(
        // A slash short, no slashes, a letter too many or too few, any case.
        MistypedCase{"postgres:/oops", true, "postgres:/oops"},
        MistypedCase{"postgresql:/u:pw@h/d", true, "postgresql:/u:***@h/d"},
        MistypedCase{"postgresql:u:pw@h/d?password=x", true, "postgresql:u:***@h/d?password=***"},
        MistypedCase{"postgressql://u:pw@h/d", true, "postgressql://u:***@h/d"},
        MistypedCase{"postgresq://u:pw@h/d", true, "postgresq://u:***@h/d"},
        MistypedCase{"POSTGRE:///d", true, "POSTGRE:///d"},
        MistypedCase{"postgresql:", true, "postgresql:"},
        // URIs, and the paths of files.
        MistypedCase{"postgresql://u:pw@h/d", false, "postgresql://u:pw@h/d"},
        MistypedCase{"postgres:///d", false, "postgres:///d"},
        MistypedCase{"postgres.db", false, "postgres.db"},
        MistypedCase{"postgres-2024:/a", false, "postgres-2024:/a"},
        MistypedCase{"./postgres:/a", false, "./postgres:/a"},
        MistypedCase{"pg:/a", false, "pg:/a"}, MistypedCase{"post:x", false, "post:x"},
        MistypedCase{"", false, ""}));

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
        MessageCase{"FilePath", "/tmp/u:pw@h.db", "cannot open /tmp/u:pw@h.db", "cannot open /tmp/u:pw@h.db"},
        MessageCase{"EscapedName", "postgresql://u@h/d?%70assword=s%40cret", "s@cret or s%40cret", "*** or ***"},
        MessageCase{"RepeatedParameter", "postgresql://h/d?password=first&password=second", "first, second",
                    "***, ***"},
        MessageCase{"UserPartAfterAQuestionMark", "postgresql://h?x=u:pw1@h2/d", "password pw1", "password ***"},
        // The longer secret whole, not around the mask of the shorter.
        MessageCase{"SecretHoldingAnother", "postgresql://u:pw@h/d?password=pwpw", "pwpw", "***"},
        MessageCase{"Unparseable", "postgresql://u@h/d?pass%zzword=x1y",
                    "invalid percent-encoded token: \"pass%zzword\"; x1y",
                    "invalid percent-encoded token: \"pass%zzword\"; ***"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// The client library takes the password from PGPASSWORD when the URI has
// none, and its messages may quote it no more than the URI's.
TEST(PasswordFromTheEnvironment, IsMaskedInMessagesAboutAUri) {
    const char* before = std::getenv("PGPASSWORD");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ASSERT_EQ(setenv("PGPASSWORD", "env-secret", 1), 0);
    EXPECT_EQ(without_password("user u, password env-secret", "postgresql://u@h/d"), "user u, password ***");
    EXPECT_EQ(without_password("env-secret and uri-secret", "postgresql://u:uri-secret@h/d"), "*** and ***");
    EXPECT_EQ(shown_database("postgresql://u@h/d"), "postgresql://u@h/d");
    EXPECT_EQ(without_password("cannot open env-secret.db", "env-secret.db"), "cannot open env-secret.db");
    ASSERT_EQ(unsetenv("PGPASSWORD"), 0);
    EXPECT_EQ(without_password("env-secret", "postgresql://u@h/d"), "env-secret");
    if (saved) setenv("PGPASSWORD", saved->c_str(), 1);
}

}  // namespace
}  // namespace kuvra::runtime
