#include "db/pg/pg_connection.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "db/pg/server_session.hpp"
#include "db/pg/pooled_sessions.hpp"
#include "db/pg/server_messages.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host::pg {

Connection::Connection(std::string uri, std::chrono::milliseconds wait, const SessionBounds& bounds,
                       const std::atomic<bool>* abandon)
    : uri_(std::move(uri)), label_(runtime::shown_database(uri_)), wait_(wait), bounds_(bounds), abandon_(abandon),
      session_(std::make_unique<Session>(uri_, label_, wait_, bounds_, Clock::time_point::max(), abandon_)),
      lent_(lent_sessions().has_value()) {}

Connection::Connection(std::string uri, std::chrono::milliseconds wait, const SessionBounds& bounds,
                       const std::atomic<bool>* abandon, FirstConnect first)
    : uri_(std::move(uri)), label_(runtime::shown_database(uri_)), wait_(wait), bounds_(bounds), abandon_(abandon),
      lent_(lent_sessions().has_value()) {
    const auto asked = Clock::now();
    try {
        session_ = std::make_unique<Session>(uri_, label_, wait_, bounds_, Clock::time_point::max(), abandon_);
    } catch (const UsageError&) {
        throw;
    } catch (const DataError&) {
        if (first == FirstConnect::fail) throw;
        reconnect(asked);
    }
}

Connection::~Connection() = default;

Session& Connection::session() {
    if (!session_) throw ConnectionLost(label_ + ": not connected");
    return *session_;
}

bool Connection::idle() const {
    return session_ && PQtransactionStatus(session_->handle()) == PQTRANS_IDLE;
}

Connection::Clock::time_point Connection::exchange_started() const {
    return session_ ? session_->exchange_started() : Clock::now();
}

void Connection::give_up_after_wait(Clock::time_point lost_at, const ConnectionLost& lost) const {
    if (Clock::now() < lost_at + wait_) return;
    throw DataError(std::string(lost.what()) + " (lost again and again: not done within --wait, " + seconds_text(wait_) +
                    " s, of the first loss)");
}

void Connection::reconnect(Clock::time_point lost_at) {
    session_.reset();
    std::chrono::milliseconds pause{100};
    std::string why = "the connection was lost";
    const auto give_up_at = lost_at + wait_;
    auto given_up = [&] {
        if (abandon_ && abandon_->load()) throw DataError(label_ + ": the run was given up");
    };
    for (;;) {
        given_up();
        try {
            // A connect never runs past the wait, but gets a moment of its
            // own when the loss took that long to show.
            const auto deadline = std::max(give_up_at, Clock::now() + std::chrono::seconds(1));
            session_ = std::make_unique<Session>(uri_, label_, wait_, bounds_, deadline, abandon_);
            ++reconnections_;
            return;
        } catch (const UsageError&) {
            throw;
        } catch (const DataError& error) {
            why = error.what();
        }
        const auto now = Clock::now();
        if (now >= give_up_at) {
            throw DataError(why + " (the server did not answer again within --wait, " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait_).count()) + " s)");
        }
        const auto until = std::min<Clock::time_point>(now + pause, give_up_at);
        while (Clock::now() < until) {
            given_up();
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
}

void Connection::fail(const PGresult* result, std::string_view what) {
    Session& current = session();
    const char* field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view state = field ? field : "";
    // A failure with no state of its own, or one of the connection's own
    // states, lost the connection as a broken one did.
    if (state != lock_not_available && (current.broken() || connection_state(state) || state.empty())) {
        throw ConnectionLost(current.failure(result, what));
    }
    if (state == "40001" || state == "40P01") throw TryAgain(current.failure(result, what));
    current.fail(result, what);
}

void Connection::exec(const char* sql, std::string_view what) {
    Result result = session().attempt_script(sql);
    if (!succeeded(result)) fail(result.get(), what);
}

Result Connection::query(const char* sql, const Params& params, std::string_view what) {
    Result result = session().attempt(sql, params);
    if (!succeeded(result)) fail(result.get(), what);
    return result;
}

Result Connection::query_values(const char* sql, const StatementValues& values, std::string_view what) {
    // A lent session may not hold the unnamed statement from one exchange
    // to the next: one exchange there.
    Result result = lent_ ? session().attempt_values(sql, values) : session().attempt_parsed_first(sql, values);
    if (!succeeded(result)) fail(result.get(), what);
    return result;
}

Result Connection::query_with_large_parameters(const char* sql, const Params& params, std::string_view what) {
    return query_values(sql, StatementValues{params.pointers(), {}, {}}, what);
}

Result Connection::query_with_large_parameters(const char* sql, const std::vector<BinaryArray>& arrays,
                                               std::string_view what) {
    std::vector<std::string> bytes;
    bytes.reserve(arrays.size());
    StatementValues values;
    for (const BinaryArray& array : arrays) {
        bytes.push_back(array.bytes());
        values.pointers.push_back(bytes.back().data());
        values.binary_lengths.push_back(static_cast<int>(bytes.back().size()));
        values.binary_formats.push_back(1);
    }
    return query_values(sql, values, what);
}

void Connection::copy_begin(const char* sql) {
    Result result = session().attempt_script(sql);
    if (PQresultStatus(result.get()) != PGRES_COPY_IN) fail(result.get(), "cannot write the database");
}

void Connection::copy_send(std::string_view data) {
    if (data.empty()) return;
    session().put_copy_data(data);
}

void Connection::copy_end() {
    Session& current = session();
    current.put_copy_end();
    // The COPY's own result, then the end of the results.
    Result result = current.last_result();
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(result.get(), "cannot write the database");
}

void Connection::copy_abandon() noexcept {
    try {
        if (!session_ || session_->broken()) return;
        if (PQputCopyEnd(session_->handle(), "abandoned") < 0) return;
        session_->last_result();
    } catch (...) {
    }
}

void Connection::rollback_quietly() noexcept {
    if (session_) session_->rollback_quietly();
}

void Connection::bound_lent_transaction() {
    if (!lent_) return;
    const auto lock = bounds_.lock.count() > 0 ? bounds_.lock : std::max(std::chrono::milliseconds(1), wait_);
    query("SELECT set_config('lock_timeout', $1, true), set_config('statement_timeout', $2, true)",
          Params().add(static_cast<std::int64_t>(lock.count())).add(static_cast<std::int64_t>(bounds_.statement.count())),
          "cannot bound the transaction");
}

void Connection::throw_in_doubt(std::string_view what) const {
    throw CommitInDoubt(label_ + ": the connection to the server was lost when it committed " + std::string(what) +
                        ": whether that took effect is unknown");
}

Transaction::Transaction(Connection& connection, const char* begin) : connection_(connection) {
    connection_.exec(begin);
    try {
        connection_.bound_lent_transaction();
    } catch (...) {
        connection_.rollback_quietly();
        throw;
    }
}

Transaction::~Transaction() {
    if (open_) connection_.rollback_quietly();
}

void Transaction::commit(std::string_view what) {
    open_ = false;
    try {
        connection_.exec("COMMIT");
    } catch (const ConnectionLost&) {
        connection_.throw_in_doubt(what);
    }
}

}  // namespace kuvra::host::pg
