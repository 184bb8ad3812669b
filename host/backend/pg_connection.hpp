// A thin owner of one libpq connection. SQL text is always the program's
// own; every value from outside travels as a bound parameter. Failures
// become DataError with the URI as messages show it (password masked); a
// row locked past the wait becomes a message that says so.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::host {

// The values of a statement's parameters, as text (libpq's text format).
class PgParams {
public:
    PgParams& add(std::string_view text);
    PgParams& add(double value);
    PgParams& add(std::int64_t value);
    PgParams& add(int value) { return add(static_cast<std::int64_t>(value)); }
    PgParams& add(const std::optional<double>& value);
    PgParams& add_null();

    int size() const { return static_cast<int>(values_.size()); }
    // Pointers into this object, valid while it lives and is not changed.
    std::vector<const char*> pointers() const;

private:
    std::vector<std::optional<std::string>> values_;
};

class PgResult {
public:
    explicit PgResult(PGresult* result) : result_(result) {}
    int rows() const { return PQntuples(result_.get()); }
    bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) == 1; }
    std::string_view text(int row, int column) const {
        return {PQgetvalue(result_.get(), row, column),
                static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
    }
    PGresult* get() const { return result_.get(); }

private:
    struct Clear {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> result_;
};

class PgConnection {
public:
    // Connects to the server the URI names. UsageError for a URI that libpq
    // cannot read; DataError for a server that cannot be reached, a wrong
    // password, a missing database. `wait`: how long a locked row is waited
    // for before giving up.
    PgConnection(const std::string& uri, std::chrono::milliseconds wait);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* handle() const { return connection_; }
    // The URI as messages show it.
    const std::string& label() const { return label_; }
    std::chrono::milliseconds wait() const { return wait_; }

    // Runs the program's own SQL, which may hold several statements.
    void exec(const char* sql, std::string_view what = "cannot update the database");
    // One statement with bound parameters; the rows it returns.
    PgResult query(const char* sql, const PgParams& params = {}, std::string_view what = "cannot read the database");

    // COPY ... FROM STDIN: starts it, sends data in pieces, ends it.
    void copy_begin(const char* sql);
    void copy_send(std::string_view data);
    void copy_end();

    // Throws the DataError for a failed result, `what` telling what was
    // being done.
    [[noreturn]] void fail(const PGresult* result, std::string_view what) const;

private:
    PGconn* connection_ = nullptr;
    std::string label_;
    std::chrono::milliseconds wait_;
};

// A transaction that rolls back unless committed. `begin` is the program's
// own BEGIN statement, with the isolation level it needs.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& connection, const char* begin = "BEGIN");
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    void commit();

private:
    PgConnection& connection_;
    bool open_ = true;
};

// Text for COPY's text format: backslash, tab, line ends escaped.
void append_copy_text(std::string& line, std::string_view text);

}  // namespace kuvra::host
