/*
 * Opens a libpq session and wraps plain SQL, parameterised queries, COPY and transactions around
 * it. The constructor parses the URI before connecting, then uses exec and query to set the
 * session up. Those two and the COPY calls check libpq's status and hand a failure to fail, which
 * builds the message and throws. Message text goes through scrubbed on its way into an exception.
 * COPY must run as copy_begin, any number of copy_send, then copy_end, because the connection
 * takes no other command until its results are read.
 */
#include "backend/pg_connection.hpp"

#include <charconv>
#include <utility>

#include "errors.hpp"
#include "runtime/database_uri.h"
#include "text.hpp"

namespace kuvra::host {

namespace {

// SQLSTATE of a lock that was not granted within lock_timeout.
constexpr std::string_view lock_not_available = "55P03";

// How long a server that does not answer is waited for, unless the URI says
// otherwise (connect_timeout).
constexpr const char* default_connect_timeout = "10";

// The search resumes after the inserted text, so a replacement that contains the search text is
// not matched again: replacing "*" with "***" would otherwise never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// libpq's message, safe to show: the URI shown masked, the password nowhere.
// A quoted piece of the URI that the masked form does not show (it would be
// part of the password) is left out.
std::string scrubbed(std::string message, const std::string& uri, const std::string& shown,
                     const std::string& password) {
    // The whole URI goes first. Masking the password first would alter the URI inside the message,
    // and it would no longer match.
    replace_all(message, uri, shown);
    if (!password.empty()) replace_all(message, password, "***");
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
        // A quoted piece stays if the masked form shows it too, or if it is not from the URI at
        // all. With "p1x" in the URI but not in the shown form, a quoted "p1x" becomes "***",
        // while a quoted table name absent from the URI stays.
        if (shown.find(piece) != std::string::npos || uri.find(piece) == std::string::npos) {
            out += message.substr(open, close - open + 1);
        } else {
            out += "\"***\"";
        }
        at = close + 1;
    }
    // One line, without libpq's trailing line end or doubled spaces.
    std::string line;
    for (char c : out) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Dividing as a double keeps the fraction: 1500 ms is formatted from 1.5, not from 1.
std::string seconds_text(std::chrono::milliseconds wait) {
    return format_real(static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

PgParams& PgParams::add(std::string_view text) {
    values_.emplace_back(std::string(text));
    return *this;
}

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale, and that fits easily in the buffer.
PgParams& PgParams::add(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    values_.emplace_back(std::string(buffer, end));
    return *this;
}

PgParams& PgParams::add(std::int64_t value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    values_.emplace_back(std::string(buffer, end));
    return *this;
}

PgParams& PgParams::add(const std::optional<double>& value) { return value ? add(*value) : add_null(); }

PgParams& PgParams::add_null() {
    values_.emplace_back(std::nullopt);
    return *this;
}

std::vector<const char*> PgParams::pointers() const {
    std::vector<const char*> pointers;
    pointers.reserve(values_.size());
    // A null pointer is how libpq is told of an SQL NULL; an empty string keeps a real pointer and
    // stays an empty string.
    for (const auto& value : values_) pointers.push_back(value ? value->c_str() : nullptr);
    return pointers;
}

PgConnection::PgConnection(const std::string& uri, std::chrono::milliseconds wait)
    : label_(runtime::shown_database(uri)), wait_(wait) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parse_error);
    if (options == nullptr) {
        std::string reason = parse_error ? parse_error : "out of memory";
        PQfreemem(parse_error);
        // No password is known yet, as parsing failed, so only the URI and its quoted pieces are
        // masked here.
        throw UsageError(label_ + ": not a valid PostgreSQL connection URI: " + scrubbed(reason, uri, label_, ""));
    }
    std::string password;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        // Copied because PQconninfoFree releases the option values. This is the decoded password,
        // which can differ from its percent-encoded spelling in the URI.
        if (option->val && std::string_view(option->keyword) == "password") password = option->val;
    }
    PQconninfoFree(options);

