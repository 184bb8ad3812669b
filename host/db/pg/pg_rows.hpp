// Rows of the kuvra tables as a PostgreSQL server returns them (text
// format), turned into the program's values, each checked against the
// record field it fills; and the check of whole tables before a run or a
// copy.
#pragma once

#include <string>

#include "db/pg/pg_connection.hpp"
#include "base/loan.hpp"
#include "db/rows.hpp"

namespace kuvra::host::pg {

// The columns each reader takes, in its order.
inline constexpr const char* loan_columns =
    "KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, CALENDAR, Cuota";
inline constexpr const char* payment_columns = "SEQ, KEY_A, KEY_B, DATE, Valor, MARK";
inline constexpr const char* concept_columns = "CODE, CPTO_K, CPTO_I";
inline constexpr const char* setting_columns = "CONCEPT, KEY, VALUE";

// Row `row` of a result of those columns; DataError naming the database
// (`label`), the row's keys and the column that does not fit.
Loan read_loan(const std::string& label, const Result& result, int row);
Payment read_payment(const std::string& label, const Result& result, int row);
Concept read_concept(const std::string& label, const Result& result, int row);
Setting read_setting(const std::string& label, const Result& result, int row);

// Finds the first row of CMP, SETTINGS and LIB (and of MSP when
// `with_loans`) that a record field could not hold, and throws the reader's
// DataError for it. The schema's checks keep such rows out; tables made
// otherwise may hold them.
void check_tables(Connection& db, bool with_loans);

}  // namespace kuvra::host::pg
