// Fuzz target of the reading of a PostgreSQL server's answers by the data
// source (datamodule/pg_answer.h), without a server: one input becomes an
// answer as libpq holds it (any columns, of any type and form, any rows,
// each field NULL, a value of its type or any bytes), built with libpq's
// own result functions, and is checked against the columns of one of the
// statements the data source sends, or of any other. For every input:
//   - no crash and no sanitizer report;
//   - the answer is accepted exactly when an independent reading says every
//     column is the one asked for, in binary form, and every field has its
//     type's length, a date within the years 1 to 9999 (by the C library's
//     calendar), no NaN and a bool 0 or 1;
//   - a refusal's reason is one line of printable ASCII;
//   - every field of an accepted answer reads as its bytes say (big-endian
//     numbers bit for bit, the date's 'YYYY-MM-DD', a text byte for byte;
//     NULL as empty, 0 or false);
//   - for a call's reads in one statement, the answer's parts are accepted
//     exactly when each row names one of the four, and each part split off
//     holds that part's rows, field for field, and reads as its statement's.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "datamodule/pg_answer.h"

namespace {

using kuvra::datamodule::PgResult;
using kuvra::datamodule::PgType;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_server_rows: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

constexpr std::array<PgType, 6> kTypes{PgType::Bool, PgType::Int8, PgType::Int4,
                                       PgType::Text, PgType::Float8, PgType::Date};

// The columns of what the data source asks for (datamodule/pg_source.cpp).
const std::vector<std::vector<PgType>> kStatements = {
    {PgType::Text, PgType::Text, PgType::Text},  // a concept; settings
    {PgType::Text},                              // a setting's value
    {PgType::Text, PgType::Text, PgType::Date, PgType::Float8, PgType::Text, PgType::Int8},  // payments
    // a call's reads, as one statement or through the function kuvra_call_reads
    {PgType::Int4, PgType::Text, PgType::Text, PgType::Date, PgType::Float8, PgType::Text, PgType::Int8},
    {PgType::Bool, PgType::Bool, PgType::Bool},  // the check of the tables
    {PgType::Bool},                              // the check of the function
};
constexpr std::size_t kCallReads = 3;

int binary_length(Oid type) {
    switch (type) {
        case 16: return 1;
        case 23:
        case 1082: return 4;
        case 20:
        case 701: return 8;
        default: return -1;
    }
}

std::string big_endian(std::uint64_t bits, int length) {
    std::string bytes;
    for (int shift = 8 * (length - 1); shift >= 0; shift -= 8) bytes += static_cast<char>(bits >> shift);
    return bytes;
}

std::uint64_t bits_of(const std::string& bytes) {
    std::uint64_t bits = 0;
    for (const char c : bytes) bits = bits << 8 | static_cast<unsigned char>(c);
    return bits;
}

// A date's day (from 2000-01-01) as the C library's calendar reads it; none
// outside the years it can hold.
std::optional<std::string> date_text(std::int64_t day) {
    const std::time_t seconds = static_cast<std::time_t>((day + 10957) * 86400);
    std::tm civil{};
    if (gmtime_r(&seconds, &civil) == nullptr) return std::nullopt;
    const long long year = civil.tm_year + 1900LL;
    if (year < 1 || year > 9999) return std::nullopt;
    char text[16];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", year, civil.tm_mon + 1, civil.tm_mday);
    return std::string(text);
}

// A value of the type, often one that matters to it.
std::string value_of(FuzzedDataProvider& in, Oid type) {
    switch (type) {
        case 16: return std::string(1, static_cast<char>(in.ConsumeBool() ? in.ConsumeBool() : in.ConsumeIntegral<std::uint8_t>()));
        case 23: {
            static const std::int32_t parts[] = {0, 1, 2, 3, 4, -1, std::numeric_limits<std::int32_t>::min()};
            const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, 9);
            const std::int32_t value = choice < 7 ? parts[choice] : in.ConsumeIntegral<std::int32_t>();
            return big_endian(std::bit_cast<std::uint32_t>(value), 4);
        }
        case 1082: {
            static const std::int32_t days[] = {0, 8962, -730119, -730120, 2921939, 2921940,
                                                std::numeric_limits<std::int32_t>::max(),
                                                std::numeric_limits<std::int32_t>::min(), 11000000, -12000000};
            const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, 13);
            const std::int32_t value = choice < 10 ? days[choice] : in.ConsumeIntegral<std::int32_t>();
            return big_endian(std::bit_cast<std::uint32_t>(value), 4);
        }
        case 701: {
            static const double values[] = {0.0, -0.0, 300000.0, -1.0, 1e300,
                                            std::numeric_limits<double>::quiet_NaN(),
                                            -std::numeric_limits<double>::quiet_NaN(),
                                            std::numeric_limits<double>::signaling_NaN(),
                                            std::numeric_limits<double>::infinity(),
                                            std::numeric_limits<double>::denorm_min()};
            const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, 13);
            if (choice < 10) return big_endian(std::bit_cast<std::uint64_t>(values[choice]), 8);
            return big_endian(in.ConsumeIntegral<std::uint64_t>(), 8);
        }
        case 20: return big_endian(in.ConsumeIntegral<std::uint64_t>(), 8);
        default: return in.ConsumeRandomLengthString(24);
    }
}

