#include "datamodule/pg_answer.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>

#include "records/records.h"

namespace kuvra::datamodule {
namespace {

using namespace std::chrono;

// Dates travel as days from 2000-01-01; a record holds years 1 to 9999.
constexpr sys_days kDayZero{year{2000} / January / 1d};
constexpr int kFirstDay = (sys_days{year{1} / January / 1d} - kDayZero).count();
constexpr int kLastDay = (sys_days{year{9999} / December / 31d} - kDayZero).count();

std::uint64_t big_endian(const char* bytes, int length) {
    std::uint64_t value = 0;
    for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::int32_t int4_of(const char* bytes) {
    return std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(bytes, 4)));
}

const char* type_name(PgType type) {
    switch (type) {
        case PgType::Bool: return "a bool";
        case PgType::Int8: return "a bigint";
        case PgType::Int4: return "an integer";
        case PgType::Text: return "a text";
        case PgType::Float8: return "a double precision";
        case PgType::Date: return "a date";
    }
    return "a value";
}

// The bytes of a value of `type` in binary form; -1: any number.
int binary_length(PgType type) {
    switch (type) {
        case PgType::Bool: return 1;
        case PgType::Int4:
        case PgType::Date: return 4;
        case PgType::Int8:
        case PgType::Float8: return 8;
        case PgType::Text: return -1;
    }
    return -1;
}

// What is wrong with the value of a field of `type` whose length is right,
// or null when nothing is.
const char* value_fault(PgType type, const char* bytes) {
    switch (type) {
        case PgType::Bool:
            if (bytes[0] != 0 && bytes[0] != 1) return "a bool neither true nor false";
            break;
        case PgType::Float8:
            if (std::isnan(std::bit_cast<double>(big_endian(bytes, 8)))) {
                return "a double precision that is NaN, which no kuvra table holds";
            }
            break;
        case PgType::Date: {
            const std::int32_t day = int4_of(bytes);
            if (day < kFirstDay || day > kLastDay) return "a date outside the years 1 to 9999";
            break;
        }
        default:
            break;
    }
    return nullptr;
}

std::string at_row(int row, int column) {
    return "row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1);
}

}  // namespace

bool check_answer(const PGresult* answer, std::span<const PgType> columns, std::string& reason) {
    const int count = PQnfields(answer);
    if (count != static_cast<int>(columns.size())) {
        reason = "the server answered " + std::to_string(count) + " columns where " + std::to_string(columns.size()) +
                 " were asked for";
        return false;
    }
    for (int column = 0; column < count; ++column) {
        const PgType type = columns[static_cast<std::size_t>(column)];
        if (PQftype(answer, column) != static_cast<Oid>(type)) {
            reason = "column " + std::to_string(column + 1) + " came as type " + std::to_string(PQftype(answer, column)) +
                     ", not " + type_name(type);
            return false;
        }
        if (PQfformat(answer, column) != 1) {
            reason = "column " + std::to_string(column + 1) + " came in text form, where binary was asked for";
            return false;
        }
    }
    const int rows = PQntuples(answer);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < count; ++column) {
            if (PQgetisnull(answer, row, column)) continue;
            const PgType type = columns[static_cast<std::size_t>(column)];
            const int length = PQgetlength(answer, row, column);
            const int expected = binary_length(type);
            if (expected >= 0 && length != expected) {
                reason = at_row(row, column) + ": " + type_name(type) + " of " + std::to_string(length) +
                         " bytes, where one has " + std::to_string(expected);
                return false;
            }
            if (const char* fault = value_fault(type, PQgetvalue(answer, row, column))) {
                reason = at_row(row, column) + ": " + fault;
                return false;
            }
        }
    }
    return true;
}

std::string_view text_at(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return {};
    return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

double real_at(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return 0;
    return std::bit_cast<double>(big_endian(PQgetvalue(result, row, column), 8));
}

std::int64_t bigint_at(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return 0;
    return std::bit_cast<std::int64_t>(big_endian(PQgetvalue(result, row, column), 8));
}

std::int32_t int_at(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return 0;
    return int4_of(PQgetvalue(result, row, column));
}

bool bool_at(const PGresult* result, int row, int column) {
    return !PQgetisnull(result, row, column) && PQgetvalue(result, row, column)[0] == 1;
}

void date_at(const PGresult* result, int row, int column, std::string& text) {
    text.clear();
    if (PQgetisnull(result, row, column)) return;
    const year_month_day date{kDayZero + days{int4_of(PQgetvalue(result, row, column))}};
    records::StoredDate stored{static_cast<std::uint8_t>(static_cast<unsigned>(date.day())),
                               static_cast<std::uint8_t>(static_cast<unsigned>(date.month())),
                               static_cast<std::uint16_t>(static_cast<int>(date.year()))};
    text = records::format_date_text(stored);
}

bool check_parts(const PGresult* answer, int parts, std::string& reason) {
    for (int row = 0; row < PQntuples(answer); ++row) {
        const bool known = !PQgetisnull(answer, row, 0) && int_at(answer, row, 0) >= 0 && int_at(answer, row, 0) < parts;
        if (!known) {
            reason = at_row(row, 0) + ": the part of no statement that was asked for";
            return false;
        }
    }
    return true;
}

PgResult rows_of_parts(const PGresult* all, int first_part, int last_part, std::initializer_list<int> columns) {
    PgResult part(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
    std::array<PGresAttDesc, 8> descriptions{};
    std::array<std::string, 8> names;
    if (!part || columns.size() > descriptions.size()) return nullptr;
    int count = 0;
    for (const int column : columns) {
        if (column < 0 || column >= PQnfields(all)) return nullptr;
        names[static_cast<std::size_t>(count)] = PQfname(all, column);
        descriptions[static_cast<std::size_t>(count)] = {names[static_cast<std::size_t>(count)].data(), PQftable(all, column),
                                                         PQftablecol(all, column), PQfformat(all, column),
                                                         PQftype(all, column), PQfsize(all, column), PQfmod(all, column)};
        ++count;
    }
    if (PQsetResultAttrs(part.get(), count, descriptions.data()) == 0) return nullptr;
    int rows = 0;
    for (int row = 0; row < PQntuples(all); ++row) {
        const std::int32_t number = int_at(all, row, 0);
        if (PQgetisnull(all, row, 0) || number < first_part || number > last_part) continue;
        int field = 0;
        for (const int column : columns) {
            const int length = PQgetisnull(all, row, column) ? -1 : PQgetlength(all, row, column);
            if (PQsetvalue(part.get(), rows, field++, PQgetvalue(all, row, column), length) == 0) return nullptr;
        }
        ++rows;
    }
    return part;
}

}  // namespace kuvra::datamodule
