// One libpq connection of the shared run, with the retries a shared run
// needs: a server that goes away (restarted, or the network lost) is waited
// for with growing pauses up to the run's wait, then the statement that
// failed is tried again on a new connection. SQL text is always the
// program's own; every value is a bound parameter. Messages show the URI
// with its password masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace kuvra::host::shared_run {

// The connection to the server broke (or could not be made again); the
// statement's outcome is unknown.
class ConnectionLost : public std::runtime_error {
public:
    explicit ConnectionLost(const std::string& message) : std::runtime_error(message) {}
};

// The server ended a transaction to keep others consistent (a serialization
// failure or a deadlock); trying it again is safe.
class TryAgain : public std::runtime_error {
public:
    explicit TryAgain(const std::string& message) : std::runtime_error(message) {}
};

// The rows of a statement's result, as text (the server's own output of
// each value).
class PgRows {
public:
    explicit PgRows(PGresult* result) : result_(result) {}
    ~PgRows();
    PgRows(PgRows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgRows& operator=(PgRows&& other) noexcept;
    PgRows(const PgRows&) = delete;
    PgRows& operator=(const PgRows&) = delete;

    int count() const;
    bool is_null(int row, int column) const;
    std::string_view text(int row, int column) const;
    std::int64_t whole(int row, int column) const;
    double real(int row, int column) const;
    // Rows a statement changed (UPDATE, INSERT, DELETE).
    std::int64_t affected() const;

private:
    PGresult* result_;
};

// A statement parameter: text, or SQL NULL.
using PgValue = std::optional<std::string>;
PgValue pg_value(std::int64_t value);
PgValue pg_value(double value);  // the shortest text that reads back as the same bits

class PgLink {
public:
    // Connects to `uri`; DataError naming the (masked) URI when it cannot.
    // `wait` bounds how long a lost connection is waited for later.
    PgLink(std::string uri, std::chrono::milliseconds wait);
    ~PgLink();
    PgLink(const PgLink&) = delete;
    PgLink& operator=(const PgLink&) = delete;

    // Runs one statement. ConnectionLost when the connection breaks,
    // TryAgain on a serialization failure or deadlock, DataError for any
    // other failure.
    PgRows run(const char* sql, const std::vector<PgValue>& parameters = {});
    // Runs the program's own SQL script of several statements, without
    // parameters.
    void run_script(const char* sql);
    // Sends `data` (COPY text format) to a COPY ... FROM STDIN statement.
    void copy_in(const char* sql, const std::string& data);

    // Makes a new connection after a loss, waiting with growing pauses until
    // the server answers or the wait has passed since `lost_at` (DataError
    // then).
    void reconnect(std::chrono::steady_clock::time_point lost_at);

    // Runs `work` (a function of this link), again after each lost
    // connection or serialization failure, until it succeeds or the wait has
    // passed. `work` must be safe to repeat: one transaction, or statements
    // that each stand alone.
    template <typename Work>
    auto retrying(Work&& work) -> decltype(work(*this)) {
        std::optional<std::chrono::steady_clock::time_point> lost_at;
        for (;;) {
            try {
                return work(*this);
            } catch (const ConnectionLost&) {
                if (!lost_at) lost_at = std::chrono::steady_clock::now();
                reconnect(*lost_at);
            } catch (const TryAgain&) {
                rollback_quietly();
            }
        }
    }

    // Runs `work` inside one transaction (opened by `begin`), committed when
    // it returns and rolled back when it throws; all of it again after a
    // lost connection or a serialization failure.
    template <typename Work>
    auto transaction(Work&& work, const char* begin = "BEGIN") {
        return retrying([&](PgLink& link) {
            link.run(begin);
            try {
                auto result = work(link);
                link.run("COMMIT");
                return result;
            } catch (...) {
                link.rollback_quietly();
                throw;
            }
        });
    }

    // Ends an open transaction, if any, ignoring a failure.
    void rollback_quietly();
    // The URI as messages show it.
    const std::string& shown() const { return shown_; }
    std::chrono::milliseconds wait() const { return wait_; }
    // How many times this link has connected again after a loss.
    unsigned reconnections() const { return reconnections_; }

private:
    // Connects once: nullptr and `why` when the server cannot be reached.
    PGconn* connect(std::string& why) const;
    [[noreturn]] void fail(PGresult* result, std::string_view sql);

    std::string uri_;
    std::string shown_;
    std::chrono::milliseconds wait_;
    PGconn* connection_ = nullptr;
    unsigned reconnections_ = 0;
};

// The first line of a libpq message, without the "ERROR:" and "FATAL:" in
// front.
std::string first_line(std::string_view message);

}  // namespace kuvra::host::shared_run
