#include "pg_link.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "errors.hpp"
#include "runtime/database_uri.h"

namespace kuvra::host::shared_run {

namespace {

// The server's state codes that mean the connection, not the statement,
// failed: connection exceptions, and the server shutting down or starting.
bool connection_state(std::string_view state) {
    return state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03";
}

// Notices and the server's farewell when it shuts down reach libpq's notice
// processor, which writes them to standard error; the run reports what
// matters itself, in one line.
void hush(PgConnection& connection) {
    PQsetNoticeProcessor(connection.handle(), [](void*, const char*) {}, nullptr);
}

}  // namespace

std::int64_t whole(const PgResult& rows, int row, int column) {
    const auto value = rows.text(row, column);
    std::int64_t number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

double real(const PgResult& rows, int row, int column) {
    const auto value = rows.text(row, column);
    if (value == "NaN") return std::numeric_limits<double>::quiet_NaN();
    double number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

bool is_true(const PgResult& rows, int row, int column) { return rows.text(row, column) == "t"; }

std::int64_t affected(const PgResult& rows) {
    const char* tuples = PQcmdTuples(rows.get());
    return tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
}

PgLink::PgLink(std::string uri, std::chrono::milliseconds wait)
    : uri_(std::move(uri)), shown_(runtime::shown_database(uri_)), wait_(wait),
      connection_(std::make_unique<PgConnection>(uri_, wait)) {
    hush(*connection_);
}

PGconn* PgLink::handle() const {
    if (!connection_) throw ConnectionLost(shown_ + ": not connected");
    return connection_->handle();
}

void PgLink::reconnect(std::chrono::steady_clock::time_point lost_at) {
    connection_.reset();
    std::chrono::milliseconds pause{100};
    std::string why = "the connection was lost";
    for (;;) {
        try {
            connection_ = std::make_unique<PgConnection>(uri_, wait_);
            hush(*connection_);
            ++reconnections_;
            return;
        } catch (const DataError& error) {
            why = error.what();
        }
        const auto waited = std::chrono::steady_clock::now() - lost_at;
        if (waited >= wait_) {
            throw DataError(why + " (the server did not answer again within --wait, " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait_).count()) + " s)");
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, wait_ - waited));
        pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
}

void PgLink::fail(const PGresult* result, std::string_view what) const {
    const char* field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field ? field : "";
    if (PQstatus(connection_->handle()) != CONNECTION_OK || connection_state(state) || state.empty()) {
        throw ConnectionLost(shown_ + ": the connection to the server was lost: " +
                             PQerrorMessage(connection_->handle()));
    }
    if (state == "40001" || state == "40P01") throw TryAgain(shown_ + ": " + state);
    connection_->fail(result, what);
}

PgResult PgLink::run(const char* sql, const PgParams& parameters, std::string_view what) {
    const auto pointers = parameters.pointers();
    PgResult result(
        PQexecParams(handle(), sql, parameters.size(), nullptr, pointers.data(), nullptr, nullptr, 0));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get(), what);
    return result;
}

void PgLink::run_script(const char* sql, std::string_view what) {
    PgResult result(PQexec(handle(), sql));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get(), what);
}

void PgLink::copy_in(const char* sql, const std::string& data, std::string_view what) {
    PGconn* connection = handle();
    PgResult start(PQexec(connection, sql));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) fail(start.get(), what);
    constexpr std::size_t piece = 1 << 18;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto size = static_cast<int>(std::min(piece, data.size() - at));
        if (PQputCopyData(connection, data.data() + at, size) != 1) fail(nullptr, what);
    }
    if (PQputCopyEnd(connection, nullptr) != 1) fail(nullptr, what);
    // The COPY's own result, then the end of the results.
    std::optional<PgResult> failure;
    while (PGresult* raw = PQgetResult(connection)) {
        PgResult result(raw);
        if (PQresultStatus(raw) != PGRES_COMMAND_OK && !failure) failure.emplace(std::move(result));
    }
    if (failure) fail(failure->get(), what);
}

void PgLink::rollback_quietly() {
    if (connection_ && PQtransactionStatus(connection_->handle()) != PQTRANS_IDLE) {
        PgResult(PQexec(connection_->handle(), "ROLLBACK"));
    }
}

}  // namespace kuvra::host::shared_run
