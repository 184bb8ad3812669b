#include "db/pg/pg_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "runtime/database_uri.h"
#include "runtime/pg_session.h"
#include "runtime/text.h"

namespace kuvra::host::pg {

namespace {

// SQLSTATE of a lock that was not granted within lock_timeout.
constexpr std::string_view lock_not_available = "55P03";

// The message on one line by runtime's rule, its sentences kept apart,
// without the doubled spaces libpq writes after a severity ("FATAL:  ...").
std::string one_line(std::string_view message) {
    std::string line;
    for (char c : runtime::one_line(message)) {
        if (c == ' ' && !line.empty() && line.back() == ' ') continue;
        line += c;
    }
    return line;
}

// A libpq or server message, safe to show: on one line, every spelling of
// the password masked by runtime's one rule for it (as libpq reads it, as
// the URI writes it, PGPASSWORD's value).
std::string scrubbed(std::string message, const std::string& uri) {
    return one_line(runtime::without_password(std::move(message), uri));
}

// The same for a message about the URI itself (libpq cannot parse it, or
// cannot connect with it), which may quote it or pieces of it: the URI
// quoted whole is shown as everywhere else, and a quoted piece that the URI
// as shown does not hold (it would be part of a password that libpq did
// not read as one) is left out too.
std::string scrubbed_quoting_the_uri(std::string message, const std::string& uri, const std::string& shown) {
    for (std::size_t at = message.find(uri); !uri.empty() && at != std::string::npos;
         at = message.find(uri, at + shown.size())) {
        message.replace(at, uri.size(), shown);
    }
    message = runtime::without_password(std::move(message), uri);
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t open = message.find('"', at);
        const std::size_t close = open == std::string::npos ? std::string::npos : message.find('"', open + 1);
        if (close == std::string::npos) {
            out += message.substr(at);
            break;
        }
        const std::string_view piece(message.data() + open + 1, close - open - 1);
        out += message.substr(at, open - at);
        if (shown.find(piece) != std::string::npos || uri.find(piece) == std::string::npos) {
            out += message.substr(open, close - open + 1);
        } else {
            out += "\"***\"";
        }
        at = close + 1;
    }
    return one_line(out);
}

std::string seconds_text(std::chrono::milliseconds wait) {
    return format_real(static_cast<double>(wait.count()) / 1000.0);
}

// The server's state codes that mean the connection, not the statement,
// failed: connection exceptions, and the server shutting down or starting.
bool connection_state(std::string_view state) {
    return state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03";
}

bool succeeded(const Result& result) {
    const auto status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

Params& Params::add(std::string_view text) {
    values_.emplace_back(std::string(text));
    return *this;
}

Params& Params::add(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    values_.emplace_back(std::string(buffer, end));
    return *this;
}

Params& Params::add(std::int64_t value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    values_.emplace_back(std::string(buffer, end));
    return *this;
}

Params& Params::add(const std::optional<double>& value) { return value ? add(*value) : add_null(); }

Params& Params::add_null() {
    values_.emplace_back(std::nullopt);
    return *this;
}

std::vector<const char*> Params::pointers() const {
    std::vector<const char*> pointers;
    pointers.reserve(values_.size());
    for (const auto& value : values_) pointers.push_back(value ? value->c_str() : nullptr);
    return pointers;
}

std::int64_t whole(const Result& rows, int row, int column) {
    const auto value = rows.text(row, column);
    std::int64_t number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

double real(const Result& rows, int row, int column) {
    const auto value = rows.text(row, column);
    if (value == "NaN") return std::numeric_limits<double>::quiet_NaN();
    double number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

bool is_true(const Result& rows, int row, int column) { return rows.text(row, column) == "t"; }

std::int64_t affected(const Result& rows) {
    const char* tuples = PQcmdTuples(rows.get());
    return tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
}

// One libpq connection, from its connect to its end: the connection lost,
// or the Connection done with it.
// Text parameters (no lengths or formats), or binary ones.
struct Connection::Values {
    std::vector<const char*> pointers;
    std::vector<int> binary_lengths;  // empty for text
    std::vector<int> binary_formats;
    const int* lengths() const { return binary_lengths.empty() ? nullptr : binary_lengths.data(); }
    const int* formats() const { return binary_lengths.empty() ? nullptr : binary_formats.data(); }
};

class Connection::Session {
public:
    using Clock = Connection::Clock;

    // Connects within the URI's connect bound, and by `deadline` at the
    // latest.
    Session(const std::string& uri, const std::string& label, std::chrono::milliseconds wait,
            const SessionBounds& bounds, Clock::time_point deadline, const std::atomic<bool>* abandon);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    PGconn* handle() const { return connection_; }
    // The connection broke or fell silent: nothing more goes over it.
    bool broken() const;
    Clock::time_point exchange_started() const { return exchange_started_; }

    // The statement's result, failed or not; ConnectionLost when no answer
    // came (the result is then unknown).
    Result attempt(const char* sql, const Params& params);
    // The statement parsed first as the unnamed one, in an exchange of its
    // own, then run with `values`: the first failure, or the run's result.
    Result attempt_parsed_first(const char* sql, const Values& values);
    // The statement and its values in one exchange.
    Result attempt_values(const char* sql, const Values& values);
    Result attempt_script(const char* sql);
    void put_copy_data(std::string_view data);
    // Sends the end of a COPY; DataError when libpq refuses it.
    void put_copy_end();
    // The first failure, else the last result of what was sent.
    Result last_result();
    void rollback_quietly() noexcept;

    // A message of libpq or the server about this connection as it may be
    // shown: on one line, the password nowhere.
    std::string shown_message(std::string message) const;
    [[noreturn]] void silent(const std::string& why);
    // The message for a failed result (nullptr: libpq's own failure),
    // `what` telling what was being done.
    std::string failure(const PGresult* result, std::string_view what) const;
    // Throws it: a lock not granted within the wait says so; on a broken
    // connection ConnectionLost, else DataError.
    [[noreturn]] void fail(const PGresult* result, std::string_view what) const;

private:
    // A session lent by a pooler: DataError unless it reads as a set-up
    // one would.
    void check_lent_session() const;
    void send(bool sent, std::string_view what);
    // The next result of what was sent (nullptr after the last).
    PGresult* next_result();
    bool wait_until(Clock::time_point deadline, bool for_writing);

    PGconn* connection_ = nullptr;
    // Kept to mask the password in libpq's and the server's messages.
    const std::string& uri_;
    const std::string& label_;
    std::chrono::milliseconds wait_;
    std::chrono::milliseconds answer_bound_{0};
    const std::atomic<bool>* abandon_ = nullptr;
    bool broken_ = false;
    Clock::time_point exchange_started_ = Clock::now();
};

Connection::Session::Session(const std::string& uri, const std::string& label, std::chrono::milliseconds wait,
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

void Connection::Session::check_lent_session() const {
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

Connection::Session::~Session() {
    if (connection_ == nullptr) return;
    // A connection that fell silent is not waited for on the way out.
    if (broken()) {
        runtime::finish_without_waiting(connection_);
    } else {
        PQfinish(connection_);
    }
}

bool Connection::Session::broken() const { return broken_ || connection_ == nullptr || PQstatus(connection_) == CONNECTION_BAD; }

void Connection::Session::silent(const std::string& why) {
    broken_ = true;
    throw ConnectionLost(label_ + ": the connection to the server was lost: " + why);
}

bool Connection::Session::wait_until(Clock::time_point deadline, bool for_writing) {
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

void Connection::Session::send(bool sent, std::string_view what) {
    if (!sent) {
        if (PQstatus(connection_) == CONNECTION_BAD) silent(scrubbed(PQerrorMessage(connection_), uri_));
        fail(nullptr, what);
    }
}

PGresult* Connection::Session::next_result() {
    if (!wait_until(Clock::now() + answer_bound_, false)) {
        silent(runtime::no_answer_within(answer_bound_));
    }
    return PQgetResult(connection_);
}

Result Connection::Session::last_result() {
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

Result Connection::Session::attempt(const char* sql, const Params& params) {
    return attempt_values(sql, Values{params.pointers(), {}, {}});
}

Result Connection::Session::attempt_parsed_first(const char* sql, const Values& values) {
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

Result Connection::Session::attempt_values(const char* sql, const Values& values) {
    if (broken()) silent("not connected");
    exchange_started_ = Clock::now();
    send(PQsendQueryParams(connection_, sql, static_cast<int>(values.pointers.size()), nullptr,
                           values.pointers.data(), values.lengths(), values.formats(), 0) == 1,
         "cannot send a statement");
    return last_result();
}

Result Connection::Session::attempt_script(const char* sql) {
    if (broken()) silent("not connected");
    exchange_started_ = Clock::now();
    send(PQsendQuery(connection_, sql) == 1, "cannot send a statement");
    return last_result();
}

void Connection::Session::put_copy_data(std::string_view data) {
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

void Connection::Session::put_copy_end() {
    const auto deadline = Clock::now() + answer_bound_;
    for (;;) {
        const int ended = PQputCopyEnd(connection_, nullptr);
        if (ended == 1) return;
        if (ended < 0) fail(nullptr, "cannot write the database");
        if (!wait_until(deadline, true)) silent(runtime::no_answer_within(answer_bound_));
    }
}

void Connection::Session::rollback_quietly() noexcept {
    try {
        if (broken() || PQtransactionStatus(connection_) == PQTRANS_IDLE) return;
        attempt_script("ROLLBACK");
    } catch (...) {
    }
}

std::string Connection::Session::shown_message(std::string message) const {
    return scrubbed(std::move(message), uri_);
}

std::string Connection::Session::failure(const PGresult* result, std::string_view what) const {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const std::string reason = primary ? primary : PQerrorMessage(connection_);
    if (broken()) {
        return label_ + ": " + std::string(what) + ": the connection to the server was lost: " + scrubbed(reason, uri_);
    }
    return label_ + ": " + std::string(what) + ": " + scrubbed(reason, uri_);
}

void Connection::Session::fail(const PGresult* result, std::string_view what) const {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::string_view(state) == lock_not_available) {
        throw DataError(label_ + ": a row is locked by another writer; gave up after " + seconds_text(wait_) +
                        " s of waiting");
    }
    if (broken()) throw ConnectionLost(failure(result, what));
    throw DataError(failure(result, what));
}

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

Connection::Session& Connection::session() {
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

Result Connection::query_values(const char* sql, const Values& values, std::string_view what) {
    // A lent session may not hold the unnamed statement from one exchange
    // to the next: one exchange there.
    Result result = lent_ ? session().attempt_values(sql, values) : session().attempt_parsed_first(sql, values);
    if (!succeeded(result)) fail(result.get(), what);
    return result;
}

Result Connection::query_with_large_parameters(const char* sql, const Params& params, std::string_view what) {
    return query_values(sql, Values{params.pointers(), {}, {}}, what);
}

Result Connection::query_with_large_parameters(const char* sql, const std::vector<BinaryArray>& arrays,
                                               std::string_view what) {
    std::vector<std::string> bytes;
    bytes.reserve(arrays.size());
    Values values;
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

void append_copy_text(std::string& line, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': line += "\\\\"; break;
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
        }
    }
}

namespace {

// Network byte order, as the server's binary forms are.
void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace

void BinaryArray::expect(Element element) const {
    if (element != element_) throw std::logic_error("an element of another type added to an array");
}

void BinaryArray::put_length(std::int32_t length) {
    put_big_endian(elements_, static_cast<std::uint32_t>(length), 4);
    ++count_;
}

BinaryArray& BinaryArray::add(std::int32_t value) {
    expect(Element::integer);
    put_length(4);
    put_big_endian(elements_, static_cast<std::uint32_t>(value), 4);
    return *this;
}

BinaryArray& BinaryArray::add(std::string_view text) {
    expect(Element::text);
    put_length(static_cast<std::int32_t>(text.size()));
    elements_.append(text);
    return *this;
}

BinaryArray& BinaryArray::add(double value) {
    expect(Element::float8);
    put_length(8);
    put_big_endian(elements_, std::bit_cast<std::uint64_t>(value), 8);
    return *this;
}

BinaryArray& BinaryArray::add(std::chrono::year_month_day date) {
    expect(Element::date);
    // Days from 2000-01-01, the server's own date.
    using namespace std::chrono;
    const auto days = (sys_days(date) - sys_days(year(2000) / January / 1)).count();
    put_length(4);
    put_big_endian(elements_, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)), 4);
    return *this;
}

BinaryArray& BinaryArray::add_null() {
    put_big_endian(elements_, static_cast<std::uint32_t>(-1), 4);
    ++count_;
    nulls_ = true;
    return *this;
}

std::string BinaryArray::bytes() const {
    // Dimensions, whether any element is NULL, the element type, then the
    // one dimension's length and lower bound; an empty array has none.
    std::string out;
    put_big_endian(out, count_ > 0 ? 1 : 0, 4);
    put_big_endian(out, nulls_ ? 1 : 0, 4);
    put_big_endian(out, static_cast<std::uint32_t>(element_), 4);
    if (count_ > 0) {
        put_big_endian(out, static_cast<std::uint32_t>(count_), 4);
        put_big_endian(out, 1, 4);
    }
    out += elements_;
    return out;
}

std::optional<std::string> lent_sessions() {
    const char* set = std::getenv("KUVRA_PG_POOLED");
    if (set == nullptr) return std::nullopt;
    const std::string_view value = set;
    if (value == "transaction" || value == "statement") return std::string(value);
    return std::nullopt;
}

namespace {

// One probe connection: every exchange within the connection's exchange
// bound, failures as an empty answer.
class ProbeConnection {
public:
    // DataError, as a Connection's, when the server cannot be reached.
    explicit ProbeConnection(const std::string& uri) {
        std::string error;
        connection_ = runtime::connect_bounded(uri, error);
        if (connection_ == nullptr) {
            const std::string label = runtime::shown_database(uri);
            throw DataError(label + ": cannot connect: " + scrubbed_quoting_the_uri(error, uri, label));
        }
        if (PQsetnonblocking(connection_, 1) != 0) {
            runtime::finish_without_waiting(connection_);
            connection_ = nullptr;
        }
    }
    ~ProbeConnection() {
        if (connection_ != nullptr) runtime::finish_without_waiting(connection_);
    }
    ProbeConnection(const ProbeConnection&) = delete;
    ProbeConnection& operator=(const ProbeConnection&) = delete;

    bool connected() const { return connection_ != nullptr; }

    // The first value of the answer to the program's own statement (a
    // script of several runs as one transaction); none when it failed or
    // did not come in time.
    std::optional<std::string> value(const char* sql, std::optional<std::string_view> parameter = std::nullopt) {
        if (connection_ == nullptr) return std::nullopt;
        const std::string text(parameter.value_or(""));
        const char* values[] = {text.c_str()};
        const bool sent = parameter ? PQsendQueryParams(connection_, sql, 1, nullptr, values, nullptr, nullptr, 0) == 1
                                    : PQsendQuery(connection_, sql) == 1;
        if (!sent) return std::nullopt;
        const auto deadline = Clock::now() + runtime::exchange_bound(connection_);
        std::optional<std::string> first;
        bool failed = false;
        for (;;) {
            if (!runtime::wait_for_result(connection_, deadline)) return std::nullopt;
            PGresult* result = PQgetResult(connection_);
            if (result == nullptr) break;
            const auto status = PQresultStatus(result);
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) failed = true;
            if (!failed && !first && status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
                first = std::string(PQgetvalue(result, 0, 0), static_cast<std::size_t>(PQgetlength(result, 0, 0)));
            }
            PQclear(result);
        }
        if (failed) return std::nullopt;
        return first;
    }

private:
    using Clock = std::chrono::steady_clock;
    PGconn* connection_ = nullptr;
};

std::string random_marker() {
    std::random_device random;
    std::string marker;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) marker += hex[random() % 16];
    return marker;
}

}  // namespace

bool seen_sharing_a_session(const std::string& uri) {
    // A URI libpq cannot read is the caller's connection's to refuse.
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
    PQfreemem(parse_error);
    if (options == nullptr) return false;
    PQconninfoFree(options);
    ProbeConnection marking(uri);
    if (!marking.connected()) return false;
    ProbeConnection looking(uri);
    if (!looking.connected()) return false;
    // A pooler that lends its server connections last in, first out (as
    // PgBouncer does) lends the one the marking connection just gave back
    // to the next client that asks. A few tries, each with a marker of its
    // own, in case a third client got it first.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string marker = random_marker();
        if (!marking.value("SELECT set_config('kuvra.session_marker', $1, false)", marker)) return false;
        // Read and cleared in one transaction: on the same server session.
        const auto seen = looking.value(
            "SELECT current_setting('kuvra.session_marker', true); "
            "SELECT set_config('kuvra.session_marker', '', false)");
        if (seen && *seen == marker) return true;
        // Not seen: the marking connection's own session, or another
        // client's, is cleared again.
        if (!marking.value("SELECT set_config('kuvra.session_marker', '', false)")) return false;
    }
    return false;
}

void require_primary(Connection& link, std::string_view command) {
    const Result recovering = link.retrying([](Connection& l) {
        return l.query("SELECT pg_is_in_recovery()", {}, "cannot tell whether the server takes writes");
    });
    if (!is_true(recovering, 0, 0)) return;
    throw DataError(link.label() + ": the server is a standby, which is read-only: " + std::string(command) +
                    " writes: give it the primary (target_session_attrs=read-write picks it out of several hosts)");
}

}  // namespace kuvra::host::pg
