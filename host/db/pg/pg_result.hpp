// A statement's answer from the server, and its values read as the server
// writes them.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace kuvra::host::pg {

class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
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

// Values of a result, as the server writes them.
std::int64_t whole(const Result& rows, int row, int column);
double real(const Result& rows, int row, int column);
bool is_true(const Result& rows, int row, int column);
// Rows a statement changed (UPDATE, INSERT, DELETE).
std::int64_t affected(const Result& rows);

// True when the statement it answers succeeded (with rows or without).
bool succeeded(const Result& result);

}  // namespace kuvra::host::pg
