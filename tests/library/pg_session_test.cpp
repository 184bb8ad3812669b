// The bounded session of runtime/pg_session.h against a real server: the
// server-side bounds a session asks for, a wait for a result that ends at
// its deadline on a backend that does not answer (stopped) and at once on
// one that ended, and notices that never reach standard error.
#include "runtime/pg_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pg_cluster.h"

namespace kuvra_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kuvra::runtime::ServerBounds;

// Limit for steps that should finish quickly; it is reached when something hangs, which then shows
// as a failure instead of a stuck run.
constexpr auto kBackstop = 60s;

// Lets unique_ptr close the connection on each way out of a test, including a failed assertion or
// an exception.
struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, Clear>;

// A server of these tests' own: a stopped backend would hold up the
// CREATE DATABASE of the tests beside them on a shared one.
class BoundedSession : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, so the plain tests and both parameterized
    // suites each start a server of their own. The static pointers can be shared because the
    // suites run one after another.
    static void SetUpTestSuite() {
        // The raw pointer takes over ownership until TearDownTestSuite deletes it.
        cluster_ = PgCluster::start_private().release();
        database_ = new ScratchPgDatabase(*cluster_);
    }
    static void TearDownTestSuite() {
        // The scratch database was built on the cluster, so it has to go while the cluster still
        // exists.
        delete database_;
        delete cluster_;
    }

    // The keepalive and user timeout settings take effect over TCP; on a Unix-domain socket they
    // read back as 0, so tests of them need this URI.
    static std::string tcp_uri() {
        return cluster_->tcp_uri(database_->name(), "kuvra_admin", cluster_->admin_password());
    }
    static Connection connect(const std::string& uri) {
        std::string error;
        Connection connection(kuvra::runtime::connect_bounded(uri, error));
        // Throwing lets a helper that returns a value fail the test; a fatal assertion would need
        // a void function.
        if (!connection) throw std::runtime_error("cannot connect: " + error);
        return connection;
    }
    // What the server holds for `setting` in the session, in its base unit.
    static std::string setting(PGconn* connection, const std::string& name) {
        // The name travels as a parameter, and its null type array leaves the server to infer
        // text.
        const char* values[] = {name.c_str()};
        Result result(PQexecParams(connection, "SELECT setting FROM pg_settings WHERE name = $1", 1, nullptr, values,
                                   nullptr, nullptr, 0));
        // An unknown setting name gives no row rather than an error, hence the check on the row
        // count.
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
            throw std::runtime_error("cannot read setting " + name);
        }
        return PQgetvalue(result.get(), 0, 0);
    }
    static std::string first_value(PGconn* connection, const char* sql) {
        Result result(PQexec(connection, sql));
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(result.get()));
        return PQgetvalue(result.get(), 0, 0);
    }

    static PgCluster* cluster_;
    static ScratchPgDatabase* database_;
};

PgCluster* BoundedSession::cluster_ = nullptr;
ScratchPgDatabase* BoundedSession::database_ = nullptr;

// ---- The server's bounds on the session ------------------------------------------------

struct ServerBoundsCase {
    const char* name;
    bool over_tcp;
    std::optional<ServerBounds> first;  // applied before `bounds`
    ServerBounds bounds;
    // tcp_keepalives_idle, _interval, _count, tcp_user_timeout,
    // idle_in_transaction_session_timeout, statement_timeout, lock_timeout
    std::array<const char*, 7> expected;
};

class ServerBoundsApplied : public BoundedSession, public ::testing::WithParamInterface<ServerBoundsCase> {};

// Works on a copy, so the TCP fields keep the caller's values and just the three timeouts, given
// in milliseconds, are replaced.
ServerBounds with_timeouts(ServerBounds bounds, long long idle_in_transaction, long long statement, long long lock) {
    bounds.idle_in_transaction_session_timeout = std::chrono::milliseconds(idle_in_transaction);
    bounds.statement_timeout = std::chrono::milliseconds(statement);
    bounds.lock_timeout = std::chrono::milliseconds(lock);
    return bounds;
}

