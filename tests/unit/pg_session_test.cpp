// What a bounded connection takes from its URI and its environment, and
// that a connect to a server that never answers ends at its bound. No
// database server is needed: a connect to a missing socket folder fails at
// once but keeps its options, and a listening socket that never answers
// stands for a server cut off after the TCP handshake.
#include "runtime/pg_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kuvra::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// A URI whose socket folder does not exist: libpq fails the connect before
// any network traffic, with every option parsed.
std::string nowhere(const std::string& parameters) {
    std::string uri = "postgresql:///kuvra?host=/nonexistent-kuvra-socket-folder";
    if (!parameters.empty()) uri += "&" + parameters;
    return uri;
}

// PGCONNECT_TIMEOUT set (or unset, for nullopt) for one scope.
class ConnectTimeoutEnvironment {
public:
    explicit ConnectTimeoutEnvironment(std::optional<std::string> value) {
        if (const char* old = getenv("PGCONNECT_TIMEOUT")) saved_ = old;
        if (value) {
            setenv("PGCONNECT_TIMEOUT", value->c_str(), 1);
        } else {
            unsetenv("PGCONNECT_TIMEOUT");
        }
    }
    ~ConnectTimeoutEnvironment() {
        if (saved_) {
            setenv("PGCONNECT_TIMEOUT", saved_->c_str(), 1);
        } else {
            unsetenv("PGCONNECT_TIMEOUT");
        }
    }

private:
    std::optional<std::string> saved_;
};

struct BoundsCase {
    const char* name;
    const char* uri_parameters;
    std::optional<std::string> environment_timeout;
    long long connect_ms;
    long long exchange_ms;
    int keepalives_idle, keepalives_interval, keepalives_count, tcp_user_timeout;
};

class ConnectionBoundsOf : public testing::TestWithParam<BoundsCase> {};

