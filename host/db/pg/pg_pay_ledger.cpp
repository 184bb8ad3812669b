#include "db/pg/pg_pay_ledger.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "db/field_line.hpp"
#include "db/pg/schema_steps.hpp"

namespace kuvra::host::pg {

namespace {

// Two pay runs (or settlements) recorded at once take turns here, so that
// the later sees what the first recorded.
constexpr const char* ledger_turn = "SELECT pg_advisory_xact_lock(1263883859)";

bool has_ledger(Connection& db) {
    return is_true(db.query("SELECT to_regclass('kuvra_payruns') IS NOT NULL"), 0, 0);
}

std::chrono::year_month_day date_of(const std::string& label, const Result& rows, int row, int column,
                                    const char* table) {
    const auto date = parse_date(rows.text(row, column));
    if (!date) throw DataError(label + ": table " + table + ": a date does not read as YYYY-MM-DD");
    return *date;
}

constexpr const char* line_select =
    "SELECT KEY_A, KEY_B, ARREARS, FALLING_DUE, DUE, TAKEN, SHORTFALL, REASON, PAY_DATE FROM KUVRA_PAYLINES ";
constexpr const char* settlement_select =
    "SELECT KEY_A, KEY_B, SETTLED, FINAL_PAY, PAYOFF, TAKEN, RESIDUAL FROM KUVRA_SETTLEMENTS ";

PayLine line_of(const Result& rows, int row) {
    return {std::string(rows.text(row, 0)), std::string(rows.text(row, 1)), real(rows, row, 2), real(rows, row, 3),
            real(rows, row, 4),             real(rows, row, 5),             real(rows, row, 6),
            std::string(rows.text(row, 7))};
}

Settlement settlement_of(const std::string& label, const Result& rows, int row) {
    return {std::string(rows.text(row, 0)), std::string(rows.text(row, 1)),
            date_of(label, rows, row, 2, "KUVRA_SETTLEMENTS"), real(rows, row, 3), real(rows, row, 4),
            real(rows, row, 5), real(rows, row, 6)};
}

// The rows of `select` (the program's own, with `params`), a few thousand
// at a time through a cursor, inside the caller's view or one of its own.
void each_row(Connection& db, const std::string& select, const Params& params,
              const std::function<void(const Result&, int)>& visit) {
    const auto fetch_all = [&](Connection& link) {
        link.query(("DECLARE kuvra_ledger_scan NO SCROLL CURSOR FOR " + select).c_str(), params,
                   "cannot read the pay runs");
        for (;;) {
            const Result rows = link.query("FETCH 10000 FROM kuvra_ledger_scan");
            for (int row = 0; row < rows.rows(); ++row) visit(rows, row);
            if (rows.rows() < 10000) break;
        }
        link.exec("CLOSE kuvra_ledger_scan", "cannot read the database");
        return 0;
    };
    if (db.idle()) {
        db.reading(fetch_all);
    } else {
        fetch_all(db);
    }
}

// DataError when a run is under way: it changes what is due.
void refuse_during_run(Connection& db) {
    if (!is_true(db.query("SELECT to_regclass('kuvra_run') IS NOT NULL"), 0, 0)) return;
    const Result running = db.query("SELECT ID FROM KUVRA_RUN WHERE STATE = 'running'", {}, "cannot read the runs");
    if (running.rows() == 0) return;
    throw DataError(db.label() + ": run " + std::string(running.text(0, 0)) +
                    " is under way (a recalculation changes what is due): no pay run until it ends");
}

}  // namespace

void take_pay_run_turn(Connection& db, std::chrono::milliseconds wait) {
    const auto give_up_at = std::chrono::steady_clock::now() + wait;
    const std::string lock = "SELECT pg_try_advisory_lock(" + std::to_string(pay_run_turn_lock) + ")";
    for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
        if (is_true(db.query(lock.c_str(), {}, "cannot take the pay run's turn"), 0, 0)) break;
        if (std::chrono::steady_clock::now() >= give_up_at) {
            throw DataError(db.label() + ": another pay run is under way (waited " +
                            std::to_string(wait.count() / 1000) + " s; --wait waits longer)");
        }
        std::this_thread::sleep_for(pause);
    }
    refuse_during_run(db);
}

