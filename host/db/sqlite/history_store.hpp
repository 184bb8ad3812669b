// The history of changes (db/change_history.hpp) in an SQLite file: the
// table KUVRA_HISTORY (made by the steps of db/sqlite/schema_steps.hpp),
// and the reading and writing of its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "db/change_history.hpp"
#include "db/sqlite/sqlite.hpp"

namespace kuvra::host::store {

bool has_history_table(Connection& db);

// The number the next run of this file takes: past every run recorded
// (KUVRA_RUNS) and every run whose changes the history holds, also one
// that was stopped before it could record itself.
std::int64_t next_run_number(Connection& db);

// Adds parts, inside the caller's transaction; the table must be there.
class HistoryWriter {
public:
    explicit HistoryWriter(Connection& db);
    void add(const HistoryPart& part);

private:
    Statement insert_;
};

// The parts whose keys span the loan (none when the file has no history).
// DataError naming the row when one cannot be read.
std::vector<HistoryPart> history_parts_spanning(Connection& db, std::string_view key_a, std::string_view key_b);

// Every part, by run and part.
void each_history_part(Connection& db, const std::function<void(const HistoryPart&)>& visit);

}  // namespace kuvra::host::store
