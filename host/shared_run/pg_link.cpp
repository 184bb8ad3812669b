#include "pg_link.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <thread>

#include "errors.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host::shared_run {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The server's state codes that mean the connection, not the statement,
// failed: connection exceptions, and the server shutting down or starting.
bool connection_state(std::string_view state) {
    return starts_with(state, "08") || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

std::string first_line(std::string_view message) {
    std::string line(message.substr(0, message.find('\n')));
    for (std::string_view prefix : {"ERROR:  ", "FATAL:  ", "error: "}) {
        if (starts_with(line, prefix)) line.erase(0, prefix.size());
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line.empty() ? "no reason given" : line;
}

PgRows::~PgRows() { PQclear(result_); }

PgRows& PgRows::operator=(PgRows&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

int PgRows::count() const { return PQntuples(result_); }
bool PgRows::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::string_view PgRows::text(int row, int column) const {
    return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::int64_t PgRows::whole(int row, int column) const {
    const auto value = text(row, column);
    std::int64_t number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

double PgRows::real(int row, int column) const {
    const auto value = text(row, column);
    if (value == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (value == "Infinity") return std::numeric_limits<double>::infinity();
    if (value == "-Infinity") return -std::numeric_limits<double>::infinity();
    double number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

std::int64_t PgRows::affected() const {
    const char* tuples = PQcmdTuples(result_);
    return tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
}

PgValue pg_value(std::int64_t value) { return std::to_string(value); }

PgValue pg_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

PgLink::PgLink(std::string uri, std::chrono::milliseconds wait)
    : uri_(std::move(uri)), shown_(runtime::shown_database(uri_)), wait_(wait) {
    std::string why;
    connection_ = connect(why);
    if (!connection_) throw DataError(shown_ + ": cannot connect: " + why);
}

PgLink::~PgLink() { PQfinish(connection_); }

PGconn* PgLink::connect(std::string& why) const {
    // The settings before the URI are defaults the URI may override: a host
    // that does not answer is given up after 10 s, and a peer that vanishes
    // from the network is noticed within seconds rather than hours.
    const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"10", "5", "2", "3", "kuvra", uri_.c_str(), nullptr};
    PGconn* connection = PQconnectdbParams(keys, values, 1);
    if (PQstatus(connection) != CONNECTION_OK) {
        why = first_line(PQerrorMessage(connection));
        PQfinish(connection);
        return nullptr;
    }
    // Values read back as this program writes them: dates as YYYY-MM-DD,
    // numbers in their shortest exact form. A row that another writer holds
    // is waited for at most the run's wait.
    const std::string lock_timeout = std::to_string(wait_.count());
    const char* parameters[] = {lock_timeout.c_str()};
    PGresult* result = PQexecParams(connection,
                                    "SELECT set_config('datestyle', 'ISO, YMD', false), "
                                    "set_config('extra_float_digits', '1', false), "
                                    "set_config('lock_timeout', $1, false)",
                                    1, nullptr, parameters, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) why = first_line(PQresultErrorMessage(result));
    PQclear(result);
    if (!ok) {
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

void PgLink::reconnect(std::chrono::steady_clock::time_point lost_at) {
    PQfinish(connection_);
    connection_ = nullptr;
    std::chrono::milliseconds pause{100};
    std::string why = "the connection was lost";
    for (;;) {
        if (PGconn* connection = connect(why)) {
            connection_ = connection;
            ++reconnections_;
            return;
        }
        const auto waited = std::chrono::steady_clock::now() - lost_at;
        if (waited >= wait_) {
            throw DataError(shown_ + ": the server did not answer again within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait_).count()) +
                            " s (--wait): " + why);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, wait_ - waited));
        pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
}

void PgLink::fail(PGresult* result, std::string_view sql) {
    const char* field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field ? field : "";
    std::string message = first_line(result ? PQresultErrorMessage(result) : PQerrorMessage(connection_));
    if (message == "no reason given") message = first_line(PQerrorMessage(connection_));
    PQclear(result);
    if (PQstatus(connection_) != CONNECTION_OK || connection_state(state) || state.empty()) {
        throw ConnectionLost(shown_ + ": " + message);
    }
    if (state == "40001" || state == "40P01") throw TryAgain(shown_ + ": " + message);
    if (state == "55P03") {
        throw DataError(shown_ + ": a row stayed locked by another writer for longer than --wait (" + message + ")");
    }
    (void)sql;
    throw DataError(shown_ + ": " + message);
}

PgRows PgLink::run(const char* sql, const std::vector<PgValue>& parameters) {
    if (!connection_) throw ConnectionLost(shown_ + ": not connected");
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    PGresult* result = PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, sql);
    return PgRows(result);
}

void PgLink::run_script(const char* sql) {
    if (!connection_) throw ConnectionLost(shown_ + ": not connected");
    PGresult* result = PQexec(connection_, sql);
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) fail(result, sql);
    PQclear(result);
}

void PgLink::copy_in(const char* sql, const std::string& data) {
    if (!connection_) throw ConnectionLost(shown_ + ": not connected");
    PGresult* start = PQexec(connection_, sql);
    if (PQresultStatus(start) != PGRES_COPY_IN) fail(start, sql);
    PQclear(start);
    constexpr std::size_t piece = 1 << 20;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto size = static_cast<int>(std::min(piece, data.size() - at));
        if (PQputCopyData(connection_, data.data() + at, size) != 1) fail(nullptr, sql);
    }
    if (PQputCopyEnd(connection_, nullptr) != 1) fail(nullptr, sql);
    PGresult* end = PQgetResult(connection_);
    const auto status = PQresultStatus(end);
    if (status != PGRES_COMMAND_OK) {
        // Drain what is left so that the connection can be used again.
        while (PGresult* more = PQgetResult(connection_)) PQclear(more);
        fail(end, sql);
    }
    PQclear(end);
    while (PGresult* more = PQgetResult(connection_)) PQclear(more);
}

void PgLink::rollback_quietly() {
    if (connection_ && PQtransactionStatus(connection_) != PQTRANS_IDLE) PQclear(PQexec(connection_, "ROLLBACK"));
}

}  // namespace kuvra::host::shared_run