// One field as the answer holds it: NULL, a value of the column's type,
// or any bytes.
std::optional<std::string> any_field(FuzzedDataProvider& in, Oid type) {
    const auto choice = in.ConsumeIntegralInRange<int>(0, 9);
    if (choice == 0) return std::nullopt;
    if (choice < 8) return value_of(in, type);
    return in.ConsumeRandomLengthString(12);
}

struct Answer {
    std::vector<Oid> types;
    std::vector<int> formats;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

PgResult build(const Answer& answer) {
    PgResult result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
    if (!result) fail("PQmakeEmptyPGresult");
    std::vector<PGresAttDesc> columns;
    for (std::size_t i = 0; i < answer.types.size(); ++i) {
        columns.push_back({const_cast<char*>("column"), 0, 0, answer.formats[i], answer.types[i], -1, -1});
    }
    if (PQsetResultAttrs(result.get(), static_cast<int>(columns.size()), columns.data()) == 0) fail("PQsetResultAttrs");
    for (std::size_t row = 0; row < answer.rows.size(); ++row) {
        for (std::size_t column = 0; column < answer.types.size(); ++column) {
            const auto& field = answer.rows[row][column];
            if (PQsetvalue(result.get(), static_cast<int>(row), static_cast<int>(column),
                           field ? const_cast<char*>(field->data()) : nullptr,
                           field ? static_cast<int>(field->size()) : -1) == 0) {
                fail("PQsetvalue");
            }
        }
    }
    return result;
}

// Whether the independent reading accepts the field as a value of `type`.
bool readable(PgType type, const std::optional<std::string>& field) {
    if (!field) return true;
    const int length = binary_length(static_cast<Oid>(type));
    if (length >= 0 && static_cast<int>(field->size()) != length) return false;
    switch (type) {
        case PgType::Bool: return (*field)[0] == 0 || (*field)[0] == 1;
        case PgType::Float8: return !std::isnan(std::bit_cast<double>(bits_of(*field)));
        case PgType::Date: {
            const auto day = std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(bits_of(*field)));
            return date_text(day).has_value();
        }
        default: return true;
    }
}

bool printable_line(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Every field of a checked answer reads as its bytes say.
void check_fields(const PGresult* result, const std::vector<PgType>& columns,
                  const std::vector<std::vector<std::optional<std::string>>>& rows) {
    std::string date;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        for (int column = 0; column < static_cast<int>(columns.size()); ++column) {
            const auto& field = rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
            const std::uint64_t bits = field ? bits_of(*field) : 0;
            bool same = true;
            switch (columns[static_cast<std::size_t>(column)]) {
                case PgType::Text: same = kuvra::datamodule::text_at(result, row, column) == field.value_or(""); break;
                case PgType::Bool: same = kuvra::datamodule::bool_at(result, row, column) == (bits == 1); break;
                case PgType::Int4:
                    same = kuvra::datamodule::int_at(result, row, column) ==
                           std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
                    break;
                case PgType::Int8: same = kuvra::datamodule::bigint_at(result, row, column) == std::bit_cast<std::int64_t>(bits); break;
                case PgType::Float8:
                    same = std::bit_cast<std::uint64_t>(kuvra::datamodule::real_at(result, row, column)) == bits;
                    break;
                case PgType::Date:
                    kuvra::datamodule::date_at(result, row, column, date);
                    same = date == (field ? date_text(std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(bits))).value_or("?")
                                          : std::string());
                    break;
            }
            if (!same) fail("a field read as another value", "row " + std::to_string(row) + ", column " + std::to_string(column));
        }
    }
}

