#include "db/sqlite/history_store.hpp"

#include <algorithm>

#include "base/errors.hpp"

namespace kuvra::host::store {

namespace {

constexpr const char* part_columns = "rowid, RUN, PART, AT, FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST";

// A row of part_columns, each column of the type it must have.
HistoryPart read_part(const Connection& db, Statement& row) {
    const std::int64_t rowid = row.whole(0);
    const auto wrong = [&](const char* column, const char* what) {
        throw DataError(db.label() + ": table KUVRA_HISTORY, row " + std::to_string(rowid) + ": " + column + " " + what);
    };
    const auto whole = [&](int column, const char* name) {
        if (row.column_type(column) != SQLITE_INTEGER) wrong(name, "is not a whole number");
        return row.whole(column);
    };
    const auto text = [&](int column, const char* name) {
        if (row.column_type(column) != SQLITE_TEXT) wrong(name, "is not a text");
        return std::string(row.text(column));
    };
    HistoryPart part;
    part.run = whole(1, "RUN");
    part.part = whole(2, "PART");
    part.at = text(3, "AT");
    part.first_a = text(4, "FIRST_A");
    part.first_b = text(5, "FIRST_B");
    part.last_a = text(6, "LAST_A");
    part.last_b = text(7, "LAST_B");
    part.changes = whole(8, "CHANGES");
    if (row.column_type(9) != SQLITE_BLOB) wrong("LIST", "is not a list of changes");
    part.list = std::string(row.text(9));
    return part;
}

}  // namespace

bool has_history_table(Connection& db) {
    auto found = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'KUVRA_HISTORY'");
    return found.step();
}

std::int64_t next_run_number(Connection& db) {
    std::int64_t last = 0;
    auto runs = db.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'KUVRA_RUNS'");
    if (runs.step()) {
        auto highest = db.prepare("SELECT coalesce(max(ID), 0) FROM KUVRA_RUNS");
        if (highest.step()) last = highest.whole(0);
    }
    if (has_history_table(db)) {
        auto highest = db.prepare("SELECT coalesce(max(RUN), 0) FROM KUVRA_HISTORY");
        if (highest.step()) last = std::max(last, highest.whole(0));
    }
    return last + 1;
}

HistoryWriter::HistoryWriter(Connection& db)
    : insert_(db.prepare(
          "INSERT INTO KUVRA_HISTORY (RUN, PART, AT, FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CAST(?9 AS BLOB))")) {}

void HistoryWriter::add(const HistoryPart& part) {
    insert_.bind(1, part.run)
        .bind(2, part.part)
        .bind(3, part.at)
        .bind(4, part.first_a)
        .bind(5, part.first_b)
        .bind(6, part.last_a)
        .bind(7, part.last_b)
        .bind(8, part.changes)
        .bind(9, std::string_view(part.list))
        .run();
}

std::vector<HistoryPart> history_parts_spanning(Connection& db, std::string_view key_a, std::string_view key_b) {
    std::vector<HistoryPart> parts;
    if (!has_history_table(db)) return parts;
    auto rows = db.prepare(std::string("SELECT ") + part_columns +
                           " FROM KUVRA_HISTORY WHERE (FIRST_A, FIRST_B) <= (?1, ?2) AND (LAST_A, LAST_B) >= (?1, ?2)");
    rows.bind(1, key_a).bind(2, key_b);
    while (rows.step()) parts.push_back(read_part(db, rows));
    return parts;
}

void each_history_part(Connection& db, const std::function<void(const HistoryPart&)>& visit) {
    if (!has_history_table(db)) return;
    auto rows = db.prepare(std::string("SELECT ") + part_columns + " FROM KUVRA_HISTORY ORDER BY RUN, PART");
    while (rows.step()) visit(read_part(db, rows));
}

}  // namespace kuvra::host::store
