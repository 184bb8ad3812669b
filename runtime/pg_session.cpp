#include "runtime/pg_session.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "runtime/text.h"

namespace kuvra::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libpq counts a connect_timeout below 2 s as 2 s.
constexpr int kSmallestConnectTimeoutSeconds = 2;

// A whole number as libpq reads its integer options (leading and trailing
// blanks allowed); nothing for anything else.
std::optional<long long> whole_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    long long value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A positive option value that fits an int, or `fallback`.
int positive_or(std::optional<long long> value, int fallback) {
    return value && *value > 0 && *value <= INT_MAX ? static_cast<int>(*value) : fallback;
}

enum class SocketWait { Ready, TimedOut, Failed };

// Polls `socket` for the events given until one is there or `deadline`
// passes; a wait is cut into slices a poll() timeout can hold, never -1.
SocketWait wait_for_socket(int socket, bool for_reading, bool for_writing, Clock::time_point deadline) {
    if (socket < 0) return SocketWait::Failed;
    pollfd watched{};
    watched.fd = socket;
    watched.events = static_cast<short>((for_reading ? POLLIN : 0) | (for_writing ? POLLOUT : 0));
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return SocketWait::TimedOut;
        const auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
        const int slice = static_cast<int>(std::min<long long>(left, INT_MAX));
        watched.revents = 0;
        const int ready = poll(&watched, 1, slice);
        // An error or hang-up counts as ready: libpq's next read finds it.
        if (ready > 0) return SocketWait::Ready;
        if (ready < 0 && errno != EINTR) return SocketWait::Failed;
    }
}

}  // namespace

PGconn* start_bounded_connect(const std::string& uri, std::optional<OverridingKeyword> after_the_uri) {
    const std::string connect_timeout = number_text(kDefaultConnectTimeoutSeconds);
    const std::string keepalives_idle = number_text(kDefaultKeepalivesIdleSeconds);
    const std::string keepalives_interval = number_text(kDefaultKeepalivesIntervalSeconds);
    const std::string keepalives_count = number_text(kDefaultKeepalivesCount);
    const std::string tcp_user_timeout = number_text(kDefaultTcpUserTimeoutMilliseconds);
    // libpq keeps the last value of a keyword: the defaults come first, so
    // that the URI's own keywords win.
    std::array<const char*, 9> keywords{};
    std::array<const char*, 9> values{};
    std::size_t count = 0;
    const auto add = [&](const char* keyword, const char* value) {
        keywords[count] = keyword;
        values[count] = value;
        ++count;
    };
    const char* environment_timeout = std::getenv("PGCONNECT_TIMEOUT");
    if (environment_timeout == nullptr || *environment_timeout == '\0') add("connect_timeout", connect_timeout.c_str());
    add("keepalives", "1");
    add("keepalives_idle", keepalives_idle.c_str());
    add("keepalives_interval", keepalives_interval.c_str());
    add("keepalives_count", keepalives_count.c_str());
    add("tcp_user_timeout", tcp_user_timeout.c_str());
    add("dbname", uri.c_str());
    if (after_the_uri) add(after_the_uri->keyword, after_the_uri->value);
    add(nullptr, nullptr);
    PGconn* connection = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (connection != nullptr) drop_server_notices(connection);
    return connection;
}

PGconn* connect_bounded(const std::string& uri, std::string& error, Clock::time_point deadline,
                        std::optional<OverridingKeyword> after_the_uri) {
    const Clock::time_point start = Clock::now();
    PGconn* connection = start_bounded_connect(uri, after_the_uri);
    if (connection == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    if (PQstatus(connection) == CONNECTION_BAD) {
        error = one_line(PQerrorMessage(connection));
        PQfinish(connection);
        return nullptr;
    }
    deadline = std::min(deadline, start + connection_bounds(connection).connect);
    // As the connect starts, libpq waits to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK) return connection;
        if (state == PGRES_POLLING_FAILED) {
            error = one_line(PQerrorMessage(connection));
            finish_without_waiting(connection);
            return nullptr;
        }
        const SocketWait waited = wait_for_socket(PQsocket(connection), state == PGRES_POLLING_READING,
                                                  state == PGRES_POLLING_WRITING, deadline);
        if (waited == SocketWait::TimedOut) {
            error = no_answer_within(std::chrono::duration_cast<milliseconds>(deadline - start));
            finish_without_waiting(connection);
            return nullptr;
        }
        if (waited == SocketWait::Failed) {
            error = "cannot wait for the server's answer";
            finish_without_waiting(connection);
            return nullptr;
        }
        state = PQconnectPoll(connection);
    }
}

