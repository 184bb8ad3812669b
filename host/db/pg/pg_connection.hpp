// The program's one connection to a PostgreSQL server, over libpq, for the
// kuvra database (pg_database.cpp) and every part above it alike. SQL text is
// always the program's own; every value from outside travels as a bound
// parameter. Every wait has a deadline. Failures become DataError with the
// URI as messages show it (password masked); a row locked past the wait
// becomes a message that says so. Work handed to retrying() survives the
// server going away (a restart, the network lost): after a lost connection
// it waits for the server with growing pauses, up to the connection's wait,
// and runs the work again on a new one.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "db/session_bounds.hpp"

namespace kuvra::host::pg {

// The values of a statement's parameters, as text (libpq's text format).
class Params {
public:
    Params& add(std::string_view text);
    Params& add(double value);
    Params& add(std::int64_t value);
    Params& add(int value) { return add(static_cast<std::int64_t>(value)); }
    Params& add(const std::optional<double>& value);
    Params& add_null();

    int size() const { return static_cast<int>(values_.size()); }
    // Pointers into this object, valid while it lives and is not changed.
    std::vector<const char*> pointers() const;

private:
    std::vector<std::optional<std::string>> values_;
};

// A one-dimensional array in the server's binary form, built element by
// element: a statement's parameter that carries a whole column, which the
// server reads without parsing text (an array's text form takes it three
// times as long as COPY's).
class BinaryArray {
public:
    enum class Element : std::uint32_t { integer = 23, text = 25, float8 = 701, date = 1082 };
    explicit BinaryArray(Element element) : element_(element) {}
    // Each fails (std::logic_error) on an array of another element type.
    BinaryArray& add(std::int32_t value);
    BinaryArray& add(std::string_view text);
    BinaryArray& add(double value);
    BinaryArray& add(std::chrono::year_month_day date);
    BinaryArray& add_null();
    // The array as the server receives it.
    std::string bytes() const;

private:
    void expect(Element element) const;
    void put_length(std::int32_t length);

