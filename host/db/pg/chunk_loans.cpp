#include "db/pg/chunk_loans.hpp"

#include <cmath>

#include "base/errors.hpp"
#include "db/pg/pg_rows.hpp"

namespace kuvra::host::pg {

namespace {

// The range's four ends as parameters $1 to $4 of the statements below.
pg::Params range_parameters(const KeyRange& range) {
    pg::Params parameters;
    for (const auto& end : {range.from, range.until}) {
        if (end) {
            parameters.add(end->first).add(end->second);
        } else {
            parameters.add_null().add_null();
        }
    }
    return parameters;
}

// The loans to save as one array a column, in the temporary table's column
// order: a loan's place among those saved, its terms, the installment read
// and its new installment.
class SavedColumns {
public:
    using Element = pg::BinaryArray::Element;

    void add(std::size_t index, const Loan& loan, double installment) {
        columns_[0].add(static_cast<std::int32_t>(index));
        columns_[1].add(std::string_view(loan.key_a));
        columns_[2].add(std::string_view(loan.key_b));
        columns_[3].add(std::string_view(loan.concept_code));
        columns_[4].add(loan.date);
        columns_[5].add(loan.amount);
        columns_[6].add(loan.term);
        columns_[7].add(loan.period);
        columns_[8].add(loan.rate);
        columns_[9].add(loan.interest_period);
        columns_[10].add(loan.grace);
        columns_[11].add(std::string_view(loan.calendar));
        if (loan.installment) {
            columns_[12].add(*loan.installment);
        } else {
            columns_[12].add_null();
        }
        if (std::isnan(installment)) {
            columns_[13].add_null();
        } else {
            columns_[13].add(installment);
        }
    }
    const std::vector<pg::BinaryArray>& arrays() const { return columns_; }

private:
    std::vector<pg::BinaryArray> columns_{
        pg::BinaryArray(Element::integer), pg::BinaryArray(Element::text),    pg::BinaryArray(Element::text),
        pg::BinaryArray(Element::text),    pg::BinaryArray(Element::date),    pg::BinaryArray(Element::float8),
        pg::BinaryArray(Element::integer), pg::BinaryArray(Element::integer), pg::BinaryArray(Element::float8),
        pg::BinaryArray(Element::integer), pg::BinaryArray(Element::integer), pg::BinaryArray(Element::text),
        pg::BinaryArray(Element::float8),  pg::BinaryArray(Element::float8)};
};

// The range's ends on KEY_A alone as well: the server estimates how many
// rows a comparison of (KEY_A, KEY_B) pairs keeps without the column's
// statistics (about a quarter of the table, whatever the range), and once
// a run has moved the rows away from key order it would read a chunk's
// thousands of loans by scanning and sorting the whole table. A bound on
// KEY_A, which such a pair implies, it estimates from the column's
// histogram, and then walks the key index over the chunk alone.
constexpr const char* range_condition =
    "($1::text IS NULL OR (MSP.KEY_A >= $1::text COLLATE \"C\" AND "
    "(MSP.KEY_A, MSP.KEY_B) >= ($1::text COLLATE \"C\", $2::text COLLATE \"C\"))) AND "
    "($3::text IS NULL OR (MSP.KEY_A <= $3::text COLLATE \"C\" AND "
    "(MSP.KEY_A, MSP.KEY_B) < ($3::text COLLATE \"C\", $4::text COLLATE \"C\")))";

}  // namespace

std::vector<Loan> read_loans(pg::Connection& link, const KeyRange& range) {
    static const std::string sql = std::string("SELECT ") + pg::loan_columns + " FROM MSP WHERE " + range_condition +
                                   " ORDER BY KEY_A, KEY_B";
    const pg::Result rows = link.query(sql.c_str(), range_parameters(range), "cannot read the loans");
    std::vector<Loan> loans;
    loans.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) loans.push_back(pg::read_loan(link.label(), rows, row));
    return loans;
}

