#include "db/pg/pg_history.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "base/errors.hpp"

namespace kuvra::host::pg {

namespace {

constexpr const char* utc_text = "to_char(AT AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

std::string part_columns() {
    return std::string("RUN, PART, ") + utc_text + ", FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST";
}
constexpr int part_column_count = 9;

// bytea in its hex form, as parameters and results carry it as text.
std::string bytea_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "\\x";
    text.reserve(2 + 2 * bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A column of the row as the whole number the server writes: every byte a
// digit, after an optional minus sign.
std::optional<std::int64_t> whole_at(const Result& rows, int row, int column) {
    if (rows.is_null(row, column)) return std::nullopt;
    const std::string_view text = rows.text(row, column);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

Params part_parameters(const HistoryPart& part) {
    Params parameters;
    parameters.add(part.run)
        .add(part.part)
        .add(std::string_view(part.first_a))
        .add(std::string_view(part.first_b))
        .add(std::string_view(part.last_a))
        .add(std::string_view(part.last_b))
        .add(part.changes)
        .add(std::string_view(bytea_text(part.list)));
    return parameters;
}

}  // namespace

HistoryPart history_part_of_row(const Result& rows, int row, const std::string& label) {
    std::string where = label + ": table KUVRA_HISTORY, row " + std::to_string(row + 1) + " of the answer";
    const auto wrong = [&](const char* what) { throw DataError(where + ": " + what); };
    if (PQnfields(rows.get()) != part_column_count) wrong("not the columns that were asked for");
    const auto whole = [&](int column, const char* what) {
        const auto number = whole_at(rows, row, column);
        if (!number) wrong(what);
        return *number;
    };
    const auto text = [&](int column, const char* what) {
        if (rows.is_null(row, column)) wrong(what);
        return std::string(rows.text(row, column));
    };
    HistoryPart part;
    part.run = whole(0, "RUN is not a whole number");
    part.part = whole(1, "PART is not a whole number");
    where = label + ": table KUVRA_HISTORY, run " + std::to_string(part.run) + ", part " + std::to_string(part.part);
    part.at = text(2, "AT is NULL");
    part.first_a = text(3, "FIRST_A is NULL");
    part.first_b = text(4, "FIRST_B is NULL");
    part.last_a = text(5, "LAST_A is NULL");
    part.last_b = text(6, "LAST_B is NULL");
    part.changes = whole(7, "CHANGES is not a whole number");
    const std::string_view hex = rows.text(row, 8);
    const bool even = hex.size() % 2 == 0;
    if (rows.is_null(row, 8) || hex.size() < 2 || hex.substr(0, 2) != "\\x" || !even) {
        wrong("LIST is not in the hex form of bytea");
    }
    part.list.reserve(hex.size() / 2 - 1);
    for (std::size_t at = 2; at < hex.size(); at += 2) {
        const int high = hex_digit(hex[at]), low = hex_digit(hex[at + 1]);
        if (high < 0 || low < 0) wrong("LIST is not in the hex form of bytea");
        part.list += static_cast<char>(high * 16 + low);
    }
    return part;
}

bool has_history_table(Connection& db) {
    return is_true(db.query("SELECT to_regclass('kuvra_history') IS NOT NULL"), 0, 0);
}

void add_history_part(Connection& db, const HistoryPart& part) {
    // The list may be large: sent so that a process stopped while it sends
    // it has its transaction ended by the server, as between statements.
    db.query_with_large_parameters(
        "INSERT INTO KUVRA_HISTORY (RUN, PART, FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8::bytea)",
        part_parameters(part), "cannot record the changes");
}

void copy_history_part(Connection& db, const HistoryPart& part) {
    db.query(
        "INSERT INTO KUVRA_HISTORY (RUN, PART, FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST, AT) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8::bytea, $9::timestamptz)",
        part_parameters(part).add(std::string_view(part.at)), "cannot copy the history of changes");
}

HistoryPart history_part(Connection& db, std::int64_t run, std::int64_t part) {
    const std::string sql = "SELECT " + part_columns() + " FROM KUVRA_HISTORY WHERE RUN = $1 AND PART = $2";
    const Result rows = db.query(sql.c_str(), Params().add(run).add(part), "cannot read the history of changes");
    if (rows.rows() != 1) {
        throw DataError(db.label() + ": the history holds no part " + std::to_string(part) + " of run " +
                        std::to_string(run));
    }
    return history_part_of_row(rows, 0, db.label());
}

std::vector<HistoryPart> history_parts_spanning(Connection& db, std::string_view key_a, std::string_view key_b) {
    std::vector<HistoryPart> parts;
    if (!has_history_table(db)) return parts;
    const std::string sql = "SELECT " + part_columns() +
                            " FROM KUVRA_HISTORY WHERE (FIRST_A, FIRST_B) <= ($1::text COLLATE \"C\", $2::text "
                            "COLLATE \"C\") AND (LAST_A, LAST_B) >= ($1::text COLLATE \"C\", $2::text COLLATE \"C\")";
    const Result rows = db.query(sql.c_str(), Params().add(key_a).add(key_b), "cannot read the history of changes");
    for (int row = 0; row < rows.rows(); ++row) parts.push_back(history_part_of_row(rows, row, db.label()));
    return parts;
}

void each_history_part(Connection& db, const std::function<void(const HistoryPart&)>& visit) {
    if (!has_history_table(db)) return;
    // Keyset pages: a part's list may be large, and few are held at once.
    std::int64_t run = 0, part = -1;
    const std::string sql = "SELECT " + part_columns() +
                            " FROM KUVRA_HISTORY WHERE (RUN, PART) > ($1, $2) ORDER BY RUN, PART LIMIT 64";
    for (;;) {
        const Result rows = db.query(sql.c_str(), Params().add(run).add(part), "cannot read the history of changes");
        for (int row = 0; row < rows.rows(); ++row) {
            const HistoryPart read = history_part_of_row(rows, row, db.label());
            run = read.run;
            part = read.part;
            visit(read);
        }
        if (rows.rows() < 64) return;
    }
}

}  // namespace kuvra::host::pg