void drop_server_notices(PGconn* connection) {
    PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
}

bool wait_for_result(PGconn* connection, Clock::time_point deadline) {
    for (;;) {
        if (PQstatus(connection) == CONNECTION_BAD) return false;
        const int unsent = PQflush(connection);  // 0: all sent; 1: more to send
        if (unsent < 0 || PQstatus(connection) == CONNECTION_BAD) return false;
        if (unsent == 0 && PQisBusy(connection) == 0) return PQstatus(connection) != CONNECTION_BAD;
        // Read while writing too: a server blocked on sending to us would
        // otherwise never take what we send.
        if (wait_for_socket(PQsocket(connection), true, unsent == 1, deadline) != SocketWait::Ready) return false;
        if (PQconsumeInput(connection) == 0) return false;
    }
}

ConnectionBounds connection_bounds(PGconn* connection) {
    std::optional<long long> connect_timeout, idle, interval, count, user_timeout;
    if (PQconninfoOption* options = PQconninfo(connection)) {
        for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (option->val == nullptr) continue;
            const std::string_view keyword = option->keyword;
            std::optional<long long>* target = keyword == "connect_timeout"       ? &connect_timeout
                                               : keyword == "keepalives_idle"     ? &idle
                                               : keyword == "keepalives_interval" ? &interval
                                               : keyword == "keepalives_count"    ? &count
                                               : keyword == "tcp_user_timeout"    ? &user_timeout
                                                                                  : nullptr;
            if (target != nullptr) *target = whole_number(option->val);
        }
        PQconninfoFree(options);
    }
    ConnectionBounds bounds{};
    int connect_seconds = positive_or(connect_timeout, kDefaultConnectTimeoutSeconds);
    connect_seconds = std::max(connect_seconds, kSmallestConnectTimeoutSeconds);
    bounds.connect = std::chrono::seconds(connect_seconds);
    bounds.keepalives_idle_seconds = positive_or(idle, kDefaultKeepalivesIdleSeconds);
    bounds.keepalives_interval_seconds = positive_or(interval, kDefaultKeepalivesIntervalSeconds);
    bounds.keepalives_count = positive_or(count, kDefaultKeepalivesCount);
    bounds.tcp_user_timeout_milliseconds = positive_or(user_timeout, kDefaultTcpUserTimeoutMilliseconds);
    // A connection that falls silent while it waits is probed after the
    // idle period, and given up the user timeout after the first probe
    // that goes unanswered: no answer by then, and none will come.
    bounds.exchange = std::chrono::seconds(bounds.keepalives_idle_seconds) +
                      milliseconds(bounds.tcp_user_timeout_milliseconds);
    return bounds;
}

milliseconds exchange_bound(PGconn* connection) { return connection_bounds(connection).exchange; }

IdleConnection idle_connection(PGconn* connection, milliseconds tcp_user_timeout) {
    IdleConnection idle;
    tcp_info info{};
    socklen_t size = sizeof info;
    const int socket = PQsocket(connection);
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return idle;
    if (info.tcpi_state == TCP_CLOSE) {
        // Its error, taken here, is the reason: libpq would find only that
        // the connection had closed.
        int error = 0;
        socklen_t error_size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &error_size);
        std::array<char, 256> text{};
        idle.ended = "it ended while it was idle";
        if (error != 0) idle.ended += std::string(": ") + strerror_r(error, text.data(), text.size());
        return idle;
    }
    if (info.tcpi_state != TCP_ESTABLISHED || info.tcpi_probes == 0) return idle;
    // The kernel counts the silence from the last segment received, of
    // data or an acknowledgement alone.
    const milliseconds silent{std::min(info.tcpi_last_ack_recv, info.tcpi_last_data_recv)};
    idle.keepalive_end = Clock::now() + tcp_user_timeout - silent;
    return idle;
}

