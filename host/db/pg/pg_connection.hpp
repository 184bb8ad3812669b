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
#include "db/pg/pg_failures.hpp"
#include "db/pg/pg_params.hpp"
#include "db/pg/pg_result.hpp"
#include "db/session_bounds.hpp"

namespace kuvra::host::pg {

// What the server applies to a session (db/session_bounds.hpp).
using host::SessionBounds;

// One libpq connection of a Connection (server_session.hpp), and a statement's
// parameters as libpq takes them, text or binary.
class Session;
struct StatementValues;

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

    // query_with_large_parameters(), whatever form its parameters have.
    Result query_values(const char* sql, const StatementValues& values, std::string_view what);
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

}  // namespace kuvra::host::pg