    Element element_;
    std::int32_t count_ = 0;
    bool nulls_ = false;
    std::string elements_;
};

class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    int rows() const { return PQntuples(result_.get()); }
    bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) == 1; }
    std::string_view text(int row, int column) const {
        return {PQgetvalue(result_.get(), row, column),
                static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
    }
    PGresult* get() const { return result_.get(); }

private:
    struct Clear {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> result_;
};

// Values of a result, as the server writes them.
std::int64_t whole(const Result& rows, int row, int column);
double real(const Result& rows, int row, int column);
bool is_true(const Result& rows, int row, int column);
// Rows a statement changed (UPDATE, INSERT, DELETE).
std::int64_t affected(const Result& rows);

// The connection broke, or the server did not answer within the bound:
// the statement's outcome is unknown and the connection is of no more use.
class ConnectionLost : public DataError {
public:
    explicit ConnectionLost(const std::string& message) : DataError(message) {}
};

// The answer to a COMMIT was lost with the connection: the transaction may
// have taken effect or not, and nothing tells which.
class CommitInDoubt : public DataError {
public:
    explicit CommitInDoubt(const std::string& message) : DataError(message) {}
};

// The server ended a transaction to keep others consistent (a serialization
// failure or a deadlock); trying it again is safe.
class TryAgain : public DataError {
public:
    explicit TryAgain(const std::string& message) : DataError(message) {}
};

// What the server applies to a session (db/session_bounds.hpp).
using host::SessionBounds;

// How long a statement of a session without a statement bound may run
// before the client gives up on its answer: a delete or a copy of millions
// of rows fits, a server that stopped answering does not hold the program
// for ever.
inline constexpr std::chrono::minutes statement_allowance{10};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the server the URI names, within its connect bound.
    // UsageError for a URI that libpq cannot read; DataError for a server
    // that cannot be reached, a wrong password, a missing database. `wait`:
    // how long a locked row is waited for before giving up (unless `bounds`
    // says otherwise), and how long retrying() waits for a lost server.
    // `bounds`: what the server applies to the session. `abandon`, when
    // given, ends every wait of this connection soon after it turns true
    // (a DataError).
    Connection(std::string uri, std::chrono::milliseconds wait, const SessionBounds& bounds = {},
               const std::atomic<bool>* abandon = nullptr);

    // What a connect does when the server does not answer: fails at once,
    // or waits for it as a reconnect does (up to the wait, counted as a
    // reconnection), for a part of a process that other connections of it
    // have reached already: the server that went away in between (a
    // restart, a failover) is one the process waits for.
    enum class FirstConnect { fail, wait_for_server };
    Connection(std::string uri, std::chrono::milliseconds wait, const SessionBounds& bounds,
               const std::atomic<bool>* abandon, FirstConnect first);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The URI as messages show it.
    const std::string& label() const { return label_; }
    std::chrono::milliseconds wait() const { return wait_; }
    // True when the connection is there and in no transaction.
    bool idle() const;
    // How many times this connection has connected again after a loss.
    unsigned reconnections() const { return reconnections_; }

    // Runs the program's own SQL, which may hold several statements.
    // ConnectionLost when the connection breaks, TryAgain on a
    // serialization failure or deadlock, DataError for any other failure,
    // `what` telling what was being done.
    void exec(const char* sql, std::string_view what = "cannot update the database");
    // One statement with bound parameters; the rows it returns. Fails as
    // exec() does.
    Result query(const char* sql, const Params& params = {}, std::string_view what = "cannot read the database");
    // The same, for parameters large enough to take a while to send: the
    // statement is parsed first, in an exchange of its own, so that the
    // parameters reach a server that is idle in the transaction. A client
    // that stops while it sends them (SIGSTOP: its kernel still acknowledges
    // every packet) then has its session ended by the server's
    // idle_in_transaction_session_timeout, where the server would wait for
    // the rest of a statement sent in one exchange, or of a COPY's data, for
    // as long as the client takes, holding its transaction open.
    Result query_with_large_parameters(const char* sql, const Params& params, std::string_view what);
    // The same with every parameter an array in the server's binary form.
    Result query_with_large_parameters(const char* sql, const std::vector<BinaryArray>& arrays,
                                       std::string_view what);

    // COPY ... FROM STDIN: starts it, sends data in pieces, ends it.
    void copy_begin(const char* sql);
    void copy_send(std::string_view data);
    void copy_end();
    // Ends a COPY under way as failed, and its results; never throws.
    void copy_abandon() noexcept;
    // Ends an open transaction, if any; never throws.
    void rollback_quietly() noexcept;

    // Runs `work` (a function of this connection), again after each lost
    // connection or serialization failure, until it succeeds or the server
    // has not answered for the wait. `work` must be safe to repeat: it
    // reads, or is one statement whose repetition changes nothing more (an
    // update to a value it sets). Work of several statements that writes is
    // a transaction(). A server that answers each new connection but ends
    // it before the work is done (its sessions terminated again and again)
    // gets the same wait: the work lost again after the wait from its first
    // loss is given up (DataError).
    template <typename Work>
    auto retrying(Work&& work) -> decltype(work(*this)) {
        std::optional<Clock::time_point> lost_at;
        for (;;) {
            try {
                return work(*this);
            } catch (const ConnectionLost& lost) {
                // Not answered since the exchange that broke began.
                if (!lost_at) {
                    lost_at = exchange_started();
                } else {
                    give_up_after_wait(*lost_at, lost);
                }
                reconnect(*lost_at);
            } catch (const TryAgain&) {
                rollback_quietly();
            }
        }
    }

    // The program's one way to run a transaction: `work` inside one
    // transaction (opened by `begin`), committed when it returns unless it
    // ended the transaction itself (a ROLLBACK of a refusal), rolled back
    // when it throws. A connection lost before the COMMIT was sent, or a
    // serialization failure, runs all of it again, as retrying() does. A
    // COMMIT whose answer was lost is never run again blindly: the
    // transaction may have taken effect. `committed`, run on the new
    // connection, tells: what the earlier try returned when it committed,
    // none when it did not (the work then runs again). Without it, the
    // outcome is reported as in doubt (CommitInDoubt), with `what` saying
    // what was being committed.
    template <typename Work, typename Committed>
        requires std::invocable<Committed&, Connection&>
    auto transaction(Work&& work, Committed&& committed, const char* begin = "BEGIN") -> decltype(work(*this)) {
        using Value = decltype(work(*this));
        bool in_doubt = false;
        return retrying([&](Connection& connection) -> Value {
            if (in_doubt) {
                std::optional<Value> earlier = committed(connection);
                if (earlier) return std::move(*earlier);
                in_doubt = false;
            }
            return connection.in_transaction(work, begin, [&] { in_doubt = true; });
        });
    }
    template <typename Work>
    auto transaction(Work&& work, std::string_view what, const char* begin = "BEGIN") -> decltype(work(*this)) {
        return retrying([&](Connection& connection) {
            return connection.in_transaction(work, begin, [&] { throw_in_doubt(what); });
        });
    }

    // `work` in one read-only snapshot, as transaction() runs it; after a
    // lost answer to its COMMIT it simply reads again: nothing was written.
    template <typename Work>
    auto reading(Work&& work, const char* begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
        -> decltype(work(*this)) {
        return retrying([&](Connection& connection) { return connection.in_transaction(work, begin, [] {}); });
    }

    // Inside a transaction just begun on a session lent by a pooler: the
    // lock and statement bounds that a session of its own gets for good,
    // for this transaction alone (SET LOCAL). Nothing on a session of its
    // own.
    void bound_lent_transaction();

private:
    class Session;

    // One try of a transaction: `work` between `begin` and its COMMIT.
    // `lost_commit` runs when the COMMIT's answer was lost, before the
    // ConnectionLost goes on (it may throw instead).
    template <typename Work, typename LostCommit>
    auto in_transaction(Work& work, const char* begin, LostCommit&& lost_commit) -> decltype(work(*this)) {
        query(begin);
        try {
            bound_lent_transaction();
            auto result = work(*this);
            // A work that ended the transaction itself has nothing to commit.
            if (!idle()) {
                try {
                    query("COMMIT");
                } catch (const ConnectionLost&) {
                    lost_commit();
                    throw;
                }
            }
            return result;
        } catch (...) {
            rollback_quietly();
            throw;
        }
    }
    // CommitInDoubt for the lost answer to the COMMIT of `what`.
    [[noreturn]] void throw_in_doubt(std::string_view what) const;
    friend class Transaction;
    // A statement's parameters as libpq takes them, text or binary.
    struct Values;

    // query_with_large_parameters(), whatever form its parameters have.
    Result query_values(const char* sql, const Values& values, std::string_view what);
    // The session, or ConnectionLost when a loss left none.
    Session& session();
    // When the last exchange began: a connection lost in it has not
    // answered since then.
    Clock::time_point exchange_started() const;
    // A new session after a loss, waiting with growing pauses until the
    // server answers or the wait has passed since `lost_at` (DataError).
    void reconnect(Clock::time_point lost_at);
    // DataError with `lost`'s message when the wait has passed since
    // `lost_at`: work lost again that late is given up.
    void give_up_after_wait(Clock::time_point lost_at, const ConnectionLost& lost) const;
    // Throws the exception that fits a failed result.
    [[noreturn]] void fail(const PGresult* result, std::string_view what);

    std::string uri_;
    std::string label_;
    std::chrono::milliseconds wait_;
    SessionBounds bounds_;
    const std::atomic<bool>* abandon_;
    std::unique_ptr<Session> session_;
    unsigned reconnections_ = 0;
    bool lent_ = false;  // KUVRA_PG_POOLED: the server session is lent for each transaction
};

// A transaction that rolls back unless committed, for writes that span the
// calls of an object (a Database's writer) rather than one function: every
// other transaction is a Connection::transaction(). `begin` is the
// program's own BEGIN statement, with the isolation level it needs. A
// commit whose answer was lost is in doubt, as a transaction()'s without a
// check: CommitInDoubt, with `what` saying what was being committed.
class Transaction {
public:
    explicit Transaction(Connection& connection, const char* begin = "BEGIN");
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit(std::string_view what = "the changes");

private:
    Connection& connection_;
    bool open_ = true;
};

// Text for COPY's text format: backslash, tab, line ends escaped.
void append_copy_text(std::string& line, std::string_view text);

// The value of KUVRA_PG_POOLED when it says that this process's
// connections go through a pooler that lends a server session for one
// transaction ("transaction") or one statement ("statement") at a time, as
// the library reads it; none otherwise. A connection of the program then
// sets nothing on its session (no SET: the next transaction may run on
// another client's server connection, which would keep it): the client
// encoding goes with the startup, and the server's own defaults must
// already give what the readers parse.
std::optional<std::string> lent_sessions();

// True when two connections to `uri` were seen to share one server session,
// as a transaction pooler shares its server connections between clients: a
// marker that one connection sets on its session is there for the other
// one's next transaction (which it then clears). Nothing else is set. A
// pooler that lends the marked session to a third client in between is not
// seen, so false proves nothing; true is never wrong (the marker is random).
// DataError, as a Connection's, when the server cannot be reached; false
// for a URI that libpq cannot read (a Connection's UsageError says why).
bool seen_sharing_a_session(const std::string& uri);

// For a command that writes (`command`, as in "kuvra run"): DataError when
// the server `link` reached is a hot standby, which takes no writes, naming
// the command and how to reach the primary. The one place that decides it.
void require_primary(Connection& link, std::string_view command);

}  // namespace kuvra::host::pg