TEST_P(ServerBoundsApplied, AreWhatTheSessionHolds) {
    const ServerBoundsCase& c = GetParam();
    const Connection connection = connect(c.over_tcp ? tcp_uri() : database_->uri());
    std::string error;
    // The earlier bounds give the session values other than the defaults, so that a later 0 can be
    // seen to leave them in place.
    if (c.first) {
        ASSERT_TRUE(kuvra::runtime::apply_server_bounds(connection.get(), *c.first, Clock::now() + kBackstop, error))
            << error;
    }
    // In "some_changed" the session holds 7, 3, 4, 2500 and is given 0, 6, 0, 1800: the zeros
    // leave 7 and 4, and the result is 7, 6, 4, 1800.
    ASSERT_TRUE(kuvra::runtime::apply_server_bounds(connection.get(), c.bounds, Clock::now() + kBackstop, error))
        << error;
    EXPECT_EQ(error, "");
    const std::array<const char*, 7> names{"tcp_keepalives_idle", "tcp_keepalives_interval", "tcp_keepalives_count",
                                           "tcp_user_timeout", "idle_in_transaction_session_timeout",
                                           "statement_timeout", "lock_timeout"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(setting(connection.get(), names[i]), c.expected[i]) << names[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerBoundsApplied,
    ::testing::Values(
        // The defaults mirror the client's; the timeouts stay as they were.
        ServerBoundsCase{"defaults", true, std::nullopt, ServerBounds{}, {"5", "2", "3", "10000", "0", "0", "0"}},
        ServerBoundsCase{"timeouts_of_a_lease", true, std::nullopt,
                         with_timeouts(ServerBounds{7, 3, 4, 2500}, 60000, 30000, 5000),
                         {"7", "3", "4", "2500", "60000", "30000", "5000"}},
        // A field of 0 leaves the server's setting as it was.
        ServerBoundsCase{"zero_leaves", true, with_timeouts(ServerBounds{7, 3, 4, 2500}, 60000, 30000, 5000),
                         with_timeouts(ServerBounds{0, 0, 0, 0}, 0, 0, 0),
                         {"7", "3", "4", "2500", "60000", "30000", "5000"}},
        ServerBoundsCase{"some_changed", true, with_timeouts(ServerBounds{7, 3, 4, 2500}, 60000, 30000, 5000),
                         with_timeouts(ServerBounds{0, 6, 0, 1800}, 0, 45000, 0),
                         {"7", "6", "4", "1800", "60000", "45000", "5000"}},
        // Over a Unix-domain socket the server takes and ignores them.
        ServerBoundsCase{"unix_socket", false, std::nullopt, with_timeouts(ServerBounds{}, 0, 1500, 0),
                         {"0", "0", "0", "0", "0", "1500", "0"}}),
    [](const ::testing::TestParamInfo<ServerBoundsCase>& info) { return std::string(info.param.name); });

TEST_F(BoundedSession, ConnectionBoundsMirrorTheUrisOwnKeywords) {
    // The query string is appended directly, so tcp_uri() must not already carry one.
    const Connection connection = connect(tcp_uri() + "?keepalives_idle=1&tcp_user_timeout=1500");
    const kuvra::runtime::ConnectionBounds bounds = kuvra::runtime::connection_bounds(connection.get());
    // The 2500 ms equal the 1 s of idle time plus the 1500 ms user timeout set in the URI.
    EXPECT_EQ(bounds.exchange, 2500ms);
    std::string error;
    ASSERT_TRUE(kuvra::runtime::apply_server_bounds(connection.get(), kuvra::runtime::server_bounds_like(bounds),
                                                    Clock::now() + kBackstop, error))
        << error;
    EXPECT_EQ(setting(connection.get(), "tcp_keepalives_idle"), "1");
    EXPECT_EQ(setting(connection.get(), "tcp_user_timeout"), "1500");
}

// ---- Waiting for a result -----------------------------------------------------------------

// The state letter of a process in /proc ('T' once stopped).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search runs from the end. In "12 (postgres) S 1" the state letter is two
    // characters after the last one.
    const auto end_of_name = text.rfind(')');
    // A process that is gone yields no text, and the blank returned then matches no state.
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? ' ' : text[end_of_name + 2];
}

// A backend stopped for this object's life, continued when it ends.
class StoppedBackend {
public:
    explicit StoppedBackend(pid_t pid) : pid_(pid) {
        if (kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the backend");
        // kill() returns before the signal has taken effect, so the constructor polls until the
        // process is seen stopped. Without this the backend could still answer a query sent right
        // afterwards.
        for (const auto start = Clock::now(); process_state(pid_) != 'T';) {
            if (Clock::now() - start > kBackstop) throw std::runtime_error("the backend did not stop");
            std::this_thread::sleep_for(1ms);
        }
    }
    ~StoppedBackend() { kill(pid_, SIGCONT); }
    // A copy would continue the backend at its own end, while the first object still counts on it
    // being stopped.
    StoppedBackend(const StoppedBackend&) = delete;
    StoppedBackend& operator=(const StoppedBackend&) = delete;

private:
    pid_t pid_;
};

// The parameter picks libpq's non-blocking mode (true) or its blocking mode (false); the wait has
// to behave the same in both.
class WaitForResult : public BoundedSession, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitForResult, EndsAtTheDeadlineOnAStoppedBackendAndTakesTheAnswerLater) {
    const Connection connection = connect(tcp_uri());
    ASSERT_EQ(PQsetnonblocking(connection.get(), GetParam() ? 1 : 0), 0);
    const pid_t backend = PQbackendPID(connection.get());
    {
        // The inner scope ends the stop: leaving it sends SIGCONT, and the backend can then answer
        // the query already sent.
        const StoppedBackend stopped(backend);
        // Sending succeeds although the backend is stopped, because the kernel takes the bytes for
        // it.
        ASSERT_EQ(PQsendQuery(connection.get(), "SELECT 42"), 1);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(kuvra::runtime::wait_for_result(connection.get(), start + 300ms));
        const auto took = Clock::now() - start;
        // The lower bound shows that the wait really lasted until its deadline; the upper one is
        // loose so that a slow machine does not fail the test.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, kBackstop);
        // Running out of time must not cost the connection, since the same query is picked up
        // again below.
        EXPECT_EQ(PQstatus(connection.get()), CONNECTION_OK);
        // A deadline that has passed already waits for nothing.
        EXPECT_FALSE(kuvra::runtime::wait_for_result(connection.get(), Clock::now() - 1s));
    }
    ASSERT_TRUE(kuvra::runtime::wait_for_result(connection.get(), Clock::now() + kBackstop));
    Result answer(PQgetResult(connection.get()));
    ASSERT_EQ(PQresultStatus(answer.get()), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(answer.get(), 0, 0), "42");
    // A query is over when PQgetResult() returns null. That end can arrive after the row, so it is
    // waited for as well; otherwise PQgetResult() could block.
    ASSERT_TRUE(kuvra::runtime::wait_for_result(connection.get(), Clock::now() + kBackstop));
    EXPECT_EQ(PQgetResult(connection.get()), nullptr);
}

TEST_P(WaitForResult, EndsAtOnceWhenTheBackendIsEnded) {
    const Connection connection = connect(tcp_uri());
    ASSERT_EQ(PQsetnonblocking(connection.get(), GetParam() ? 1 : 0), 0);
    // The sleep is far longer than a termination takes, so a prompt return comes from the
    // backend's end and not from a finished query.
    ASSERT_EQ(PQsendQuery(connection.get(), "SELECT pg_sleep(60)"), 1);
    // The first session is busy with its sleep, so the termination has to come from a second one.
    const Connection admin = connect(database_->uri());
    const std::string terminate =
        "SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(connection.get())) + ")";
    // "t" says that the signal was sent, not that the backend has ended already, so the wait below
    // may still begin before the end.
    EXPECT_EQ(first_value(admin.get(), terminate.c_str()), "t");
    const Clock::time_point start = Clock::now();
    const bool answered = kuvra::runtime::wait_for_result(connection.get(), start + kBackstop);
    EXPECT_LT(Clock::now() - start, kBackstop);
    // The server's error, or the broken connection: either way no wait,
    // and the next PQgetResult() says why.
    Result answer(PQgetResult(connection.get()));
    EXPECT_EQ(PQresultStatus(answer.get()), PGRES_FATAL_ERROR);
    // The text is checked too, because libpq reports PGRES_FATAL_ERROR even for a null result;
    // only the message shows that the termination was the cause.
    EXPECT_NE(std::string(PQresultErrorMessage(answer.get())).find("terminating connection"), std::string::npos)
        << PQresultErrorMessage(answer.get()) << (answered ? "" : " (broken)");
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitForResult, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "non_blocking" : "blocking");
                         });

