// Fuzz target of the history's lists of changes (db/loan_changes.hpp) and of
// its rows as they are stored (db/change_history.hpp, the SQLite store and
// the server's rows). The low two bits of the input's first byte choose
// what the rest becomes:
//   - 0: the rest as a stored list, as it is: read whole and in pieces of
//     1 + (first byte >> 2) bytes, both must give the same changes or the
//     same DataError; a list that reads must be the very bytes its writer
//     writes for those changes, and every loan's history in a row that
//     describes it must be that loan's change;
//   - 1: changes in key order, written (handed over in pieces as a run writes
//     them) and read back: the same changes, bit for bit; the list cut
//     short, or its row's first loan, last loan or count changed, must give
//     a DataError or the loan's own change, never another history;
//   - 2: a row of the server's answer (text form, any texts or NULLs) read as
//     a part: a DataError, or the part its texts say, every number read
//     whole and the list decoded from its hex;
//   - 3: a row of an SQLite file's table (any types), read through the store:
//     a DataError, or the part it holds, each column as it was stored.
// Every outcome is a DataError with a message of one line, or a result; no
// crash and no sanitizer report.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "db/change_history.hpp"
#include "db/loan_changes.hpp"
#include "db/pg/pg_history.hpp"
#include "db/sqlite/history_store.hpp"
#include "db/sqlite/sqlite.hpp"

namespace {

using namespace kuvra::host;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_change_lists: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

void check_message(const DataError& error) {
    const std::string message = error.what();
    if (message.empty() || message.find('\n') != std::string::npos) fail("a message not of one line", message);
}

bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b));
}

bool same_change(const InstallmentChange& a, const InstallmentChange& b) {
    return a.key_a == b.key_a && a.key_b == b.key_b && same_value(a.before, b.before) && same_value(a.after, b.after);
}

// What reading a list gives: its changes, or the DataError's message.
struct Read {
    std::vector<InstallmentChange> changes;
    std::optional<std::string> error;
};

Read read_whole(const std::string& list) {
    Read read;
    try {
        ChangeListReader reader(list, "list");
        for (InstallmentChange change; reader.next(change);) read.changes.push_back(change);
    } catch (const DataError& error) {
        check_message(error);
        read.error = error.what();
    }
    return read;
}

// The list in pieces of the lengths given, in turn (each at least 1).
Read read_in_pieces(const std::string& list, const std::vector<std::size_t>& lengths) {
    Read read;
    std::size_t at = 0, turn = 0;
    std::string piece;  // stays until the next call, as the reader asks
    try {
        ChangeListReader reader(
            [&]() -> std::string_view {
                const std::size_t length = std::min(lengths[turn++ % lengths.size()], list.size() - at);
                piece = list.substr(at, length);
                at += length;
                return piece;
            },
            "list");
        for (InstallmentChange change; reader.next(change);) read.changes.push_back(change);
    } catch (const DataError& error) {
        check_message(error);
        read.error = error.what();
    }
    return read;
}

bool same_read(const Read& a, const Read& b) {
    if (a.error != b.error || a.changes.size() != b.changes.size()) return false;
    for (std::size_t i = 0; i < a.changes.size(); ++i) {
        if (!same_change(a.changes[i], b.changes[i])) return false;
    }
    return true;
}

// The row a list's writer makes for it.
HistoryPart part_of(const std::vector<InstallmentChange>& changes, const std::string& list) {
    HistoryPart part;
    part.run = 7;
    part.part = 3;
    part.at = "2024-07-15T10:00:00Z";
    if (!changes.empty()) {
        part.first_a = changes.front().key_a;
        part.first_b = changes.front().key_b;
        part.last_a = changes.back().key_a;
        part.last_b = changes.back().key_b;
    }
    part.changes = static_cast<std::int64_t>(changes.size());
    part.list = list;
    return part;
}

// The first change of (key_a, key_b) among `changes`, as the history gives it.
std::vector<LoanChange> truth(const std::vector<InstallmentChange>& changes, const HistoryPart& part,
                              const std::string& key_a, const std::string& key_b) {
    for (const auto& change : changes) {
        if (change.key_a == key_a && change.key_b == key_b) return {{part.run, part.at, change.before, change.after}};
    }
    return {};
}

bool same_history(const std::vector<LoanChange>& a, const std::vector<LoanChange>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].run != b[i].run || a[i].at != b[i].at || !same_value(a[i].before, b[i].before) ||
            !same_value(a[i].after, b[i].after)) {
            return false;
        }
    }
    return true;
}

// The loan's history from `part`: a DataError, or `expected` when given;
// whether it read.
bool history_is(const HistoryPart& part, const std::string& key_a, const std::string& key_b,
                const std::optional<std::vector<LoanChange>>& expected) {
    try {
        const auto history = changes_of_loan({part}, key_a, key_b, "database");
        if (expected && !same_history(history, *expected)) fail("a history other than the list's", key_a + "/" + key_b);
        return true;
    } catch (const DataError& error) {
        check_message(error);
        return false;
    }
}

