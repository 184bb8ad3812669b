#include "chunk_loans.hpp"

#include <cmath>
#include <cstring>

#include "errors.hpp"
#include "text.hpp"

namespace kuvra::host::shared_run {

namespace {

// The range's four ends as parameters $1 to $4 of the statements below.
std::vector<PgValue> range_parameters(const KeyRange& range) {
    std::vector<PgValue> parameters(4);
    if (range.from) parameters[0] = range.from->first, parameters[1] = range.from->second;
    if (range.until) parameters[2] = range.until->first, parameters[3] = range.until->second;
    return parameters;
}

// A value in COPY's text format: backslash, tab and line ends escaped.
void put_field(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

void put_row(std::string& out, const Loan& loan, double installment) {
    auto field = [&](std::string_view value) {
        put_field(out, value);
        out += '\t';
    };
    field(loan.key_a);
    field(loan.key_b);
    field(loan.concept_code);
    field(format_date(loan.date));
    field(*pg_value(loan.amount));
    field(std::to_string(loan.term));
    field(std::to_string(loan.period));
    field(*pg_value(loan.rate));
    field(std::to_string(loan.interest_period));
    field(std::to_string(loan.grace));
    field(loan.calendar);
    if (std::isnan(installment)) {
        out += "\\N";
    } else {
        out += *pg_value(installment);
    }
    out += '\n';
}

constexpr const char* range_condition =
    "($1::text IS NULL OR (MSP.KEY_A, MSP.KEY_B) >= ($1::text COLLATE \"C\", $2::text COLLATE \"C\")) AND "
    "($3::text IS NULL OR (MSP.KEY_A, MSP.KEY_B) < ($3::text COLLATE \"C\", $4::text COLLATE \"C\"))";

}  // namespace

bool same_installment(const std::optional<double>& before, double after) {
    if (std::isnan(after)) return !before.has_value();
    return before.has_value() && std::memcmp(&*before, &after, sizeof after) == 0;
}

std::vector<Loan> read_loans(PgLink& link, const KeyRange& range) {
    static const std::string sql =
        std::string("SELECT KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, CALENDAR, "
                    "Cuota FROM MSP WHERE ") +
        range_condition + " ORDER BY KEY_A, KEY_B";
    const PgRows rows = link.run(sql.c_str(), range_parameters(range));
    std::vector<Loan> loans(static_cast<std::size_t>(rows.count()));
    for (int row = 0; row < rows.count(); ++row) {
        Loan& loan = loans[static_cast<std::size_t>(row)];
        loan.rowid = row;
        loan.key_a = rows.text(row, 0);
        loan.key_b = rows.text(row, 1);
        loan.concept_code = rows.text(row, 2);
        const auto date = parse_date(rows.text(row, 3));
        if (!date) {
            throw DataError(link.shown() + ": MSP row " + in_quotes(loan.key_a) + "/" + in_quotes(loan.key_b) +
                            ": DATE " + in_quotes(rows.text(row, 3)) + " is not a date as YYYY-MM-DD");
        }
        loan.date = *date;
        loan.amount = rows.real(row, 4);
        loan.term = static_cast<std::int32_t>(rows.whole(row, 5));
        loan.period = static_cast<std::int32_t>(rows.whole(row, 6));
        loan.rate = rows.real(row, 7);
        loan.interest_period = static_cast<std::int32_t>(rows.whole(row, 8));
        loan.grace = static_cast<std::int32_t>(rows.whole(row, 9));
        loan.calendar = rows.text(row, 10);
        if (!rows.is_null(row, 11)) loan.installment = rows.real(row, 11);
    }
    return loans;
}

void prepare_saving(PgLink& link) {
    // A table of this session only, emptied by every commit.
    link.run(
        "CREATE TEMPORARY TABLE kuvra_saving (KEY_A text COLLATE \"C\", KEY_B text COLLATE \"C\", "
        "CMP_CODE text COLLATE \"C\", DATE date, Valor double precision, PLAZO integer, AMORTIZACION integer, "
        "I double precision, Per_I integer, PER_GR_K integer, CALENDAR text COLLATE \"C\", Cuota double precision) "
        "ON COMMIT DELETE ROWS");
}

std::int64_t save_installments(PgLink& link, const KeyRange& range, const std::vector<Loan>& loans,
                               const std::vector<double>& installments) {
    std::string data;
    std::size_t rows = 0;
    for (std::size_t i = 0; i < loans.size(); ++i) {
        if (same_installment(loans[i].installment, installments[i])) continue;
        put_row(data, loans[i], installments[i]);
        ++rows;
    }
    if (rows == 0) return 0;
    link.copy_in("COPY kuvra_saving FROM STDIN", data);
    // The range on MSP too, so that the server walks only the chunk's part
    // of the key index.
    static const std::string sql =
        std::string("UPDATE MSP SET Cuota = s.Cuota FROM kuvra_saving s WHERE ") + range_condition +
        " AND MSP.KEY_A = s.KEY_A AND MSP.KEY_B = s.KEY_B AND MSP.CMP_CODE = s.CMP_CODE AND MSP.DATE = s.DATE"
        " AND MSP.Valor = s.Valor AND MSP.PLAZO = s.PLAZO AND MSP.AMORTIZACION = s.AMORTIZACION AND MSP.I = s.I"
        " AND MSP.Per_I = s.Per_I AND MSP.PER_GR_K = s.PER_GR_K AND MSP.CALENDAR = s.CALENDAR";
    return link.run(sql.c_str(), range_parameters(range)).affected();
}

}  // namespace kuvra::host::shared_run
