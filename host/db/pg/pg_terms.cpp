#include "db/pg/pg_terms.hpp"

#include <string>

#include "base/text.hpp"
#include "db/change_history.hpp"
#include "db/pg/pg_rows.hpp"
#include "db/pg/schema_steps.hpp"
#include "runtime/text.h"

namespace kuvra::host::pg {

namespace {

constexpr const char* version_columns = terms_version_columns;

TermsVersion read_version(const Connection& db, const Result& rows, int row) {
    std::vector<std::optional<std::string_view>> columns;
    for (int column = 0; column < 12; ++column) {
        columns.push_back(rows.is_null(row, column) ? std::nullopt
                                                    : std::optional<std::string_view>(rows.text(row, column)));
    }
    return read_terms_version(columns, db.label());
}

std::optional<Loan> loan_of(Connection& db, const TermsVersion& version) {
    const std::string sql = std::string("SELECT ") + loan_columns + " FROM MSP WHERE KEY_A = $1 AND KEY_B = $2 FOR UPDATE";
    auto row = db.query(sql.c_str(), Params().add(version.key_a).add(version.key_b));
    if (row.rows() == 0) return std::nullopt;
    return read_loan(db.label(), row, 0);
}

std::vector<Payment> payments_of(Connection& db, const Loan& loan) {
    auto rows = db.query(
        "SELECT SEQ, KEY_A, KEY_B, DATE, Valor, MARK FROM LIB WHERE KEY_A = $1 AND KEY_B = $2 ORDER BY DATE, SEQ "
        "FOR UPDATE",
        Params().add(runtime::trim_trailing_spaces(loan.key_a)).add(runtime::trim_trailing_spaces(loan.key_b)));
    std::vector<Payment> payments;
    for (int row = 0; row < rows.rows(); ++row) payments.push_back(read_payment(db.label(), rows, row));
    return payments;
}

void save_one(Connection& db, TermsVersion& version, const std::string& at) {
    const auto loan = loan_of(db, version);
    const auto payments = loan ? payments_of(db, *loan) : std::vector<Payment>{};
    check_still_before(loan, payments, version, db.label());
    const LoanTerms& after = version.after;
    db.query(
        "UPDATE MSP SET DATE = $1, Valor = $2, PLAZO = $3, AMORTIZACION = $4, I = $5, Per_I = $6, PER_GR_K = $7, "
        "Cuota = $8 WHERE KEY_A = $9 AND KEY_B = $10",
        Params()
            .add(format_date(after.date))
            .add(after.amount)
            .add(after.term)
            .add(after.period)
            .add(after.rate)
            .add(after.interest_period)
            .add(after.grace)
            .add(after.installment)
            .add(version.key_a)
            .add(version.key_b),
        "cannot change the loan's terms");
    for (const MarkChange& mark : version.marks) {
        db.query("UPDATE LIB SET MARK = $1 WHERE SEQ = $2",
                 Params().add(mark.after).add(payments[mark.place].rowid), "cannot change the loan's terms");
    }
    const Result newest = db.query("SELECT coalesce(max(VERSION), 0) FROM KUVRA_TERMS WHERE KEY_A = $1 AND KEY_B = $2",
                                   Params().add(version.key_a).add(version.key_b));
    version.version = whole(newest, 0, 0) + 1;
    version.at = at;
    insert_terms_version(db, version);
}

}  // namespace

bool has_terms_table(Connection& db) {
    return is_true(db.query("SELECT to_regclass('kuvra_terms') IS NOT NULL"), 0, 0);
}

std::vector<TermsVersion> terms_versions(Connection& db, std::string_view key_a, std::string_view key_b) {
    std::vector<TermsVersion> versions;
    if (!has_terms_table(db)) return versions;
    const std::string sql = std::string("SELECT ") + version_columns +
                            " FROM KUVRA_TERMS WHERE KEY_A = $1 AND KEY_B = $2 ORDER BY VERSION DESC";
    const Result rows = db.query(sql.c_str(), Params().add(key_a).add(key_b), "cannot read the versions of the loans' terms");
    for (int row = 0; row < rows.rows(); ++row) versions.push_back(read_version(db, rows, row));
    return versions;
}

void each_terms_version(Connection& db, const std::function<void(const TermsVersion&)>& visit) {
    if (!has_terms_table(db)) return;
    const std::string sql = std::string("SELECT ") + version_columns +
                            " FROM KUVRA_TERMS ORDER BY KEY_A COLLATE \"C\", KEY_B COLLATE \"C\", VERSION";
    const Result rows = db.query(sql.c_str(), {}, "cannot read the versions of the loans' terms");
    for (int row = 0; row < rows.rows(); ++row) visit(read_version(db, rows, row));
}

void insert_terms_version(Connection& db, const TermsVersion& version) {
    Params params;
    params.add(version.key_a)
        .add(version.key_b)
        .add(version.version)
        .add(version.at)
        .add(version.kind)
        .add(version.on)
        .add(version.value)
        .add(version.keep);
    if (version.undoes) {
        params.add(*version.undoes);
    } else {
        params.add_null();
    }
    params.add(terms_line(version.before)).add(terms_line(version.after)).add(marks_text(version.marks));
    const std::string sql = std::string("INSERT INTO KUVRA_TERMS (") + version_columns +
                            ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
    db.query(sql.c_str(), params, "cannot record the change of the loan's terms");
}

void save_terms_versions(Connection& db, std::vector<TermsVersion>& versions) {
    if (versions.empty()) return;
    // One time for the whole transaction: the in-doubt check finds the
    // first version by it.
    const std::string at = utc_now();
    const std::vector<TermsVersion> given = versions;
    db.transaction(
        [&](Connection& link) {
            upgrade(link, loan_terms);
            versions = given;
            for (TermsVersion& version : versions) save_one(link, version, at);
            return true;
        },
        [&](Connection& link) -> std::optional<bool> {
            const TermsVersion& first = versions.front();
            if (first.version == 0 || !has_terms_table(link)) return std::nullopt;
            const Result found = link.query(
                "SELECT count(*) FROM KUVRA_TERMS WHERE KEY_A = $1 AND KEY_B = $2 AND VERSION = $3 AND AT = $4",
                Params().add(first.key_a).add(first.key_b).add(first.version).add(at));
            if (whole(found, 0, 0) == 0) return std::nullopt;
            return true;
        });
}

}  // namespace kuvra::host::pg