// The keys asked for: each loan's, and some that are no loan's.
std::vector<std::pair<std::string, std::string>> keys_asked(const std::vector<InstallmentChange>& changes,
                                                            FuzzedDataProvider& in) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& change : changes) keys.emplace_back(change.key_a, change.key_b);
    keys.emplace_back(in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8));
    keys.emplace_back("", "");
    return keys;
}

std::vector<std::size_t> piece_lengths(FuzzedDataProvider& in) {
    std::vector<std::size_t> lengths;
    for (int i = in.ConsumeIntegralInRange<int>(1, 6); i > 0; --i) lengths.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 24));
    return lengths;
}

double special_double(FuzzedDataProvider& in) {
    static const double values[] = {0.0, -0.0, 1.0, -1.0, 113472.0, 0.5, 9007199254740992.0, -9007199254740992.0,
                                    9007199254740994.0, 1e300, std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::denorm_min()};
    const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, 17);
    if (choice < sizeof values / sizeof values[0]) return values[choice];
    if (choice == 17) return static_cast<double>(in.ConsumeIntegral<std::int32_t>());
    return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

std::optional<double> any_value(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) return std::nullopt;
    return special_double(in);
}

// ---- Any bytes as a stored list ---------------------------------------------

void stored_bytes(const std::string& list, std::size_t piece) {
    const Read whole = read_whole(list);
    if (!same_read(whole, read_in_pieces(list, {piece}))) fail("a list read otherwise in pieces");
    if (whole.error) return;
    ChangeListWriter writer;
    for (const auto& change : whole.changes) writer.add(change);
    if (writer.bytes() != list) fail("a list that reads, but that its writer writes otherwise");
    const HistoryPart part = part_of(whole.changes, list);
    FuzzedDataProvider none(nullptr, 0);
    for (const auto& [key_a, key_b] : keys_asked(whole.changes, none)) {
        if (!history_is(part, key_a, key_b, truth(whole.changes, part, key_a, key_b))) {
            fail("a list that reads refused in its own row");
        }
    }
}

// ---- Changes written and read back ------------------------------------------

void written_changes(FuzzedDataProvider& in) {
    std::vector<InstallmentChange> changes;
    for (int i = in.ConsumeIntegralInRange<int>(0, 40); i > 0; --i) {
        InstallmentChange change;
        // Keys that share their beginnings with the one before, as loans do.
        const std::string before_a = changes.empty() ? "" : changes.back().key_a;
        const std::string before_b = changes.empty() ? "" : changes.back().key_b;
        change.key_a = before_a.substr(0, in.ConsumeIntegralInRange<std::size_t>(0, before_a.size())) +
                       in.ConsumeRandomLengthString(6);
        change.key_b = before_b.substr(0, in.ConsumeIntegralInRange<std::size_t>(0, before_b.size())) +
                       in.ConsumeRandomLengthString(6);
        change.before = any_value(in);
        change.after = any_value(in);
        changes.push_back(std::move(change));
    }
    std::stable_sort(changes.begin(), changes.end(), key_before);
    std::string list;
    ChangeListWriter writer;
    for (const auto& change : changes) {
        writer.add(change);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) list += writer.take_bytes();
    }
    list += writer.take_bytes();
    if (writer.count() != changes.size()) fail("the writer's count");

    const Read whole = read_whole(list);
    const Read expected{changes, std::nullopt};
    if (!same_read(whole, expected)) fail("written changes read back otherwise", whole.error.value_or(""));
    if (!same_read(read_in_pieces(list, piece_lengths(in)), expected)) fail("written changes read back otherwise in pieces");

    const HistoryPart part = part_of(changes, list);
    const auto keys = keys_asked(changes, in);
    for (const auto& [key_a, key_b] : keys) {
        if (!history_is(part, key_a, key_b, truth(changes, part, key_a, key_b))) fail("a written list refused");
    }

    // Damaged as a row can be: the list cut short, a field of its row
    // changed. The loan's history is its own change or a DataError.
    HistoryPart damaged = part;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: damaged.list.resize(in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)); break;
        case 1: damaged.changes += in.ConsumeBool() ? 1 : -1; break;
        case 2: damaged.first_b += in.ConsumeBool() ? "x" : "\x01"; break;
        case 3: damaged.last_a = in.ConsumeRandomLengthString(8); break;
        default: damaged.list[in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)] ^= static_cast<char>(in.ConsumeIntegralInRange<int>(1, 255)); break;
    }
    const bool flipped = damaged.list.size() == list.size() && damaged.list != list;
    for (const auto& [key_a, key_b] : keys) {
        // A byte changed may make another list, which no check can tell
        // from the one written; any other damage cannot.
        history_is(damaged, key_a, key_b,
                   flipped ? std::nullopt : std::optional(truth(changes, part, key_a, key_b)));
    }
    if (flipped) {
        // Whatever reads of it is what its writer writes for those bytes.
        const Read again = read_whole(damaged.list);
        if (!again.error) {
            ChangeListWriter rewriter;
            for (const auto& change : again.changes) rewriter.add(change);
            if (rewriter.bytes() != damaged.list) fail("a damaged list reads, but its writer writes it otherwise");
        }
    }
}

