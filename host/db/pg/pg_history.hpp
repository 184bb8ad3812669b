// The history of changes (db/change_history.hpp) on a PostgreSQL server:
// the table KUVRA_HISTORY beside the kuvra tables (made by the steps of
// db/pg/schema_steps.hpp), and the reading and writing of its rows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/change_history.hpp"
#include "db/pg/pg_connection.hpp"

namespace kuvra::host::pg {

bool has_history_table(Connection& db);

// Adds a part, inside the caller's transaction; `at` is left to the
// server's clock (the transaction's start).
void add_history_part(Connection& db, const HistoryPart& part);
// The same with the part's own time, as a copy carries it.
void copy_history_part(Connection& db, const HistoryPart& part);

// The part that row `row` of `rows` holds, an answer to the program's own
// query of the table's columns in text form (RUN, PART, AT as UTC text,
// FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST); DataError naming
// `label` and the part when a column does not read as its type. Whatever a
// server sends reads as the part its row holds or not at all.
HistoryPart history_part_of_row(const Result& rows, int row, const std::string& label);

// The part `part` of run `run`; DataError when it is not there.
HistoryPart history_part(Connection& db, std::int64_t run, std::int64_t part);

// The parts whose keys span the loan (none when there is no history).
std::vector<HistoryPart> history_parts_spanning(Connection& db, std::string_view key_a, std::string_view key_b);

// Every part, by run and part, fetched a few at a time.
void each_history_part(Connection& db, const std::function<void(const HistoryPart&)>& visit);

}  // namespace kuvra::host::pg
