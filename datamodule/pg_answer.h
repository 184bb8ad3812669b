// The rows a PostgreSQL server answers, in the binary form the data source
// asks for, as the calculation reads them. Whatever arrives is checked once,
// when the answer comes, before any field of it is read: an answer of other
// columns (their number, type or form) than the statement asks for, a field
// of a length its type does not have, a date outside years 1 to 9999 (which
// no record can hold) or a NaN (which no kuvra table holds) is refused with a
// reason, so that what a server sends, or something that pretends to be one,
// is read as the rows it holds or not at all, never as other values.
//
// A NULL, which the tables of a kuvra database never hold, reads as an empty
// text, 0 or false, as it does from the embedded database.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kuvra::datamodule {

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A column's type, by the number the server gives it.
enum class PgType : Oid { Bool = 16, Int8 = 20, Int4 = 23, Text = 25, Float8 = 701, Date = 1082 };

// Whether `answer` holds rows of exactly `columns`, each in binary form and
// every field one its type allows. False, with the reason in `reason` (one
// line naming the row and column by number, none of their bytes), when not.
bool check_answer(const PGresult* answer, std::span<const PgType> columns, std::string& reason);

// The fields of an answer that check_answer() accepted, at (row, column).
std::string_view text_at(const PGresult* result, int row, int column);
double real_at(const PGresult* result, int row, int column);
std::int64_t bigint_at(const PGresult* result, int row, int column);
std::int32_t int_at(const PGresult* result, int row, int column);
bool bool_at(const PGresult* result, int row, int column);
// A date as the records' 'YYYY-MM-DD' text; empty for NULL.
void date_at(const PGresult* result, int row, int column, std::string& text);

// An answer whose first column, an Int4, tells which of `parts` statements
// (0 to parts - 1) each row answers, several read as one: whether every row
// names one of them, else false with the reason.
bool check_parts(const PGresult* answer, int parts, std::string& reason);
// The rows of such an answer whose part lies in [first_part, last_part],
// with the columns given, as an answer of their own, laid out as the
// statement that reads them alone answers. Null when out of memory, or
// when `all` has no such column.
PgResult rows_of_parts(const PGresult* all, int first_part, int last_part, std::initializer_list<int> columns);

}  // namespace kuvra::datamodule
