// A PostgreSQL connection whose every wait has a deadline, for the library
// and the program alike.
//
// A host cut off from its server (every packet dropped, no reset) would
// otherwise wait in libpq until the network comes back: a connect, a query,
// the answer to a query. Three things bound those waits here:
// - the kernel: keepalive probes on an idle connection and a TCP user
//   timeout on unacknowledged data end a connection whose peer went silent;
// - the client: a connect and every wait for an answer poll the socket
//   until a deadline (which also ends the wait on a server that acknowledges
//   the packets but does not answer, a backend stopped, say);
// - the server: the session's own keepalives and TCP user timeout, so that
//   the server too ends a session whose client went away, and, where a
//   caller asks, the server's statement, lock and idle-in-transaction
//   timeouts.
//
// Every default is placed before the URI, so a URI that names a libpq
// keyword itself (connect_timeout, keepalives_idle, tcp_user_timeout, ...)
// wins, and the bounds derived from the connection follow it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

typedef struct pg_conn PGconn;

namespace kuvra::runtime {

// The network defaults. A payroll batch asks for index lookups that a
// server answers in milliseconds; one that answers nothing for 15 s is, for
// the batch, gone, and a call had better fail then with a reason than hang.
// - connect_timeout 5 s: a connect on a LAN takes milliseconds; 5 s leaves
//   room for a loaded server's fork and authentication, and a reconnect
//   still fits into one call's bound. Left out when PGCONNECT_TIMEOUT is
//   set, so that the environment's value holds.
// - keepalives after 5 s of silence, every 2 s, 3 unanswered: an idle
//   connection whose peer is gone ends after about 11 s.
// - tcp_user_timeout 10 s: data unacknowledged for 10 s ends the
//   connection (this also cuts the keepalive probing short).
inline constexpr int kDefaultConnectTimeoutSeconds = 5;
inline constexpr int kDefaultKeepalivesIdleSeconds = 5;
inline constexpr int kDefaultKeepalivesIntervalSeconds = 2;
inline constexpr int kDefaultKeepalivesCount = 3;
inline constexpr int kDefaultTcpUserTimeoutMilliseconds = 10000;

// Connects with the libpq URI `uri` (PQconnectStartParams with
// expand_dbname, the defaults above before the URI), polling the socket
// until the connection is made or the connect bound (its connect_timeout,
// at least 2 s as libpq counts it; the default when the URI or the
// environment sets 0) or `deadline`, whichever comes first, has passed: the
// whole connect, every host the URI lists and the authentication included.
// (A host name is resolved before the first poll, by the system's resolver
// with its own timeouts; an address in the URI needs none.)
// Server notices are dropped from the start (drop_server_notices).
// Returns a connection with status CONNECTION_OK, owned by the caller
// (PQfinish, or finish_without_waiting after a failure); or nullptr with
// the reason on one line in `error` ("no answer from the server within
// 5 s", libpq's message, "out of memory"). The reason may quote the URI:
// mask its password before showing it.
//
// `after_the_uri`, when given, is one more libpq keyword placed after the
// URI, which so wins over the URI's own value: a setting the caller's reads
// depend on, sent with the startup of the session (the library's
// client_encoding), where a SET would be state of a server session that a
// transaction pooler hands to other clients.
struct OverridingKeyword {
    const char* keyword;
    const char* value;
};
PGconn* connect_bounded(const std::string& uri, std::string& error,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                        std::optional<OverridingKeyword> after_the_uri = std::nullopt);
// The first step of connect_bounded(): the connect started with the
// defaults before the URI, notices dropped, nothing waited for. Never null
// but out of memory; PQstatus() tells whether it failed already.
PGconn* start_bounded_connect(const std::string& uri, std::optional<OverridingKeyword> after_the_uri = std::nullopt);

// Server notices and warnings go nowhere: libpq would print them on
// standard error, and the server sends one when it ends a session (an
// immediate shutdown, pg_terminate_backend). The text of an error that
// ends a statement stays in that statement's result.
void drop_server_notices(PGconn* connection);

// Sends what libpq holds queued (on a non-blocking connection as far as
// the socket takes it, the rest while waiting), then polls the socket with
// the time left until `deadline` and reads what arrives, until a
// PQgetResult() would not block (PQisBusy() is 0). Never waits past the
// deadline. False when the deadline passed first, or when the connection
// broke (PQstatus() is CONNECTION_BAD; PQgetResult() then does not block
// either and gives the error that says why). After true, one PQgetResult()
// does not block; in pipeline mode, wait again before each PQgetResult().
// A blocking connection's queued output is sent by a blocking PQflush():
// it waits only while the socket's buffer is full, which the kernel's TCP
// user timeout ends. Use PQsetnonblocking(connection, 1) where that is not
// bound enough.
bool wait_for_result(PGconn* connection, std::chrono::steady_clock::time_point deadline);

// The connection's own bounds, from the values PQconninfo() reports for
// it (its URI's, the environment's or the defaults above):
// - connect: connect_timeout (at least 2 s; the default for 0 or none);
// - exchange: how long one exchange may wait for its answer, the time in
//   which the kernel gives up on a silent peer in the worst case: a
//   keepalive idle period plus the TCP user timeout. 15 s by default; a URI
//   with tcp_user_timeout=1500&keepalives_idle=1 makes it 2.5 s. A value
//   of 0 (the system's default, which can mean many minutes) counts as
//   kuvra's default.
struct ConnectionBounds {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds exchange;
    int keepalives_idle_seconds;
    int keepalives_interval_seconds;
    int keepalives_count;
    int tcp_user_timeout_milliseconds;
};
ConnectionBounds connection_bounds(PGconn* connection);
std::chrono::milliseconds exchange_bound(PGconn* connection);

// What the kernel knows of a connection that sat idle, for a caller about
// to send on it:
// - `ended`: why the kernel ended it already, without a word from the
//   server ("it ended while it was idle: Connection timed out", its
//   keepalive probes unanswered; "...: Connection reset by peer"); empty
//   while it stands, and when the server closed it (libpq then reads the
//   server's farewell);
// - `keepalive_end`: when its keepalives end it, as things stand. On an
//   idle connection the kernel probes the server after keepalives_idle,
//   and gives up once the server has acknowledged nothing for the TCP
//   user timeout, counted from what it last acknowledged. Data sent from
//   then on would get that timeout again, counted from the send: a call
//   that came 9 s into a silence would wait 10 s more before its
//   connection was known lost. The caller keeps this time for it instead.
//   Max while no keepalive probe is out unanswered (the server answered
//   lately, or keepalives are off).
// Nothing is known of a connection that is not over TCP.
struct IdleConnection {
    std::string ended;
    std::chrono::steady_clock::time_point keepalive_end = std::chrono::steady_clock::time_point::max();
};
IdleConnection idle_connection(PGconn* connection, std::chrono::milliseconds tcp_user_timeout);

// What the server applies to the session (SET for the session, as
// set_config(..., false)): its own keepalives and TCP user timeout toward
// the client, and timeouts that end a statement, a lock wait or a
// transaction left idle. A field of 0 leaves the server's setting as it is.
struct ServerBounds {
    int keepalives_idle_seconds = kDefaultKeepalivesIdleSeconds;
    int keepalives_interval_seconds = kDefaultKeepalivesIntervalSeconds;
    int keepalives_count = kDefaultKeepalivesCount;
    int tcp_user_timeout_milliseconds = kDefaultTcpUserTimeoutMilliseconds;
    std::chrono::milliseconds idle_in_transaction_session_timeout{0};
    std::chrono::milliseconds statement_timeout{0};
    std::chrono::milliseconds lock_timeout{0};
};
// The server's keepalives and TCP user timeout mirroring the connection's
// own client side ones; no statement, lock or idle timeout.
ServerBounds server_bounds_like(const ConnectionBounds& bounds);

// Sends the one statement that applies `bounds` (PQsendQueryParams, every
// value a bound parameter; answers rows of text, which the caller reads and
// checks for PGRES_TUPLES_OK), for a caller that sends it with other
// statements in one round trip (pipeline mode). False when it could not be
// sent.
bool send_server_bounds(PGconn* connection, const ServerBounds& bounds);
// Applies `bounds` in one round trip, waiting no longer than `deadline`.
// The connection must not be in pipeline mode nor busy. False, with the
// reason on one line in `error`, when the server refused or did not answer.
bool apply_server_bounds(PGconn* connection, const ServerBounds& bounds,
                         std::chrono::steady_clock::time_point deadline, std::string& error);

// Ends a connection without waiting: libpq's farewell message would be
// sent by a blocking write on a blocking connection.
void finish_without_waiting(PGconn* connection);

// A bound as messages give it: "15 s", in whole seconds, or with tenths
// below 10 s ("4.6 s").
std::string seconds_text(std::chrono::milliseconds bound);
// "no answer from the server within 15 s" (the bound as seconds_text()).
std::string no_answer_within(std::chrono::milliseconds bound);

}  // namespace kuvra::runtime