void prepare_saving(pg::Connection& link) {
    // A table of this session only, emptied by every commit.
    link.query(
        "CREATE TEMPORARY TABLE kuvra_saving (N integer, KEY_A text COLLATE \"C\", KEY_B text COLLATE \"C\", "
        "CMP_CODE text COLLATE \"C\", DATE date, Valor double precision, PLAZO integer, AMORTIZACION integer, "
        "I double precision, Per_I integer, PER_GR_K integer, CALENDAR text COLLATE \"C\", OLD double precision, "
        "Cuota double precision) ON COMMIT DELETE ROWS",
        {}, "cannot save the installments");
}

SavedChanges save_installments(pg::Connection& link, const KeyRange& range, const std::vector<Loan>& loans,
                               const std::vector<double>& installments) {
    SavedColumns columns;
    SavedChanges saved;
    for (std::size_t i = 0; i < loans.size(); ++i) {
        if (same_installment(loans[i].installment, installments[i])) continue;
        columns.add(i, loans[i], installments[i]);
        saved.loans.push_back(i);
    }
    if (saved.loans.empty()) return saved;
    // As parameters of a statement parsed first rather than as a COPY's
    // data: a process stopped while it sends them has its session ended by
    // the server within the lease, as one stopped between two statements.
    link.query_with_large_parameters(
        "INSERT INTO kuvra_saving SELECT * FROM unnest($1::integer[], $2::text[], $3::text[], $4::text[], "
        "$5::date[], $6::float8[], $7::integer[], $8::integer[], $9::float8[], $10::integer[], $11::integer[], "
        "$12::text[], $13::float8[], $14::float8[])",
        columns.arrays(), "cannot save the installments");
    // The range on MSP too, so that the server walks only the chunk's part
    // of the key index.
    static const std::string sql =
        std::string("UPDATE MSP SET Cuota = s.Cuota FROM kuvra_saving s WHERE ") + range_condition +
        " AND MSP.KEY_A = s.KEY_A AND MSP.KEY_B = s.KEY_B AND MSP.CMP_CODE = s.CMP_CODE AND MSP.DATE = s.DATE"
        " AND MSP.Valor = s.Valor AND MSP.PLAZO = s.PLAZO AND MSP.AMORTIZACION = s.AMORTIZACION AND MSP.I = s.I"
        " AND MSP.Per_I = s.Per_I AND MSP.PER_GR_K = s.PER_GR_K AND MSP.CALENDAR = s.CALENDAR"
        " AND MSP.Cuota IS NOT DISTINCT FROM s.OLD";
    saved.changed = affected(link.query(sql.c_str(), range_parameters(range), "cannot save the installments"));
    if (static_cast<std::size_t>(saved.changed) == saved.loans.size()) return saved;
    // Some loans changed under the run: those this transaction updated are
    // the rows it wrote last.
    static const std::string updated =
        std::string("SELECT s.N FROM kuvra_saving s JOIN MSP ON MSP.KEY_A = s.KEY_A AND MSP.KEY_B = s.KEY_B WHERE ") +
        range_condition + " AND MSP.xmin = pg_current_xact_id()::xid ORDER BY s.N";
    const pg::Result places = link.query(updated.c_str(), range_parameters(range), "cannot save the installments");
    saved.loans.clear();
    for (int row = 0; row < places.rows(); ++row) {
        const std::int64_t place = whole(places, row, 0);
        if (place < 0 || static_cast<std::size_t>(place) >= loans.size()) {
            throw DataError(link.label() + ": cannot save the installments: the server named a loan not sent");
        }
        saved.loans.push_back(static_cast<std::size_t>(place));
    }
    if (static_cast<std::int64_t>(saved.loans.size()) != saved.changed) {
        throw DataError(link.label() + ": cannot save the installments: the loans updated cannot be told apart");
    }
    return saved;
}

}  // namespace kuvra::host::pg
