// One libpq connection of a Connection, from its connect to its end: its
// exchanges with the server, each within a deadline, and its failures as
// the program shows them. Private to the Connection (db/pg/).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "db/pg/pg_params.hpp"
#include "db/pg/pg_result.hpp"
#include "db/session_bounds.hpp"

namespace kuvra::host::pg {

// How long a statement of a session without a statement bound may run
// before the client gives up on its answer: a delete or a copy of millions
// of rows fits, a server that stopped answering does not hold the program
// for ever.
inline constexpr std::chrono::minutes statement_allowance{10};

// Text parameters (no lengths or formats), or binary ones.
struct StatementValues {
    std::vector<const char*> pointers;
    std::vector<int> binary_lengths;  // empty for text
    std::vector<int> binary_formats;
    const int* lengths() const { return binary_lengths.empty() ? nullptr : binary_lengths.data(); }
    const int* formats() const { return binary_lengths.empty() ? nullptr : binary_formats.data(); }
};

class Session {
public:
    using Clock = std::chrono::steady_clock;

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
    Result attempt_parsed_first(const char* sql, const StatementValues& values);
    // The statement and its values in one exchange.
    Result attempt_values(const char* sql, const StatementValues& values);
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

}  // namespace kuvra::host::pg