    // The URI's own settings override the defaults given before it.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {default_connect_timeout, "kuvra", uri.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a connection string; with 0 the whole URI would be
    // taken as a database name.
    connection_ = PQconnectdbParams(keywords, values, 1);
    if (connection_ == nullptr) throw DataError(label_ + ": cannot connect: out of memory");
    if (PQstatus(connection_) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it.
        const std::string reason = scrubbed(PQerrorMessage(connection_), uri, label_, password);
        PQfinish(connection_);
        connection_ = nullptr;
        throw DataError(label_ + ": cannot connect: " + reason);
    }
    // Values come back in the forms the readers parse: ISO dates, doubles
    // that read back bit for bit, UTF-8 text.
    exec("SET datestyle = 'ISO, YMD'; SET extra_float_digits = 3; SET client_encoding = 'UTF8'",
         "cannot set up the session");
    // A zero lock_timeout would wait for ever.
    const auto lock_ms = std::max<std::int64_t>(1, wait_.count());
    // set_config is used because SET takes no bound parameters. A bare number means milliseconds,
    // and false keeps the setting for the session, not just the current transaction.
    query("SELECT set_config('lock_timeout', $1, false)", PgParams().add(std::to_string(lock_ms)),
          "cannot set up the session");
}

PgConnection::~PgConnection() { PQfinish(connection_); }

// A null result means the failing call produced none, as in copy_send; the reason then comes from
// the connection's own last error.
void PgConnection::fail(const PGresult* result, std::string_view what) const {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::string_view(state) == lock_not_available) {
        throw DataError(label_ + ": a row is locked by another writer; gave up after " + seconds_text(wait_) +
                        " s of waiting");
    }
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string reason = primary ? primary : PQerrorMessage(connection_);
    if (PQstatus(connection_) == CONNECTION_BAD) reason = "the connection to the server was lost: " + reason;
    // With no URI given, scrubbed keeps every quoted piece, so table and column names stay
    // readable, and only whitespace is tidied.
    throw DataError(label_ + ": " + std::string(what) + ": " + scrubbed(reason, "", label_, ""));
}

void PgConnection::exec(const char* sql, std::string_view what) {
    PgResult result(PQexec(connection_, sql));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get(), what);
}

PgResult PgConnection::query(const char* sql, const PgParams& params, std::string_view what) {
    const auto pointers = params.pointers();
    // The null arrays leave parameter types to the server and mark every value as zero-terminated
    // text; the last 0 asks for results as text.
    PgResult result(PQexecParams(connection_, sql, params.size(), nullptr, pointers.data(), nullptr, nullptr, 0));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get(), what);
    return result;
}

void PgConnection::copy_begin(const char* sql) {
    PgResult result(PQexec(connection_, sql));
    if (PQresultStatus(result.get()) != PGRES_COPY_IN) fail(result.get(), "cannot write the database");
}

void PgConnection::copy_send(std::string_view data) {
    if (data.empty()) return;
    if (PQputCopyData(connection_, data.data(), static_cast<int>(data.size())) != 1) {
        fail(nullptr, "cannot write the database");
    }
}

void PgConnection::copy_end() {
    if (PQputCopyEnd(connection_, nullptr) != 1) fail(nullptr, "cannot write the database");
    // The COPY's own result, then the end of the results.
    bool failed = false;
    std::optional<PgResult> failure;
    // Results must be read until null before the connection accepts another command. The first
    // failure is therefore kept and thrown only after the loop.
    while (PGresult* raw = PQgetResult(connection_)) {
        PgResult result(raw);
        if (PQresultStatus(raw) != PGRES_COMMAND_OK && !failed) {
            failed = true;
            failure.emplace(std::move(result));
        }
    }
    if (failed) fail(failure->get(), "cannot write the database");
}

PgTransaction::PgTransaction(PgConnection& connection, const char* begin) : connection_(connection) {
    connection_.exec(begin);
}

PgTransaction::~PgTransaction() {
    // Calls PQexec directly, since exec could throw out of a destructor. The temporary PgResult
    // frees the result.
    if (open_) PgResult(PQexec(connection_.handle(), "ROLLBACK"));
}

void PgTransaction::commit() {
    connection_.exec("COMMIT");
    // Cleared only after COMMIT returns without throwing; otherwise the destructor still sends
    // ROLLBACK.
    open_ = false;
}

// A raw tab would be read as a column separator and a raw line end as the end of the row, so
// callers add those themselves between values. Doubling the backslash also keeps the text \N from
// being read as NULL.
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

}  // namespace kuvra::host