TEST_P(ConnectionBoundsOf, FollowTheUriThenTheEnvironmentThenTheDefaults) {
    const BoundsCase& c = GetParam();
    const ConnectTimeoutEnvironment environment(c.environment_timeout);
    const Connection connection(start_bounded_connect(nowhere(c.uri_parameters)));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(PQstatus(connection.get()), CONNECTION_BAD);
    const ConnectionBounds bounds = connection_bounds(connection.get());
    EXPECT_EQ(bounds.connect.count(), c.connect_ms);
    EXPECT_EQ(bounds.exchange.count(), c.exchange_ms);
    EXPECT_EQ(exchange_bound(connection.get()).count(), c.exchange_ms);
    EXPECT_EQ(bounds.keepalives_idle_seconds, c.keepalives_idle);
    EXPECT_EQ(bounds.keepalives_interval_seconds, c.keepalives_interval);
    EXPECT_EQ(bounds.keepalives_count, c.keepalives_count);
    EXPECT_EQ(bounds.tcp_user_timeout_milliseconds, c.tcp_user_timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionBoundsOf,
    testing::Values(
        BoundsCase{"Defaults", "", std::nullopt, 5000, 15000, 5, 2, 3, 10000},
        BoundsCase{"UriSetsEveryBound", "connect_timeout=3&keepalives_idle=1&keepalives_interval=4&keepalives_count=6"
                   "&tcp_user_timeout=1500", std::nullopt, 3000, 2500, 1, 4, 6, 1500},
        BoundsCase{"UriShortensTheUserTimeout", "tcp_user_timeout=2000&connect_timeout=2", std::nullopt, 2000, 7000,
                   5, 2, 3, 2000},
        BoundsCase{"EnvironmentConnectTimeout", "", std::string("7"), 7000, 15000, 5, 2, 3, 10000},
        BoundsCase{"UriWinsOverTheEnvironment", "connect_timeout=3", std::string("7"), 3000, 15000, 5, 2, 3, 10000},
        // libpq waits at least 2 s; 0 would wait for ever, which counts as
        // the default here; so does the system's default of a 0 keepalive.
        BoundsCase{"ConnectTimeoutOfOneIsTwo", "connect_timeout=1", std::nullopt, 2000, 15000, 5, 2, 3, 10000},
        BoundsCase{"ConnectTimeoutOfZeroIsTheDefault", "connect_timeout=0", std::nullopt, 5000, 15000, 5, 2, 3, 10000},
        BoundsCase{"EnvironmentTimeoutOfZeroIsTheDefault", "", std::string("0"), 5000, 15000, 5, 2, 3, 10000},
        BoundsCase{"ZeroUserTimeoutIsTheDefault", "tcp_user_timeout=0&keepalives_idle=0", std::nullopt, 5000, 15000,
                   5, 2, 3, 10000}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

TEST(BoundedConnect, KeepalivesAreOnUnlessTheUriSwitchesThemOff) {
    const auto keepalives = [](const std::string& parameters) {
        const Connection connection(start_bounded_connect(nowhere(parameters)));
        std::string value;
        PQconninfoOption* options = PQconninfo(connection.get());
        for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
            if (option->val && std::string(option->keyword) == "keepalives") value = option->val;
        }
        PQconninfoFree(options);
        return value;
    };
    EXPECT_EQ(keepalives(""), "1");
    EXPECT_EQ(keepalives("keepalives=0"), "0");
}

TEST(BoundedConnect, AnUnparsableUriFailsAtOnceWithLibpqsReason) {
    for (const std::string uri : {"postgresql://host:notaport/db", "postgresql:///db?no_such_keyword=1",
                                  "postgresql:///db?tcp_user_timeout=soon", "postgresql://[::1/db"}) {
        std::string error;
        const Clock::time_point start = Clock::now();
        const Connection connection(connect_bounded(uri, error));
        EXPECT_EQ(connection, nullptr) << uri;
        EXPECT_NE(error, "") << uri;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_LT(Clock::now() - start, 2s) << uri;
    }
}

TEST(BoundedConnect, AMissingServerFailsWithItsReason) {
    std::string error;
    const Connection connection(connect_bounded(nowhere(""), error));
    EXPECT_EQ(connection, nullptr);
    EXPECT_NE(error.find("nonexistent-kuvra-socket-folder"), std::string::npos) << error;
}

// A TCP port on the loopback that completes the handshake (the kernel does
// that for a listening socket) and then never says a word.
class SilentServer {
public:
    SilentServer() {
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, 8) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on the loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(socket_); }
    std::string uri(const std::string& parameters) const {
        return "postgresql://kuvra@127.0.0.1:" + std::to_string(port_) + "/kuvra?sslmode=disable&" + parameters;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

TEST(BoundedConnect, AServerThatNeverAnswersEndsAtTheConnectTimeout) {
    const SilentServer server;
    std::string error;
    const Clock::time_point start = Clock::now();
    const Connection connection(connect_bounded(server.uri("connect_timeout=2"), error));
    const auto took = Clock::now() - start;
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(error, "no answer from the server within 2 s");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 30s);  // a backstop only
}

TEST(BoundedConnect, AServerThatNeverAnswersEndsAtTheCallersDeadline) {
    const SilentServer server;
    std::string error;
    const Clock::time_point start = Clock::now();
    const Connection connection(connect_bounded(server.uri("connect_timeout=60"), error, start + 300ms));
    const auto took = Clock::now() - start;
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(error, "no answer from the server within 0.3 s");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 30s);
}

TEST(NoAnswerWithin, ShowsWholeSecondsAndTenthsBelowTen) {
    EXPECT_EQ(no_answer_within(15000ms), "no answer from the server within 15 s");
    EXPECT_EQ(no_answer_within(2500ms), "no answer from the server within 2.5 s");
    EXPECT_EQ(no_answer_within(2000ms), "no answer from the server within 2 s");
    EXPECT_EQ(no_answer_within(12345ms), "no answer from the server within 12 s");
    EXPECT_EQ(no_answer_within(0ms), "no answer from the server within 0 s");
}

}  // namespace
}  // namespace kuvra::runtime