// ---- A row of the server's answer --------------------------------------------

std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex = "\\x";
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

std::optional<std::int64_t> whole_of(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::size_t at = (*text)[0] == '-' ? 1 : 0;
    if (at == text->size()) return std::nullopt;
    for (std::size_t i = at; i < text->size(); ++i) {
        if ((*text)[i] < '0' || (*text)[i] > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc()) return std::nullopt;  // out of range
    return value;
}

void server_row(FuzzedDataProvider& in) {
    // A list of a few changes, to send in hex among other texts.
    ChangeListWriter writer;
    writer.add({"EMP0042", "LOAN7", std::nullopt, 88282});
    writer.add({"EMP0042", "LOAN8", 113472, 113472.5});
    const std::string list = writer.bytes();
    const std::vector<std::string> wholes = {"1", "0", "-1", "2", "9223372036854775807", "-9223372036854775808",
                                             "9223372036854775808", "+1", " 1", "1 ", "1.0", "", "-", "0x10"};
    const int columns = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<int>(0, 10) : 9;
    std::vector<std::optional<std::string>> fields;
    for (int column = 0; column < columns; ++column) {
        const auto choice = in.ConsumeIntegralInRange<int>(0, 11);
        std::optional<std::string> field;
        if (choice == 0) {
            field = std::nullopt;
        } else if (choice < 3) {
            field = in.ConsumeRandomLengthString(16);
        } else if (column == 0 || column == 1 || column == 7) {
            field = wholes[in.ConsumeIntegralInRange<std::size_t>(0, wholes.size() - 1)];
        } else if (column == 8) {
            std::string hex = hex_of(in.ConsumeBool() ? list : in.ConsumeRandomLengthString(16));
            if (in.ConsumeIntegralInRange<int>(0, 5) == 0) hex.erase(in.ConsumeIntegralInRange<std::size_t>(0, hex.size() - 1), 1);
            if (in.ConsumeIntegralInRange<int>(0, 5) == 0) hex[in.ConsumeIntegralInRange<std::size_t>(0, hex.size() - 1)] = 'g';
            field = hex;
        } else {
            static const char* texts[] = {"EMP0042", "LOAN7", "LOAN8", "2024-07-15T10:00:00Z", ""};
            field = texts[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
        }
        fields.push_back(field);
    }
    PGresult* built = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    if (built == nullptr) fail("PQmakeEmptyPGresult");
    std::vector<PGresAttDesc> descriptions(static_cast<std::size_t>(columns),
                                           PGresAttDesc{const_cast<char*>("column"), 0, 0, 0, 25, -1, -1});
    if (PQsetResultAttrs(built, columns, descriptions.data()) == 0) fail("PQsetResultAttrs");
    for (int column = 0; column < columns; ++column) {
        const auto& field = fields[static_cast<std::size_t>(column)];
        if (PQsetvalue(built, 0, column, field ? const_cast<char*>(field->data()) : nullptr,
                       field ? static_cast<int>(field->size()) : -1) == 0) {
            fail("PQsetvalue");
        }
    }
    const pg::Result rows(built);
    HistoryPart part;
    try {
        part = pg::history_part_of_row(rows, 0, "server");
    } catch (const DataError& error) {
        check_message(error);
        return;
    }
    // It read: so every column was there and read as its type.
    if (columns != 9) fail("a part read from a row of other columns");
    const auto text = [&](int column) { return fields[static_cast<std::size_t>(column)]; };
    if (whole_of(text(0)) != part.run || whole_of(text(1)) != part.part || whole_of(text(7)) != part.changes) {
        fail("a number read as another");
    }
    if (text(2) != part.at || text(3) != part.first_a || text(4) != part.first_b || text(5) != part.last_a ||
        text(6) != part.last_b) {
        fail("a text read as another");
    }
    if (!text(8) || hex_of(part.list) != *text(8)) {
        // Hex digits may come in either case.
        std::string lower = text(8).value_or("");
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c == 'X' ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        if (hex_of(part.list) != lower) fail("a list read as other bytes");
    }
    history_is(part, "EMP0042", "LOAN8", std::nullopt);
}

// ---- A row of an SQLite file -------------------------------------------------

struct File {
    std::string path;
    std::optional<Connection> db;
    sqlite3_stmt* insert = nullptr;

    File() {
        const char* folder = std::getenv("KUVRA_FUZZ_DIR");
        path = std::string(folder && *folder ? folder : "/dev/shm") + "/kuvra-fuzz-history-" + std::to_string(getpid()) + ".db";
        std::remove(path.c_str());
        db.emplace(path, Connection::Access::create, std::chrono::milliseconds(1000));
        // The table's columns without their types, as a file made otherwise
        // may hold it: any value in any column.
        db->exec("CREATE TABLE KUVRA_HISTORY (RUN, PART, AT, FIRST_A, FIRST_B, LAST_A, LAST_B, CHANGES, LIST);"
                 "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
        if (sqlite3_prepare_v2(db->handle(), "INSERT INTO KUVRA_HISTORY VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", -1,
                               &insert, nullptr) != SQLITE_OK) {
            fail("prepare");
        }
    }
    ~File() {
        sqlite3_finalize(insert);
        db.reset();
        std::remove(path.c_str());
    }
};

File& file() {
    static File instance;
    return instance;
}

struct Stored {
    int type = SQLITE_TEXT;
    std::string bytes;
    std::int64_t whole = 0;
    double real = 0;
};

void sqlite_row(FuzzedDataProvider& in) {
    File& f = file();
    f.db->exec("DELETE FROM KUVRA_HISTORY");
    ChangeListWriter writer;
    writer.add({"EMP0042", "LOAN7", std::nullopt, 88282});
    writer.add({"EMP0044", "LOAN1", 113472, std::nullopt});
    // Each column of the type its store reads, most of the time.
    static constexpr int kinds[] = {SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT,
                                    SQLITE_TEXT,    SQLITE_TEXT,    SQLITE_INTEGER, SQLITE_BLOB};
    const std::string texts[] = {"2024-07-15T10:00:00Z", "EMP0042", "LOAN7", "EMP0044", "LOAN1"};
    std::vector<Stored> row(9);
    for (int column = 0; column < 9; ++column) {
        Stored& value = row[static_cast<std::size_t>(column)];
        value.type = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<int>(1, 5) : kinds[column];
        value.whole = column == 7 ? 2 : in.ConsumeIntegral<std::int64_t>();
        value.real = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
        if (column >= 2 && column <= 6 && in.ConsumeBool()) {
            value.bytes = texts[column - 2];
        } else if (column == 8 && in.ConsumeBool()) {
            value.bytes = writer.bytes();
        } else {
            value.bytes = in.ConsumeRandomLengthString(16);
        }
        const int index = column + 1;
        switch (value.type) {
            case SQLITE_INTEGER: sqlite3_bind_int64(f.insert, index, value.whole); break;
            case SQLITE_FLOAT: sqlite3_bind_double(f.insert, index, value.real); break;
            case SQLITE_TEXT:
                sqlite3_bind_text(f.insert, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
                break;
            case SQLITE_BLOB:
                sqlite3_bind_blob(f.insert, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
                break;
            default: sqlite3_bind_null(f.insert, index); break;
        }
    }
    if (sqlite3_step(f.insert) != SQLITE_DONE) fail("insert", sqlite3_errmsg(f.db->handle()));
    sqlite3_reset(f.insert);
    sqlite3_clear_bindings(f.insert);

    const std::string key_a = in.ConsumeBool() ? "EMP0042" : in.ConsumeRandomLengthString(8);
    const std::string key_b = in.ConsumeBool() ? "LOAN7" : in.ConsumeRandomLengthString(8);
    std::vector<HistoryPart> parts;
    try {
        parts = store::history_parts_spanning(*f.db, key_a, key_b);
    } catch (const DataError& error) {
        check_message(error);
        return;
    }
    for (const HistoryPart& part : parts) {
        // It read: each column of its type, and as it was stored.
        const auto text = [&](int column) { return row[static_cast<std::size_t>(column)].bytes; };
        for (int column = 0; column < 9; ++column) {
            const int type = row[static_cast<std::size_t>(column)].type;
            if (type != kinds[column]) fail("a column read that is not of its type", std::to_string(column));
        }
        if (part.run != row[0].whole || part.part != row[1].whole || part.changes != row[7].whole || part.at != text(2) ||
            part.first_a != text(3) || part.first_b != text(4) || part.last_a != text(5) || part.last_b != text(6) ||
            part.list != text(8)) {
            fail("a part read as another than was stored");
        }
        history_is(part, key_a, key_b, std::nullopt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0: stored_bytes(std::string(reinterpret_cast<const char*>(data + 1), size - 1), 1 + (data[0] >> 2)); break;
        case 1: written_changes(in); break;
        case 2: server_row(in); break;
        default: sqlite_row(in); break;
    }
    return 0;
}
