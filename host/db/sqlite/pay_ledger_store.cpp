#include "db/sqlite/pay_ledger_store.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "db/sqlite/schema_steps.hpp"

namespace kuvra::host::store {

namespace {

bool has_ledger(Connection& db) {
    auto found = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'KUVRA_PAYRUNS'");
    return found.step();
}

// A row's column as what it must be, else DataError naming the table.
class LedgerRow {
public:
    LedgerRow(const Connection& db, Statement& row, const char* table) : db_(db), row_(row), table_(table) {}
    std::string text(int column, const char* name) const {
        if (row_.column_type(column) != SQLITE_TEXT) wrong(name, "is not a text");
        return std::string(row_.text(column));
    }
    double real(int column, const char* name) const {
        const int type = row_.column_type(column);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) wrong(name, "is not a number");
        return row_.real(column);
    }
    std::int64_t whole(int column, const char* name) const {
        if (row_.column_type(column) != SQLITE_INTEGER) wrong(name, "is not a whole number");
        return row_.whole(column);
    }
    std::chrono::year_month_day date(int column, const char* name) const {
        const auto date = parse_date(text(column, name));
        if (!date) wrong(name, "is not a date as YYYY-MM-DD");
        return *date;
    }

private:
    [[noreturn]] void wrong(const char* name, const char* what) const {
        throw DataError(db_.label() + ": table " + table_ + ": " + name + " " + what);
    }
    const Connection& db_;
    Statement& row_;
    const char* table_;
};

constexpr const char* run_columns = "PAY_DATE, SINCE, INPUTS, TOKEN, EMPLOYEES, LOANS, DUE, TAKEN, SHORTFALL";
constexpr const char* line_columns = "KEY_A, KEY_B, ARREARS, FALLING_DUE, DUE, TAKEN, SHORTFALL, REASON, PAY_DATE";
constexpr const char* settlement_columns = "KEY_A, KEY_B, SETTLED, FINAL_PAY, PAYOFF, TAKEN, RESIDUAL";

PayLine read_line(const Connection& db, Statement& row) {
    const LedgerRow r(db, row, "KUVRA_PAYLINES");
    return {r.text(0, "KEY_A"),       r.text(1, "KEY_B"), r.real(2, "ARREARS"),   r.real(3, "FALLING_DUE"),
            r.real(4, "DUE"),         r.real(5, "TAKEN"), r.real(6, "SHORTFALL"), r.text(7, "REASON")};
}

Settlement read_settlement(const Connection& db, Statement& row) {
    const LedgerRow r(db, row, "KUVRA_SETTLEMENTS");
    return {r.text(0, "KEY_A"),     r.text(1, "KEY_B"),  r.date(2, "SETTLED"),  r.real(3, "FINAL_PAY"),
            r.real(4, "PAYOFF"),    r.real(5, "TAKEN"),  r.real(6, "RESIDUAL")};
}

}  // namespace

namespace {

PayRunRecord read_run(const Connection& db, Statement& row) {
    const LedgerRow r(db, row, "KUVRA_PAYRUNS");
    return PayRunRecord{r.date(0, "PAY_DATE"), r.date(1, "SINCE"),      r.text(2, "INPUTS"),
                        r.text(3, "TOKEN"),    r.whole(4, "EMPLOYEES"), r.whole(5, "LOANS"),
                        r.real(6, "DUE"),      r.real(7, "TAKEN"),      r.real(8, "SHORTFALL")};
}

}  // namespace

std::optional<PayRunRecord> latest_pay_run(Connection& db) {
    if (!has_ledger(db)) return std::nullopt;
    auto row = db.prepare(std::string("SELECT ") + run_columns + " FROM KUVRA_PAYRUNS ORDER BY PAY_DATE DESC LIMIT 1");
    if (!row.step()) return std::nullopt;
    return read_run(db, row);
}

std::vector<PayRunRecord> pay_runs(Connection& db) {
    std::vector<PayRunRecord> runs;
    if (!has_ledger(db)) return runs;
    auto row = db.prepare(std::string("SELECT ") + run_columns + " FROM KUVRA_PAYRUNS ORDER BY PAY_DATE");
    while (row.step()) runs.push_back(read_run(db, row));
    return runs;
}