// A call's reads in one statement, split into its parts as the data source
// splits them: the concept (part 0), the settings (1), the payments (2, 3).
void check_parts(const PGresult* all, const Answer& answer) {
    std::string reason;
    bool known = true;
    for (const auto& row : answer.rows) {
        if (!row[0]) {
            known = false;
            continue;
        }
        const auto part = std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(bits_of(*row[0])));
        known = known && part >= 0 && part < 4;
    }
    if (kuvra::datamodule::check_parts(all, 4, reason) != known) fail("parts accepted wrongly", reason);
    if (!known) {
        if (!printable_line(reason)) fail("a reason not on one printable line", reason);
        return;
    }
    struct Split {
        int first, last;
        std::vector<int> columns;
        std::vector<PgType> types;
    };
    const std::vector<Split> splits = {
        {0, 0, {1, 2, 5}, kStatements[0]},
        {1, 1, {1, 2, 5}, kStatements[0]},
        {2, 3, {1, 2, 3, 4, 5, 6}, kStatements[2]},
    };
    for (const Split& split : splits) {
        const auto& c = split.columns;
        const PgResult part = c.size() == 3 ? kuvra::datamodule::rows_of_parts(all, split.first, split.last, {c[0], c[1], c[2]})
                                            : kuvra::datamodule::rows_of_parts(all, split.first, split.last,
                                                                              {c[0], c[1], c[2], c[3], c[4], c[5]});
        if (!part) fail("a part not split off");
        std::vector<std::vector<std::optional<std::string>>> expected;
        for (const auto& row : answer.rows) {
            const auto number = std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(bits_of(*row[0])));
            if (number < split.first || number > split.last) continue;
            std::vector<std::optional<std::string>> fields;
            for (const int column : c) fields.push_back(row[static_cast<std::size_t>(column)]);
            expected.push_back(std::move(fields));
        }
        if (PQntuples(part.get()) != static_cast<int>(expected.size())) fail("a part with other rows");
        if (!kuvra::datamodule::check_answer(part.get(), split.types, reason)) fail("a part that does not read as its statement's", reason);
        for (int row = 0; row < static_cast<int>(expected.size()); ++row) {
            for (int column = 0; column < static_cast<int>(c.size()); ++column) {
                const auto& field = expected[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
                const bool null = PQgetisnull(part.get(), row, column);
                if (null != !field ||
                    (field && std::string(PQgetvalue(part.get(), row, column),
                                          static_cast<std::size_t>(PQgetlength(part.get(), row, column))) != *field)) {
                    fail("a part's field not the answer's");
                }
            }
        }
        check_fields(part.get(), split.types, expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // ---- What was asked for ---------------------------------------------
    const auto statement = in.ConsumeIntegralInRange<std::size_t>(0, kStatements.size());
    std::vector<PgType> asked;
    if (statement < kStatements.size()) {
        asked = kStatements[statement];
    } else {
        for (int i = in.ConsumeIntegralInRange<int>(0, 8); i > 0; --i) asked.push_back(kTypes[in.ConsumeIntegralInRange<std::size_t>(0, kTypes.size() - 1)]);
    }

    // ---- What came: mostly those columns, sometimes others ----------------
    Answer answer;
    for (const PgType type : asked) {
        Oid oid = static_cast<Oid>(type);
        int format = 1;
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            oid = in.ConsumeBool() ? static_cast<Oid>(kTypes[in.ConsumeIntegralInRange<std::size_t>(0, kTypes.size() - 1)])
                                   : in.ConsumeIntegral<Oid>();
        }
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) format = in.ConsumeIntegralInRange<int>(0, 2);
        answer.types.push_back(oid);
        answer.formats.push_back(format);
    }
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:  // a column more
            answer.types.push_back(static_cast<Oid>(kTypes[in.ConsumeIntegralInRange<std::size_t>(0, kTypes.size() - 1)]));
            answer.formats.push_back(1);
            break;
        case 1:  // a column fewer
            if (!answer.types.empty()) {
                answer.types.pop_back();
                answer.formats.pop_back();
            }
            break;
        default:
            break;
    }
    const int rows = in.ConsumeIntegralInRange<int>(0, 12);
    for (int row = 0; row < rows; ++row) {
        std::vector<std::optional<std::string>> fields;
        for (const Oid type : answer.types) fields.push_back(any_field(in, type));
        answer.rows.push_back(std::move(fields));
    }
    const PgResult result = build(answer);

    // ---- The check, against an independent reading ------------------------
    bool expected = answer.types.size() == asked.size();
    for (std::size_t column = 0; expected && column < asked.size(); ++column) {
        expected = answer.types[column] == static_cast<Oid>(asked[column]) && answer.formats[column] == 1;
    }
    for (std::size_t row = 0; expected && row < answer.rows.size(); ++row) {
        for (std::size_t column = 0; expected && column < asked.size(); ++column) {
            expected = readable(asked[column], answer.rows[row][column]);
        }
    }
    std::string reason;
    const bool accepted = kuvra::datamodule::check_answer(result.get(), asked, reason);
    if (accepted != expected) fail(accepted ? "an answer accepted that holds what cannot be read" : "a readable answer refused", reason);
    if (!accepted) {
        if (!printable_line(reason)) fail("a reason not on one printable line", reason);
        return 0;
    }
    check_fields(result.get(), asked, answer.rows);
    if (statement == kCallReads) check_parts(result.get(), answer);
    return 0;
}
