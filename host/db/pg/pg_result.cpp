#include "db/pg/pg_result.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace kuvra::host::pg {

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

bool succeeded(const Result& result) {
    const auto status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace kuvra::host::pg
