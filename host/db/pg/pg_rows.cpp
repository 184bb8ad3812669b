#include "db/pg/pg_rows.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/errors.hpp"
#include "kuvra.h"
#include "db/row_fields.hpp"
#include "base/text.hpp"

namespace kuvra::host::pg {

namespace {

std::optional<double> parse_float8(std::string_view text) {
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads one row's columns and says precisely which one is wrong, naming
// the row by its keys (and a payment by its SEQ).
class RowReader {
public:
    RowReader(const std::string& label, const Result& result, int row, const char* table, int key_a_column,
              int key_b_column, int seq_column = -1)
        : label_(label), result_(result), row_(row), table_(table), key_a_(key_a_column), key_b_(key_b_column),
          seq_(seq_column) {}

    std::string text(int column, const char* name, std::size_t max_bytes) const {
        if (result_.is_null(row_, column)) wrong(name, "NULL is not a text");
        const auto value = result_.text(row_, column);
        if (value.size() > max_bytes) {
            wrong(name, in_quotes(value) + " is longer than " + std::to_string(max_bytes) + " bytes");
        }
        return std::string(value);
    }

    std::string key(int column, const char* name, std::size_t max_bytes) const {
        std::string value = text(column, name, max_bytes);
        if (!value.empty() && value.back() == ' ') wrong(name, in_quotes(value) + " ends in a space");
        return value;
    }

    std::chrono::year_month_day date(int column, const char* name) const {
        if (result_.is_null(row_, column)) wrong(name, "NULL is not a date");
        const auto value = result_.text(row_, column);
        const auto date = parse_date(value);
        if (!date || !in_record_years(*date)) wrong(name, in_quotes(value) + " is not a date " + record_date_range);
        return *date;
    }

    double real(int column, const char* name) const {
        if (result_.is_null(row_, column)) wrong(name, "NULL is not a number");
        const auto value = parse_float8(result_.text(row_, column));
        if (!value) wrong(name, in_quotes(result_.text(row_, column)) + " is not a number");
        // The schema refuses NaN; a table made by an older schema or
        // written past it may hold one, which no calculation can take.
        if (std::isnan(*value)) wrong(name, "NaN is not a number");
        return *value;
    }

    std::optional<double> optional_real(int column, const char* name) const {
        if (result_.is_null(row_, column)) return std::nullopt;
        return real(column, name);
    }

    std::int32_t long32(int column, const char* name) const {
        if (result_.is_null(row_, column)) wrong(name, "NULL is not a whole number");
        const auto value = parse_whole(result_.text(row_, column), INT32_MIN, INT32_MAX);
        if (!value) wrong(name, in_quotes(result_.text(row_, column)) + " is not a whole number of 32 bits");
        return static_cast<std::int32_t>(*value);
    }

    std::int64_t seq() const {
        const auto value = parse_whole(result_.text(row_, seq_), INT64_MIN, INT64_MAX);
        return value ? *value : 0;
    }

private:
    [[noreturn]] void wrong(const char* column, const std::string& what) const {
        std::string where;
        if (seq_ >= 0) where += ", row SEQ " + std::string(result_.text(row_, seq_));
        if (key_a_ >= 0) {
            where += " (KEY_A " + in_quotes(result_.text(row_, key_a_)) + ", KEY_B " +
                     in_quotes(result_.text(row_, key_b_)) + ")";
        }
        throw DataError(label_ + ": table " + table_ + where + ": " + column + " " + what);
    }

    const std::string& label_;
    const Result& result_;
    int row_;
    const char* table_;
    int key_a_, key_b_, seq_;
};

}  // namespace

Loan read_loan(const std::string& label, const Result& result, int row) {
    const RowReader reader(label, result, row, "MSP", 0, 1);
    return loan_fields(reader, 0);
}

Payment read_payment(const std::string& label, const Result& result, int row) {
    const RowReader reader(label, result, row, "LIB", 1, 2, 0);
    Payment payment = payment_fields(reader, 1);
    payment.rowid = reader.seq();
    return payment;
}

Concept read_concept(const std::string& label, const Result& result, int row) {
    const RowReader reader(label, result, row, "CMP", -1, -1);
    return concept_fields(reader, 0);
}

Setting read_setting(const std::string& label, const Result& result, int row) {
    const RowReader reader(label, result, row, "SETTINGS", -1, -1);
    return setting_fields(reader, 0);
}

void check_tables(Connection& db, bool with_loans) {
    const auto fits = [](const char* column, int field_size) {
        return std::string("octet_length(") + column + ") <= " + std::to_string(field_size - 1);
    };
    const auto dated = [](const char* column) {
        return std::string(column) + " BETWEEN '0001-01-01' AND '9999-12-31'";
    };
    // On a server NaN equals NaN, so the comparison finds it.
    const auto number = [](const char* column) { return std::string(column) + " <> 'NaN'"; };
    const auto first_bad = [&](const char* columns, const char* table, const std::string& condition, auto read) {
        const std::string sql =
            std::string("SELECT ") + columns + " FROM " + table + " WHERE (" + condition + ") IS NOT TRUE LIMIT 1";
        auto row = db.query(sql.c_str());
        if (row.rows() > 0) read(db.label(), row, 0);  // throws the message that names the column
    };
    first_bad(concept_columns, "CMP",
              fits("CODE", KUVRA_CMP_CODE_SIZE) + " AND " + fits("CPTO_K", KUVRA_CMP_CPTO_K_SIZE) + " AND " +
                  fits("CPTO_I", KUVRA_CMP_CPTO_I_SIZE),
              read_concept);
    first_bad(setting_columns, "SETTINGS",
              fits("CONCEPT", KUVRA_CMP_CPTO_K_SIZE) + " AND KEY IS NOT NULL AND VALUE IS NOT NULL", read_setting);
    first_bad(payment_columns, "LIB",
              fits("KEY_A", KUVRA_LIB_KEY_A_SIZE) + " AND " + fits("KEY_B", KUVRA_LIB_KEY_B_SIZE) +
                  " AND rtrim(KEY_A, ' ') = KEY_A AND rtrim(KEY_B, ' ') = KEY_B AND " + dated("DATE") + " AND " +
                  number("Valor") + " AND " + fits("MARK", KUVRA_LIB_MARK_SIZE),
              read_payment);
    if (!with_loans) return;
    first_bad(loan_columns, "MSP",
              fits("KEY_A", KUVRA_MSP_KEY_A_SIZE) + " AND " + fits("KEY_B", KUVRA_MSP_KEY_B_SIZE) + " AND " +
                  fits("CMP_CODE", KUVRA_MSP_CMP_CODE_SIZE) + " AND " + dated("DATE") + " AND " + number("Valor") +
                  " AND " + number("I") +
                  " AND PLAZO IS NOT NULL AND AMORTIZACION IS NOT NULL AND Per_I IS NOT NULL AND PER_GR_K IS NOT NULL "
                  "AND " +
                  fits("CALENDAR", KUVRA_MSP_CALENDAR_SIZE) + " AND (Cuota IS NULL OR Cuota <> 'NaN')",
              read_loan);
}

}  // namespace kuvra::host::pg
