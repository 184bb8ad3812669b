#include "db/pg/pooled_sessions.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>

#include <libpq-fe.h>

#include "base/errors.hpp"
#include "db/pg/server_messages.hpp"
#include "runtime/database_uri.h"
#include "runtime/pg_session.h"

namespace kuvra::host::pg {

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

}  // namespace kuvra::host::pg