void refuse_during_pay_run(Connection& db) {
    const std::string share = "SELECT pg_try_advisory_xact_lock_shared(" + std::to_string(pay_run_turn_lock) + ")";
    if (is_true(db.query(share.c_str(), {}, "cannot start a run"), 0, 0)) return;
    throw DataError(db.label() + ": a pay run is under way (it deducts what the installments make due): no run "
                                 "until it ends");
}

namespace {

constexpr const char* run_select =
    "SELECT PAY_DATE, SINCE, INPUTS, TOKEN, EMPLOYEES, LOANS, DUE, TAKEN, SHORTFALL FROM KUVRA_PAYRUNS ";

PayRunRecord run_of(const std::string& label, const Result& rows, int row) {
    return PayRunRecord{date_of(label, rows, row, 0, "KUVRA_PAYRUNS"),
                        date_of(label, rows, row, 1, "KUVRA_PAYRUNS"),
                        std::string(rows.text(row, 2)),
                        std::string(rows.text(row, 3)),
                        whole(rows, row, 4),
                        whole(rows, row, 5),
                        real(rows, row, 6),
                        real(rows, row, 7),
                        real(rows, row, 8)};
}

}  // namespace

bool has_pay_ledger(Connection& db) { return has_ledger(db); }

std::optional<PayRunRecord> latest_pay_run(Connection& db) {
    if (!has_ledger(db)) return std::nullopt;
    const Result rows =
        db.query((std::string(run_select) + "ORDER BY PAY_DATE DESC LIMIT 1").c_str(), {}, "cannot read the pay runs");
    if (rows.rows() == 0) return std::nullopt;
    return run_of(db.label(), rows, 0);
}

std::vector<PayRunRecord> pay_runs(Connection& db) {
    std::vector<PayRunRecord> runs;
    if (!has_ledger(db)) return runs;
    const Result rows = db.query((std::string(run_select) + "ORDER BY PAY_DATE").c_str(), {}, "cannot read the pay runs");
    for (int row = 0; row < rows.rows(); ++row) runs.push_back(run_of(db.label(), rows, row));
    return runs;
}

void add_pay_run_row(Connection& db, const PayRunRecord& run) {
    db.query(
        "INSERT INTO KUVRA_PAYRUNS (PAY_DATE, SINCE, INPUTS, TOKEN, EMPLOYEES, LOANS, DUE, TAKEN, SHORTFALL) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        Params()
            .add(std::string_view(format_date(run.pay_date)))
            .add(std::string_view(format_date(run.since)))
            .add(std::string_view(run.inputs))
            .add(std::string_view(run.token))
            .add(run.employees)
            .add(run.loans)
            .add(run.due)
            .add(run.taken)
            .add(run.shortfall),
        "cannot record the pay run");
}

std::string pay_line_copy_row(std::chrono::year_month_day pay_date, const PayLine& line) {
    FieldLine row('\t', append_copy_text, "\\N");
    row.date(pay_date).text(line.key_a).text(line.key_b).real(line.arrears).real(line.falling_due);
    row.real(line.due).real(line.taken).real(line.shortfall).text(line.reason);
    return row.take() + '\n';
}

void add_settlement_row(Connection& db, const Settlement& s) {
    db.query(
        "INSERT INTO KUVRA_SETTLEMENTS (KEY_A, KEY_B, SETTLED, FINAL_PAY, PAYOFF, TAKEN, RESIDUAL) VALUES "
        "($1, $2, $3, $4, $5, $6, $7)",
        Params()
            .add(std::string_view(s.key_a))
            .add(std::string_view(s.key_b))
            .add(std::string_view(format_date(s.date)))
            .add(s.final_pay)
            .add(s.payoff)
            .add(s.taken)
            .add(s.residual),
        "cannot record the settlement");
}

void each_pay_line(Connection& db, std::chrono::year_month_day pay_date,
                   const std::function<void(const PayLine&)>& visit) {
    if (!has_ledger(db)) return;
    each_row(db, std::string(line_select) + "WHERE PAY_DATE = $1 ORDER BY KEY_A, KEY_B",
             Params().add(std::string_view(format_date(pay_date))),
             [&](const Result& rows, int row) { visit(line_of(rows, row)); });
}

