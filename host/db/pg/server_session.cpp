#include "db/pg/server_session.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "base/errors.hpp"
#include "db/pg/pg_failures.hpp"
#include "db/pg/pooled_sessions.hpp"
#include "db/pg/server_messages.hpp"
#include "runtime/database_uri.h"
#include "runtime/pg_session.h"

namespace kuvra::host::pg {

Session::Session(const std::string& uri, const std::string& label, std::chrono::milliseconds wait,
                             const SessionBounds& bounds, Clock::time_point deadline,
                             const std::atomic<bool>* abandon)
    : uri_(uri), label_(label), wait_(wait), abandon_(abandon) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
    if (options == nullptr) {
        std::string reason = parse_error ? parse_error : "out of memory";
        PQfreemem(parse_error);
        throw UsageError(label_ + ": not a valid PostgreSQL connection URI: " + scrubbed_quoting_the_uri(reason, uri, label_));
    }
    PQconninfoFree(options);

    // The connect, every host of the URI and the authentication, within
    // the connection's connect bound; keepalives and a TCP user timeout
    // unless the URI names its own; server notices dropped.
    std::string error;
    // A lent session gets its client encoding with the startup, where a SET
    // would stay on a server connection that other clients get next.
    const bool lent = lent_sessions().has_value();
    connection_ = lent ? runtime::connect_bounded(uri, error, deadline, runtime::OverridingKeyword{"client_encoding", "UTF8"})
                       : runtime::connect_bounded(uri, error, deadline);
    if (connection_ == nullptr) throw DataError(label_ + ": cannot connect: " + scrubbed_quoting_the_uri(error, uri, label_));
    // Every send returns at once; what the socket does not take yet goes
    // out while an answer is waited for, within the same deadline.
    if (PQsetnonblocking(connection_, 1) != 0) {
        const std::string reason = scrubbed_quoting_the_uri(PQerrorMessage(connection_), uri, label_);
        runtime::finish_without_waiting(connection_);
        connection_ = nullptr;
        throw DataError(label_ + ": cannot connect: " + reason);
    }
    const runtime::ConnectionBounds own = runtime::connection_bounds(connection_);
    // A zero lock_timeout would wait for ever.
    const auto lock = bounds.lock.count() > 0 ? bounds.lock : std::max(std::chrono::milliseconds(1), wait_);
    const auto statement = bounds.statement.count() > 0
                               ? bounds.statement
                               : std::chrono::duration_cast<std::chrono::milliseconds>(statement_allowance) + lock;
    answer_bound_ = statement + own.exchange;
    runtime::ServerBounds server = runtime::server_bounds_like(own);
    server.idle_in_transaction_session_timeout = bounds.idle_in_transaction;
    server.statement_timeout = bounds.statement;
    server.lock_timeout = lock;
    try {
        if (lent) {
            // Nothing is set: what the readers parse must be the session's
            // own already. A pooler does not keep the server's bounds toward
            // this client either; its own settings bound its connections.
            check_lent_session();
            return;
        }
        // Values come back in the forms the readers parse: ISO dates,
        // doubles that read back bit for bit, UTF-8 text. Sessions are
        // named kuvra unless the URI names them. A server that has it
        // looks every second whether the client is still there while a
        // statement runs or waits for a lock (a client whose host vanished
        // is found by the keepalives), and ends the statement if not.
        Result set_up = attempt_script(
            "SET datestyle = 'ISO, YMD'; SET extra_float_digits = 3; SET client_encoding = 'UTF8'; "
            "SELECT set_config('application_name', 'kuvra', false) WHERE current_setting('application_name') = ''; "
            "SELECT set_config('client_connection_check_interval', '1000', false) "
            "WHERE current_setting('server_version_num')::integer >= 140000");
        if (!succeeded(set_up)) fail(set_up.get(), "cannot set up the session");
        exchange_started_ = Clock::now();
        if (!runtime::apply_server_bounds(connection_, server, exchange_started_ + own.exchange, error)) {
            if (broken()) silent(scrubbed_quoting_the_uri(error, uri, label_));
            throw DataError(label_ + ": cannot set up the session: " + scrubbed_quoting_the_uri(error, uri, label_));
        }
    } catch (...) {
        runtime::finish_without_waiting(connection_);
        connection_ = nullptr;
        throw;
    }
}

void Session::check_lent_session() const {
    const auto refuse = [&](const std::string& reason) {
        throw DataError(label_ + ": cannot set up the session: " + reason +
                        ", and a session lent by a pooler (KUVRA_PG_POOLED) is not set otherwise");
    };
    const char* encoding = PQparameterStatus(connection_, "client_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        refuse(std::string("the session's client_encoding is ") + (encoding ? encoding : "unknown") + ", not UTF8");
    }
    // Dates as YYYY-MM-DD: DateStyle's output part.
    const char* dates = PQparameterStatus(connection_, "DateStyle");
    if (dates == nullptr || std::string_view(dates).substr(0, 3) != "ISO") {
        refuse(std::string("the server writes dates in DateStyle ") + (dates ? dates : "unknown") + ", not ISO");
    }
    // From version 12 on, a double is written so that it reads back bit for
    // bit without extra_float_digits.
    if (PQserverVersion(connection_) < 120000) refuse("the server is older than version 12");
}

Session::~Session() {
    if (connection_ == nullptr) return;
    // A connection that fell silent is not waited for on the way out.
    if (broken()) {
        runtime::finish_without_waiting(connection_);
    } else {
        PQfinish(connection_);
    }
}

bool Session::broken() const { return broken_ || connection_ == nullptr || PQstatus(connection_) == CONNECTION_BAD; }

void Session::silent(const std::string& why) {
    broken_ = true;
    throw ConnectionLost(label_ + ": the connection to the server was lost: " + why);
}

