// The pay runs' tables in an SQLite file (db/pay_ledger.hpp): made by the
// schema step that adds them (schema_steps.hpp), read and written here.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "db/pay_ledger.hpp"
#include "db/sqlite/sqlite.hpp"

namespace kuvra::host::store {

std::optional<PayRunRecord> latest_pay_run(Connection& db);
std::vector<PayRunRecord> pay_runs(Connection& db);
void each_pay_line(Connection& db, std::chrono::year_month_day pay_date,
                   const std::function<void(const PayLine&)>& visit);
std::vector<DatedPayLine> pay_lines_of(Connection& db, std::string_view key_a, std::string_view key_b);
void each_settlement(Connection& db, const std::function<void(const Settlement&)>& visit);
std::vector<Settlement> settlements_of(Connection& db, std::string_view key_a);

// Rows added inside the caller's write transaction, the tables there.
void add_pay_run_row(Connection& db, const PayRunRecord& run);
class PayLineInserter {
public:
    explicit PayLineInserter(Connection& db);
    void add(std::chrono::year_month_day pay_date, const PayLine& line);

private:
    Statement insert_;
};
void add_settlement_row(Connection& db, const Settlement& settlement);

// Each in one write transaction of its own on `db`, opened to write.
void record_pay_run(Connection& db, const PayRunRecord& run, const PayLineSource& lines,
                    std::optional<std::chrono::year_month_day> latest, bool replace);
void record_settlements(Connection& db, const std::vector<Settlement>& settlements);

}  // namespace kuvra::host::store