std::vector<DatedPayLine> pay_lines_of(Connection& db, std::string_view key_a, std::string_view key_b) {
    std::vector<DatedPayLine> lines;
    if (!has_ledger(db)) return lines;
    // Each pay run's lines by the key they are kept under, the pay date
    // first.
    const std::string select = std::string(line_select) +
                               "WHERE PAY_DATE = ANY (ARRAY(SELECT PAY_DATE FROM KUVRA_PAYRUNS)) AND KEY_A = $1 AND "
                               "KEY_B = $2 ORDER BY PAY_DATE";
    const Result rows = db.query(select.c_str(), Params().add(key_a).add(key_b), "cannot read the pay runs");
    for (int row = 0; row < rows.rows(); ++row) {
        lines.push_back({date_of(db.label(), rows, row, 8, "KUVRA_PAYLINES"), line_of(rows, row)});
    }
    return lines;
}

void each_settlement(Connection& db, const std::function<void(const Settlement&)>& visit) {
    if (!has_ledger(db)) return;
    each_row(db, std::string(settlement_select) + "ORDER BY KEY_A, KEY_B", Params(),
             [&](const Result& rows, int row) { visit(settlement_of(db.label(), rows, row)); });
}

std::vector<Settlement> settlements_of(Connection& db, std::string_view key_a) {
    std::vector<Settlement> settlements;
    if (!has_ledger(db)) return settlements;
    const Result rows =
        db.query((std::string(settlement_select) + "WHERE KEY_A = $1 ORDER BY KEY_B").c_str(), Params().add(key_a),
                 "cannot read the settlements");
    for (int row = 0; row < rows.rows(); ++row) settlements.push_back(settlement_of(db.label(), rows, row));
    return settlements;
}

void record_pay_run(Connection& db, const PayRunRecord& run, const PayLineSource& lines,
                    std::optional<std::chrono::year_month_day> latest, bool replace) {
    const std::string date = format_date(run.pay_date);
    const auto work = [&](Connection& link) {
        upgrade(link);
        link.query(ledger_turn, {}, "cannot record the pay run");
        refuse_during_run(link);
        const auto now = latest_pay_run(link);
        if ((now ? std::optional(now->pay_date) : std::nullopt) != latest) {
            throw DataError(link.label() + ": another pay run was recorded meanwhile (" +
                            (now ? format_date(now->pay_date) : std::string("none")) + "); nothing recorded");
        }
        if (replace) {
            link.query("DELETE FROM KUVRA_PAYLINES WHERE PAY_DATE = $1", Params().add(std::string_view(date)));
            link.query("DELETE FROM KUVRA_PAYRUNS WHERE PAY_DATE = $1", Params().add(std::string_view(date)));
        }
        add_pay_run_row(link, run);
        link.copy_begin(pay_lines_copy);
        std::string buffer;
        try {
            lines([&](const PayLine& line) {
                buffer += pay_line_copy_row(run.pay_date, line);
                if (buffer.size() >= (1u << 18)) {
                    link.copy_send(buffer);
                    buffer.clear();
                }
            });
            link.copy_send(buffer);
        } catch (...) {
            link.copy_abandon();
            throw;
        }
        link.copy_end();
        return 0;
    };
    // A commit whose answer was lost took effect when the row of this
    // recording, by its token, is there.
    const auto committed = [&](Connection& link) -> std::optional<int> {
        if (!has_ledger(link)) return std::nullopt;
        const Result found = link.query("SELECT 1 FROM KUVRA_PAYRUNS WHERE PAY_DATE = $1 AND TOKEN = $2",
                                        Params().add(std::string_view(date)).add(std::string_view(run.token)));
        if (found.rows() == 0) return std::nullopt;
        return 0;
    };
    db.transaction(work, committed);
}

void record_settlements(Connection& db, const std::vector<Settlement>& settlements) {
    if (settlements.empty()) return;
    const std::string key_a = settlements.front().key_a;
    const auto work = [&](Connection& link) {
        upgrade(link);
        link.query(ledger_turn, {}, "cannot record the settlement");
        if (!settlements_of(link, key_a).empty()) {
            throw DataError(link.label() + ": KEY_A " + in_quotes(key_a) + " is settled already; nothing recorded");
        }
        for (const Settlement& s : settlements) add_settlement_row(link, s);
        return 0;
    };
    // A lost commit took effect when the employee's settlements are there:
    // nobody else records them (a second settle is refused).
    const auto committed = [&](Connection& link) -> std::optional<int> {
        if (settlements_of(link, key_a).size() == settlements.size()) return 0;
        return std::nullopt;
    };
    db.transaction(work, committed);
}

}  // namespace kuvra::host::pg