TEST_F(BoundedSession, ServerBoundsGiveUpAtTheDeadlineOnAStoppedBackend) {
    const Connection connection = connect(tcp_uri());
    // Declared after the connection and so destroyed before it: the backend runs again by the time
    // the connection is closed.
    const StoppedBackend stopped(PQbackendPID(connection.get()));
    std::string error;
    EXPECT_FALSE(kuvra::runtime::apply_server_bounds(connection.get(), ServerBounds{}, Clock::now() + 300ms, error));
    // The message gives the time allowed in seconds, so 300 ms reads as 0.3 s.
    EXPECT_EQ(error, "no answer from the server within 0.3 s");
}

// ---- Notices ---------------------------------------------------------------------------------

TEST_F(BoundedSession, ServerNoticesAreNotPrinted) {
    const Connection connection = connect(tcp_uri());
    const std::string file = ::testing::TempDir() + "kuvra_pg_session_stderr.txt";
    // Text still buffered has to go to the real standard error before the descriptor is switched,
    // or it would land in the capture file.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, needed to restore it.
    const int saved = dup(2);
    const int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(capture, 0);
    dup2(capture, 2);
    close(capture);
    // By default libpq prints warnings and notices to standard error, so an empty capture shows
    // that the session's connection does not.
    Result said(PQexec(connection.get(), "DO $$ BEGIN RAISE WARNING 'a warning'; RAISE NOTICE 'a notice'; END $$"));
    std::fflush(stderr);
    // Restored before the expectations below, so that nothing they cause to be printed ends up in
    // the file.
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(PQresultStatus(said.get()), PGRES_COMMAND_OK);
    std::ifstream in(file);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(printed, "");
    std::remove(file.c_str());
}

}  // namespace
}  // namespace kuvra_test
