// The pay runs' tables on a PostgreSQL server (db/pay_ledger.hpp): made by
// the schema step that adds them (schema_steps.hpp), read and written here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pay_ledger.hpp"
#include "db/pg/pg_connection.hpp"

namespace kuvra::host::pg {

bool has_pay_ledger(Connection& db);
std::optional<PayRunRecord> latest_pay_run(Connection& db);
std::vector<PayRunRecord> pay_runs(Connection& db);
void each_pay_line(Connection& db, std::chrono::year_month_day pay_date,
                   const std::function<void(const PayLine&)>& visit);
std::vector<DatedPayLine> pay_lines_of(Connection& db, std::string_view key_a, std::string_view key_b);
void each_settlement(Connection& db, const std::function<void(const Settlement&)>& visit);
std::vector<Settlement> settlements_of(Connection& db, std::string_view key_a);

// Rows added inside the caller's transaction, the tables there; a line as
// COPY's text takes it, with its line end.
void add_pay_run_row(Connection& db, const PayRunRecord& run);
std::string pay_line_copy_row(std::chrono::year_month_day pay_date, const PayLine& line);
inline constexpr const char* pay_lines_copy =
    "COPY KUVRA_PAYLINES (PAY_DATE, KEY_A, KEY_B, ARREARS, FALLING_DUE, DUE, TAKEN, SHORTFALL, REASON) FROM STDIN";
void add_settlement_row(Connection& db, const Settlement& settlement);

// The advisory lock a pay run holds for its whole session, and which the
// start of a shared run must be able to share.
inline constexpr std::int64_t pay_run_turn_lock = 1263883860;

// Takes the pay run's turn (Database::take_pay_run_turn).
void take_pay_run_turn(Connection& db, std::chrono::milliseconds wait);

// Inside the caller's transaction, as a shared run starts: DataError when
// a pay run holds its turn.
void refuse_during_pay_run(Connection& db);

// Each in one transaction (Connection::transaction): a commit whose answer
// was lost asks whether the pay run's row, by its token, or the
// settlements are there.
void record_pay_run(Connection& db, const PayRunRecord& run, const PayLineSource& lines,
                    std::optional<std::chrono::year_month_day> latest, bool replace);
void record_settlements(Connection& db, const std::vector<Settlement>& settlements);

}  // namespace kuvra::host::pg