void add_pay_run_row(Connection& db, const PayRunRecord& run) {
    auto add = db.prepare(std::string("INSERT INTO KUVRA_PAYRUNS (") + run_columns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    add.bind(1, std::string_view(format_date(run.pay_date)))
        .bind(2, std::string_view(format_date(run.since)))
        .bind(3, std::string_view(run.inputs))
        .bind(4, std::string_view(run.token))
        .bind(5, run.employees)
        .bind(6, run.loans)
        .bind(7, run.due)
        .bind(8, run.taken)
        .bind(9, run.shortfall)
        .run();
}

PayLineInserter::PayLineInserter(Connection& db)
    : insert_(db.prepare(std::string("INSERT INTO KUVRA_PAYLINES (") + line_columns +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")) {}

void PayLineInserter::add(std::chrono::year_month_day pay_date, const PayLine& line) {
    insert_.bind(1, std::string_view(line.key_a))
        .bind(2, std::string_view(line.key_b))
        .bind(3, line.arrears)
        .bind(4, line.falling_due)
        .bind(5, line.due)
        .bind(6, line.taken)
        .bind(7, line.shortfall)
        .bind(8, std::string_view(line.reason))
        .bind(9, std::string_view(format_date(pay_date)))
        .run();
}

void add_settlement_row(Connection& db, const Settlement& s) {
    auto add = db.prepare(std::string("INSERT INTO KUVRA_SETTLEMENTS (") + settlement_columns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    add.bind(1, std::string_view(s.key_a))
        .bind(2, std::string_view(s.key_b))
        .bind(3, std::string_view(format_date(s.date)))
        .bind(4, s.final_pay)
        .bind(5, s.payoff)
        .bind(6, s.taken)
        .bind(7, s.residual)
        .run();
}

void each_pay_line(Connection& db, std::chrono::year_month_day pay_date,
                   const std::function<void(const PayLine&)>& visit) {
    if (!has_ledger(db)) return;
    auto row = db.prepare(std::string("SELECT ") + line_columns +
                          " FROM KUVRA_PAYLINES WHERE PAY_DATE = ?1 ORDER BY KEY_A, KEY_B");
    row.bind(1, std::string_view(format_date(pay_date)));
    while (row.step()) visit(read_line(db, row));
}

std::vector<DatedPayLine> pay_lines_of(Connection& db, std::string_view key_a, std::string_view key_b) {
    std::vector<DatedPayLine> lines;
    if (!has_ledger(db)) return lines;
    auto row = db.prepare(std::string("SELECT ") + line_columns +
                          " FROM KUVRA_PAYLINES WHERE PAY_DATE IN (SELECT PAY_DATE FROM KUVRA_PAYRUNS) AND KEY_A = ?1 "
                          "AND KEY_B = ?2 ORDER BY PAY_DATE");
    row.bind(1, key_a).bind(2, key_b);
    while (row.step()) {
        PayLine line = read_line(db, row);
        lines.push_back({LedgerRow(db, row, "KUVRA_PAYLINES").date(8, "PAY_DATE"), std::move(line)});
    }
    return lines;
}

void each_settlement(Connection& db, const std::function<void(const Settlement&)>& visit) {
    if (!has_ledger(db)) return;
    auto row = db.prepare(std::string("SELECT ") + settlement_columns + " FROM KUVRA_SETTLEMENTS ORDER BY KEY_A, KEY_B");
    while (row.step()) visit(read_settlement(db, row));
}

std::vector<Settlement> settlements_of(Connection& db, std::string_view key_a) {
    std::vector<Settlement> settlements;
    if (!has_ledger(db)) return settlements;
    auto row = db.prepare(std::string("SELECT ") + settlement_columns +
                          " FROM KUVRA_SETTLEMENTS WHERE KEY_A = ?1 ORDER BY KEY_B");
    row.bind(1, key_a);
    while (row.step()) settlements.push_back(read_settlement(db, row));
    return settlements;
}

void record_pay_run(Connection& db, const PayRunRecord& run, const PayLineSource& lines,
                    std::optional<std::chrono::year_month_day> latest, bool replace) {
    Transaction transaction(db);
    upgrade(db);
    const auto now = latest_pay_run(db);
    if ((now ? std::optional(now->pay_date) : std::nullopt) != latest) {
        throw DataError(db.label() + ": another pay run was recorded meanwhile (" +
                        (now ? format_date(now->pay_date) : std::string("none")) + "); nothing recorded");
    }
    const std::string date = format_date(run.pay_date);
    if (replace) {
        auto drop_lines = db.prepare("DELETE FROM KUVRA_PAYLINES WHERE PAY_DATE = ?1");
        drop_lines.bind(1, std::string_view(date)).run();
        auto drop_run = db.prepare("DELETE FROM KUVRA_PAYRUNS WHERE PAY_DATE = ?1");
        drop_run.bind(1, std::string_view(date)).run();
    }
    add_pay_run_row(db, run);
    PayLineInserter inserter(db);
    lines([&](const PayLine& line) { inserter.add(run.pay_date, line); });
    transaction.commit();
}

void record_settlements(Connection& db, const std::vector<Settlement>& settlements) {
    Transaction transaction(db);
    upgrade(db);
    if (!settlements.empty() && !settlements_of(db, settlements.front().key_a).empty()) {
        throw DataError(db.label() + ": KEY_A " + in_quotes(settlements.front().key_a) +
                        " is settled already; nothing recorded");
    }
    for (const Settlement& s : settlements) add_settlement_row(db, s);
    transaction.commit();
}

}  // namespace kuvra::host::store
