// A user whose password the URI spells in any of the ways the client
// library reads (or refuses): every command, on a database it can use and
// on one that does not exist, keeps the password out of its output and its
// messages, as written and as decoded.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "pg_cluster.h"

namespace kuvra::test {
namespace {

// Needs escaping in a URI ('@'), so that the written and the decoded forms
// differ.
const std::string password = "Kv-s3cret@9;z";

// A login role with `password`, owner of a fresh database of its own (and
// of its public schema, where `demo` creates the tables). The database is
// dropped before the role.
class PasswordUser {
public:
    PasswordUser() {
        static int serial = 0;
        name_ = "kuvra_password_user_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        cluster().execute("postgres", "CREATE ROLE " + name_ + " LOGIN PASSWORD '" + password + "'");
        database_.emplace();
        cluster().execute("postgres", "ALTER DATABASE " + database_->name() + " OWNER TO " + name_);
        database_->execute("ALTER SCHEMA public OWNER TO " + name_);
    }
    ~PasswordUser() {
        database_.reset();
        try {
            cluster().execute("postgres", "DROP ROLE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    PasswordUser(const PasswordUser&) = delete;
    PasswordUser& operator=(const PasswordUser&) = delete;

    static const kuvra_test::PgCluster& cluster() { return kuvra_test::PgCluster::shared(); }
    const std::string& name() const { return name_; }
    const std::string& database() const { return database_->name(); }

private:
    std::string name_;
    std::optional<kuvra_test::ScratchPgDatabase> database_;
};

struct Spelling {
    const char* name;
    // "{user}", "{host}" (127.0.0.1 and the test server's port) and "{db}"
    // stand for the role, the server and the database.
    std::string uri;
    // PGPASSWORD in the program's environment; empty: not set.
    std::string environment_password;
    // Of the commands on the role's database: 0, or 2 for a URI the client
    // library refuses (then the missing database gets 2 as well).
    int status;
    // Pieces of the passwords the URI writes that no output shows, besides
    // the password's "s3cret" (as decoded and as escaped).
    std::vector<std::string> also_hidden;
};

std::string expanded(std::string text, const PasswordUser& user, const std::string& database) {
    const auto replace = [&](const std::string& what, const std::string& with) {
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
            text.replace(at, what.size(), with);
        }
    };
    replace("{user}", user.name());
    replace("{host}", "127.0.0.1:" + std::to_string(PasswordUser::cluster().port()));
    replace("{db}", database);
    return text;
}

class PasswordSpellings : public ::testing::TestWithParam<Spelling> {};

TEST_P(PasswordSpellings, NeverShowThePassword) {
    const auto& c = GetParam();
    PasswordUser user;
    Scratch folder;
    Launch launch{folder.path(), {}};
    if (!c.environment_password.empty()) launch.environment.push_back("PGPASSWORD=" + c.environment_password);
    std::vector<std::string> hidden = {"s3cret", password};
    hidden.insert(hidden.end(), c.also_hidden.begin(), c.also_hidden.end());

    const auto check = [&](const std::vector<std::string>& arguments, int status, bool fails) {
        const std::string where = arguments[0] + " " + arguments[1];
        const Outcome outcome = run_kuvra(arguments, launch);
        EXPECT_EQ(outcome.status, status) << where << "\n" << outcome.err;
        for (const std::string& piece : hidden) {
            EXPECT_EQ(outcome.out.find(piece), std::string::npos) << where << " shows " << piece << ":\n" << outcome.out;
            EXPECT_EQ(outcome.err.find(piece), std::string::npos) << where << " shows " << piece << ":\n" << outcome.err;
        }
        if (fails) {
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << where << "\n" << outcome.err;
        } else {
            EXPECT_NE(outcome.out + outcome.err, "") << where;
        }
    };

    // Commands that work on the role's own database, each showing the URI
    // in its --json output (init on its standard error): demo first, which
    // creates the tables.
    const std::string uri = expanded(c.uri, user, user.database());
    const bool works = c.status == 0;
    check({"demo", uri, "--json"}, c.status, !works);
    check({"status", uri, "--json"}, c.status, !works);
    check({"run", uri, "--threads", "2", "--json"}, c.status, !works);
    check({"show", uri, "DEMO", "ACTUAL365", "--json"}, c.status, !works);
    check({"copy", uri, (folder / "copy.db").string(), "--json"}, c.status, !works);
    check({"init", uri}, c.status, !works);
    if (works) check({"copy", (folder / "copy.db").string(), uri, "--replace", "--json"}, 0, false);

    // The same user and password on a database that does not exist: the
    // server has checked the password before it says so.
    const std::string missing = expanded(c.uri, user, "no_such_database_" + user.name());
    const int refused = works ? 1 : c.status;
    check({"status", missing, "--json"}, refused, true);
    check({"run", missing, "--threads", "2", "--json"}, refused, true);
    check({"show", missing, "DEMO", "ACTUAL365", "--json"}, refused, true);
    check({"copy", missing, (folder / "missing.db").string(), "--json"}, refused, true);
    check({"init", missing}, refused, true);
    if (works) check({"copy", (folder / "copy.db").string(), missing, "--json"}, refused, true);
}

const std::string escaped = "Kv-s3cret%409;z";
// Every byte escaped, with upper-case hexadecimal digits.
const std::string all_escaped = "%4B%76%2D%73%33%63%72%65%74%40%39%3B%7A";

INSTANTIATE_TEST_SUITE_P(
    Uris, PasswordSpellings,
    ::testing::Values(
        Spelling{"UserPart", "postgresql://{user}:" + escaped + "@{host}/{db}", "", 0, {}},
        Spelling{"Parameter", "postgresql://{user}@{host}/{db}?password=" + escaped, "", 0, {}},
        Spelling{"EscapedName", "postgresql://{user}@{host}/{db}?%70assword=" + escaped, "", 0, {}},
        Spelling{"NameWithUpperCaseHexEscapes", "postgresql://{user}@{host}/{db}?p%61ssw%6Frd=" + escaped, "", 0, {}},
        Spelling{"NameAllEscaped", "postgresql://{user}@{host}/{db}?%70%61%73%73%77%6F%72%64=" + escaped, "", 0, {}},
        Spelling{"ValueAllEscaped", "postgresql://{user}@{host}/{db}?password=" + all_escaped, "", 0,
                 {all_escaped, "%73%33%63%72"}},
        Spelling{"RepeatedParameter",
                 "postgresql://{user}@{host}/{db}?password=decoy-pw&sslmode=disable&password=" + escaped, "", 0,
                 {"decoy-pw"}},
        Spelling{"UserPartAndParameter", "postgresql://{user}:decoy-pw@{host}/{db}?password=" + escaped, "", 0,
                 {"decoy-pw"}},
        Spelling{"FromTheEnvironment", "postgresql://{user}@{host}/{db}", password, 0, {}},
        // An escape of an upper-case letter: a name the client library
        // refuses, a URI that is still shown.
        Spelling{"EscapedUpperCaseName", "postgresql://{user}@{host}/{db}?%50ASSWORD=" + escaped, "", 2, {}},
        Spelling{"NameThatDoesNotDecode", "postgresql://{user}@{host}/{db}?pass%zzword=" + escaped, "", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A URI with the password typed where the program expects something else:
// the command, an argument too many, a flag's value, two in one argument. The program says so in
// one line and exits 2, and never quotes the password.
struct MisplacedUri {
    const char* name;
    // "{uri}" stands for the password user's URI on its own database.
    std::vector<std::string> arguments;
};

class MisplacedUris : public ::testing::TestWithParam<MisplacedUri> {};

TEST_P(MisplacedUris, NeverQuoteThePassword) {
    PasswordUser user;
    const std::vector<std::string> spellings = {"postgresql://{user}:" + escaped + "@{host}/{db}",
                                                "postgresql://{user}@{host}/{db}?password=" + escaped};
    for (const std::string& spelling : spellings) {
        const std::string uri = expanded(spelling, user, user.database());
        std::vector<std::string> arguments;
        for (const std::string& argument : GetParam().arguments) {
            std::string typed = argument;
            for (auto at = typed.find("{uri}"); at != std::string::npos; at = typed.find("{uri}", at + uri.size())) {
                typed.replace(at, 5, uri);
            }
            arguments.push_back(typed);
        }
        const Outcome outcome = run_kuvra(arguments, {});
        EXPECT_EQ(outcome.status, 2) << uri << "\n" << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << uri << "\n" << outcome.err;
        for (const std::string& piece : {std::string("s3cret"), password, escaped}) {
            EXPECT_EQ(outcome.out.find(piece), std::string::npos) << uri << " shows " << piece << ":\n" << outcome.out;
            EXPECT_EQ(outcome.err.find(piece), std::string::npos) << uri << " shows " << piece << ":\n" << outcome.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MisplacedUris,
    ::testing::Values(MisplacedUri{"WhereTheCommandGoes", {"{uri}"}},
                      MisplacedUri{"AfterTheArguments", {"status", "x", "{uri}"}},
                      MisplacedUri{"UnknownFlagsValue", {"status", "{uri}", "--no-such-flag={uri}"}},
                      MisplacedUri{"Threads", {"run", "{uri}", "--threads", "{uri}"}},
                      MisplacedUri{"ThreadsAfterEquals", {"run", "{uri}", "--threads={uri}"}},
                      MisplacedUri{"Wait", {"status", "{uri}", "--wait", "{uri}"}},
                      MisplacedUri{"Lease", {"run", "{uri}", "--lease", "{uri}"}},
                      MisplacedUri{"ChunkSize", {"run", "{uri}", "--chunk-size", "{uri}"}},
                      // Two in one argument: the second's password once showed.
                      MisplacedUri{"TwoWhereTheCommandGoes", {"{uri} {uri}"}},
                      MisplacedUri{"TwoAsAFlagsValue", {"run", "{uri}", "--threads={uri},{uri}"}},
                      MisplacedUri{"TwoInAValueTheParserQuotes", {"calc", "--json={uri};{uri}"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra::test