bool Session::wait_until(Clock::time_point deadline, bool for_writing) {
    // In slices, so that a run that was given up ends this wait soon.
    constexpr auto slice = std::chrono::milliseconds(200);
    for (;;) {
        if (abandon_ && abandon_->load()) {
            broken_ = true;
            throw DataError(label_ + ": the run was given up");
        }
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto until = std::min(deadline, now + slice);
        if (for_writing) {
            // Queued COPY data: flushed as the socket takes it.
            const int unsent = PQflush(connection_);
            if (unsent < 0) return true;  // broken: the caller finds it so
            if (unsent == 0) return true;
            pollfd watched{PQsocket(connection_), POLLOUT | POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (::poll(&watched, 1, static_cast<int>(std::max<long long>(0, left))) > 0 && (watched.revents & POLLIN)) {
                if (PQconsumeInput(connection_) == 0) return true;
            }
            continue;
        }
        if (runtime::wait_for_result(connection_, until)) return true;
        if (PQstatus(connection_) == CONNECTION_BAD) return true;  // PQgetResult says why
    }
}

void Session::send(bool sent, std::string_view what) {
    if (!sent) {
        if (PQstatus(connection_) == CONNECTION_BAD) silent(scrubbed(PQerrorMessage(connection_), uri_));
        fail(nullptr, what);
    }
}

PGresult* Session::next_result() {
    if (!wait_until(Clock::now() + answer_bound_, false)) {
        silent(runtime::no_answer_within(answer_bound_));
    }
    return PQgetResult(connection_);
}

Result Session::last_result() {
    // The first failure, else the last result; every result is read, so
    // that the connection is ready for the next statement.
    std::optional<Result> kept;
    bool failed = false;
    while (PGresult* raw = next_result()) {
        Result result(raw);
        const auto status = PQresultStatus(raw);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
        if (!failed) {
            kept.emplace(std::move(result));
            failed = !ok;
        }
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    }
    if (!kept) {
        if (broken()) silent(scrubbed(PQerrorMessage(connection_), uri_));
        kept.emplace(PQmakeEmptyPGresult(connection_, PGRES_FATAL_ERROR));
    }
    return std::move(*kept);
}

Result Session::attempt(const char* sql, const Params& params) {
    return attempt_values(sql, StatementValues{params.pointers(), {}, {}});
}

Result Session::attempt_parsed_first(const char* sql, const StatementValues& values) {
    if (broken()) silent("not connected");
    const int count = static_cast<int>(values.pointers.size());
    exchange_started_ = Clock::now();
    send(PQsendPrepare(connection_, "", sql, count, nullptr) == 1, "cannot send a statement");
    Result parsed = last_result();
    if (PQresultStatus(parsed.get()) != PGRES_COMMAND_OK) return parsed;
    exchange_started_ = Clock::now();
    send(PQsendQueryPrepared(connection_, "", count, values.pointers.data(), values.lengths(), values.formats(), 0) == 1,
         "cannot send a statement");
    return last_result();
}

Result Session::attempt_values(const char* sql, const StatementValues& values) {
    if (broken()) silent("not connected");
    exchange_started_ = Clock::now();
    send(PQsendQueryParams(connection_, sql, static_cast<int>(values.pointers.size()), nullptr,
                           values.pointers.data(), values.lengths(), values.formats(), 0) == 1,
         "cannot send a statement");
    return last_result();
}

Result Session::attempt_script(const char* sql) {
    if (broken()) silent("not connected");
    exchange_started_ = Clock::now();
    send(PQsendQuery(connection_, sql) == 1, "cannot send a statement");
    return last_result();
}

void Session::put_copy_data(std::string_view data) {
    const auto deadline = Clock::now() + answer_bound_;
    for (;;) {
        const int put = PQputCopyData(connection_, data.data(), static_cast<int>(data.size()));
        if (put == 1) return;
        if (put < 0) {
            if (PQstatus(connection_) == CONNECTION_BAD) silent(scrubbed(PQerrorMessage(connection_), uri_));
            fail(nullptr, "cannot write the database");
        }
        // The buffer is full: wait until the socket takes some of it.
        if (!wait_until(deadline, true)) silent(runtime::no_answer_within(answer_bound_));
    }
}

void Session::put_copy_end() {
    const auto deadline = Clock::now() + answer_bound_;
    for (;;) {
        const int ended = PQputCopyEnd(connection_, nullptr);
        if (ended == 1) return;
        if (ended < 0) fail(nullptr, "cannot write the database");
        if (!wait_until(deadline, true)) silent(runtime::no_answer_within(answer_bound_));
    }
}

void Session::rollback_quietly() noexcept {
    try {
        if (broken() || PQtransactionStatus(connection_) == PQTRANS_IDLE) return;
        attempt_script("ROLLBACK");
    } catch (...) {
    }
}

std::string Session::shown_message(std::string message) const {
    return scrubbed(std::move(message), uri_);
}

std::string Session::failure(const PGresult* result, std::string_view what) const {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const std::string reason = primary ? primary : PQerrorMessage(connection_);
    if (broken()) {
        return label_ + ": " + std::string(what) + ": the connection to the server was lost: " + scrubbed(reason, uri_);
    }
    return label_ + ": " + std::string(what) + ": " + scrubbed(reason, uri_);
}

void Session::fail(const PGresult* result, std::string_view what) const {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::string_view(state) == lock_not_available) {
        throw DataError(label_ + ": a row is locked by another writer; gave up after " + seconds_text(wait_) +
                        " s of waiting");
    }
    if (broken()) throw ConnectionLost(failure(result, what));
    throw DataError(failure(result, what));
}

}  // namespace kuvra::host::pg