ServerBounds server_bounds_like(const ConnectionBounds& bounds) {
    ServerBounds server;
    server.keepalives_idle_seconds = bounds.keepalives_idle_seconds;
    server.keepalives_interval_seconds = bounds.keepalives_interval_seconds;
    server.keepalives_count = bounds.keepalives_count;
    server.tcp_user_timeout_milliseconds = bounds.tcp_user_timeout_milliseconds;
    return server;
}

bool send_server_bounds(PGconn* connection, const ServerBounds& bounds) {
    // Each value in the setting's own unit (seconds for the keepalives,
    // milliseconds for the rest); NULL leaves a setting as it is. Over a
    // Unix-domain socket the server ignores the TCP settings.
    static constexpr const char* kApplyBounds =
        "SELECT set_config(s.name, s.value, false) FROM (VALUES"
        " ('tcp_keepalives_idle', $1::text), ('tcp_keepalives_interval', $2::text),"
        " ('tcp_keepalives_count', $3::text), ('tcp_user_timeout', $4::text),"
        " ('idle_in_transaction_session_timeout', $5::text), ('statement_timeout', $6::text),"
        " ('lock_timeout', $7::text)) AS s(name, value)"
        " WHERE s.value IS NOT NULL";
    const std::array<long long, 7> numbers{bounds.keepalives_idle_seconds,
                                           bounds.keepalives_interval_seconds,
                                           bounds.keepalives_count,
                                           bounds.tcp_user_timeout_milliseconds,
                                           bounds.idle_in_transaction_session_timeout.count(),
                                           bounds.statement_timeout.count(),
                                           bounds.lock_timeout.count()};
    std::array<std::string, 7> texts;
    std::array<const char*, 7> values{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] <= 0) continue;  // NULL: leave it
        texts[i] = number_text(std::min<long long>(numbers[i], INT_MAX));
        values[i] = texts[i].c_str();
    }
    return PQsendQueryParams(connection, kApplyBounds, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0) == 1;
}

bool apply_server_bounds(PGconn* connection, const ServerBounds& bounds, Clock::time_point deadline,
                         std::string& error) {
    const Clock::time_point start = Clock::now();
    if (!send_server_bounds(connection, bounds)) {
        error = one_line(PQerrorMessage(connection));
        return false;
    }
    bool answered = false;
    std::string refusal;
    for (;;) {
        if (!wait_for_result(connection, deadline)) {
            if (PQstatus(connection) == CONNECTION_BAD) {
                error = one_line(PQerrorMessage(connection));
            } else {
                error = no_answer_within(std::chrono::duration_cast<milliseconds>(deadline - start));
            }
            return false;
        }
        PGresult* result = PQgetResult(connection);
        if (result == nullptr) break;
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            answered = true;
        } else if (refusal.empty()) {
            refusal = one_line(PQresultErrorMessage(result));
            if (refusal.empty()) refusal = one_line(PQerrorMessage(connection));
        }
        PQclear(result);
    }
    if (!refusal.empty() || !answered) {
        error = refusal.empty() ? "the server did not answer the session's bounds" : refusal;
        return false;
    }
    return true;
}

void finish_without_waiting(PGconn* connection) {
    if (connection == nullptr) return;
    // A non-blocking connection sends its farewell as far as the socket
    // takes it; a blocking one would wait until it all went out, so its
    // socket is shut first and the farewell fails at once.
    const int socket = PQsocket(connection);
    if (socket >= 0 && PQisnonblocking(connection) == 0) shutdown(socket, SHUT_RDWR);
    PQfinish(connection);
}

std::string seconds_text(milliseconds bound) {
    const long long tenths = (std::max<long long>(bound.count(), 0) + 50) / 100;
    std::string seconds = number_text(tenths / 10);
    if (tenths < 100 && tenths % 10 != 0) seconds += "." + number_text(tenths % 10);
    return seconds + " s";
}

std::string no_answer_within(milliseconds bound) { return "no answer from the server within " + seconds_text(bound); }

}  // namespace kuvra::runtime
