#include "db/sqlite/terms_store.hpp"

#include <string>

#include "base/text.hpp"
#include "db/change_history.hpp"

namespace kuvra::host::store {

namespace {

constexpr const char* version_columns = terms_version_columns;

TermsVersion read_version(Connection& db, Statement& row) {
    std::vector<std::optional<std::string_view>> columns;
    for (int column = 0; column < 12; ++column) {
        columns.push_back(row.is_null(column) ? std::nullopt : std::optional<std::string_view>(row.text(column)));
    }
    return read_terms_version(columns, db.label());
}

}  // namespace

bool has_terms_table(Connection& db) {
    auto found = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'KUVRA_TERMS'");
    return found.step();
}

std::vector<TermsVersion> terms_versions(Connection& db, std::string_view key_a, std::string_view key_b) {
    std::vector<TermsVersion> versions;
    if (!has_terms_table(db)) return versions;
    auto rows = db.prepare(std::string("SELECT ") + version_columns +
                           " FROM KUVRA_TERMS WHERE KEY_A = ?1 AND KEY_B = ?2 ORDER BY VERSION DESC");
    rows.bind(1, key_a).bind(2, key_b);
    while (rows.step()) versions.push_back(read_version(db, rows));
    return versions;
}

void each_terms_version(Connection& db, const std::function<void(const TermsVersion&)>& visit) {
    if (!has_terms_table(db)) return;
    auto rows = db.prepare(std::string("SELECT ") + version_columns + " FROM KUVRA_TERMS ORDER BY KEY_A, KEY_B, VERSION");
    while (rows.step()) visit(read_version(db, rows));
}

void insert_terms_version(Connection& db, const TermsVersion& version) {
    auto insert = db.prepare(std::string("INSERT INTO KUVRA_TERMS (") + version_columns +
                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    insert.bind(1, version.key_a)
        .bind(2, version.key_b)
        .bind(3, version.version)
        .bind(4, version.at)
        .bind(5, version.kind)
        .bind(6, version.on)
        .bind(7, version.value)
        .bind(8, version.keep);
    if (version.undoes) {
        insert.bind(9, *version.undoes);
    } else {
        insert.bind_null(9);
    }
    insert.bind(10, terms_line(version.before)).bind(11, terms_line(version.after)).bind(12, marks_text(version.marks));
    insert.run();
}

void save_terms_version(Connection& db, Database& database, TermsVersion& version) {
    const auto loan = database.find_loan(version.key_a, version.key_b);
    const auto payments = loan ? database.payments_of(*loan) : std::vector<Payment>{};
    check_still_before(loan, payments, version, db.label());

    const LoanTerms& after = version.after;
    auto update = db.prepare(
        "UPDATE MSP SET DATE = ?1, Valor = ?2, PLAZO = ?3, AMORTIZACION = ?4, I = ?5, Per_I = ?6, PER_GR_K = ?7, "
        "Cuota = ?8 WHERE rowid = ?9");
    update.bind(1, format_date(after.date))
        .bind(2, after.amount)
        .bind(3, after.term)
        .bind(4, after.period)
        .bind(5, after.rate)
        .bind(6, after.interest_period)
        .bind(7, after.grace)
        .bind(8, after.installment)
        .bind(9, loan->rowid)
        .run();
    auto mark = db.prepare("UPDATE LIB SET MARK = ?1 WHERE rowid = ?2");
    for (const MarkChange& change : version.marks) {
        mark.bind(1, change.after).bind(2, payments[change.place].rowid).run();
    }
    auto newest = db.prepare("SELECT coalesce(max(VERSION), 0) FROM KUVRA_TERMS WHERE KEY_A = ?1 AND KEY_B = ?2");
    newest.bind(1, version.key_a).bind(2, version.key_b);
    newest.step();
    version.version = newest.whole(0) + 1;
    version.at = utc_now();
    insert_terms_version(db, version);
}

}  // namespace kuvra::host::store
