// Fuzz target of the whole library through its C API. One input becomes a
// loan record (any bytes, with some fields steered to values that matter:
// special doubles, dates out of range, codes and keys that find rows),
// the rows of CMP and LIB (any texts, blobs, numbers or NULLs, any dates),
// and the answers of the six settings; the target calls KUVRA twice, once
// on its own and once inside a view, and checks what must hold for every
// input:
//   - no crash and no sanitizer report;
//   - no byte of the loan record but the installment changed;
//   - the installment a whole number, +0 rather than -0, or not finite;
//   - the trace file empty when the trace is off, else only whole lines of
//     at most 1500 bytes, from the first trace line to the last;
//   - both calls give the same installment and the same trace.
// The database is a real file in /dev/shm (or the folder named by
// KUVRA_FUZZ_DIR), whose tables have the columns the library reads but
// none of the schema's constraints: the library must survive any content.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "include/kuvra.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_library: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

const std::array<const char*, 6> kSettingKeys = {"MSP:NoBusVlrFut", "MSP:Debug", "MSP:VlrFutNor",
                                                 "MSP:CuotaFija", "MSP:TipInt", "MSP:NPer"};

// Answers that mean something to a setting, besides any text.
const std::array<const char*, 16> kAnswers = {"S", "s", "Si", "No", "", " ", "A", "a", "1", "256", "-1", "4",
                                              "12", "1.9", "  7  ", "+300"};

double special_double(FuzzedDataProvider& in) {
    static const double values[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 24.0, 1200000.0, 1e15, -1e15, 9999999.99999999, 1e300, -1e300,
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(), 0.49999999999999994, 2.5, 1e-9, 4503599627370497.0};
    const auto choice = in.ConsumeIntegral<std::uint8_t>();
    if (choice < sizeof values / sizeof values[0]) return values[choice];
    double raw = 0;
    const auto bytes = in.ConsumeBytes<unsigned char>(sizeof raw);
    if (!bytes.empty()) std::memcpy(&raw, bytes.data(), bytes.size());
    return raw;
}

std::int32_t special_long(FuzzedDataProvider& in) {
    static const std::int32_t values[] = {0, 1, -1, 30, 360, 365, 15, 2147483647, -2147483647 - 1, 60, 720};
    const auto choice = in.ConsumeIntegral<std::uint8_t>();
    if (choice < sizeof values / sizeof values[0]) return values[choice];
    return in.ConsumeIntegral<std::int32_t>();
}

void put_bytes(unsigned char* record, std::size_t offset, const void* value, std::size_t size) {
    std::memcpy(record + offset, value, size);  // the platform is little-endian, as the records are
}

void put_text(unsigned char* record, std::size_t offset, std::size_t size, const std::string& text) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(record + offset, text.data(), length);
    record[offset + length] = 0;
}

std::string field_text(const unsigned char* record, std::size_t offset, std::size_t size) {
    const auto* first = reinterpret_cast<const char*>(record + offset);
    return std::string(first, strnlen(first, size));
}

// A value for a column: mostly text, sometimes a blob, a number or NULL.
struct Value {
    int kind = SQLITE_TEXT;
    std::string bytes;
    std::int64_t integer = 0;
    double real = 0;
};

Value any_value(FuzzedDataProvider& in, const std::string& preferred) {
    Value value;
    const auto choice = in.ConsumeIntegralInRange<int>(0, 15);
    if (choice < 6) {
        value.bytes = preferred;
    } else if (choice < 11) {
        value.bytes = in.ConsumeRandomLengthString(24);
    } else if (choice == 11) {
        value.kind = SQLITE_BLOB;
        value.bytes = in.ConsumeRandomLengthString(24);
    } else if (choice == 12) {
        value.kind = SQLITE_INTEGER;
        value.integer = in.ConsumeIntegral<std::int64_t>();
    } else if (choice == 13) {
        value.kind = SQLITE_FLOAT;
        value.real = special_double(in);
    } else if (choice == 14) {
        value.kind = SQLITE_NULL;
    } else {
        value.bytes = preferred + in.ConsumeRandomLengthString(8);
    }
    return value;
}

void bind(sqlite3_stmt* statement, int index, const Value& value) {
    switch (value.kind) {
        case SQLITE_TEXT:
            sqlite3_bind_text(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        case SQLITE_BLOB:
            sqlite3_bind_blob(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        case SQLITE_INTEGER: sqlite3_bind_int64(statement, index, value.integer); break;
        case SQLITE_FLOAT: sqlite3_bind_double(statement, index, value.real); break;
        default: sqlite3_bind_null(statement, index); break;
    }
}

// The per-process database, trace file and the statements that fill them.
struct Fixture {
    std::string database;
    std::string trace;
    sqlite3* connection = nullptr;
    sqlite3_stmt* insert_cmp = nullptr;
    sqlite3_stmt* insert_setting = nullptr;
    sqlite3_stmt* insert_lib = nullptr;
    sqlite3_stmt* concept_query = nullptr;
    sqlite3_stmt* setting_query = nullptr;

    Fixture() {
        const char* folder = std::getenv("KUVRA_FUZZ_DIR");
        const std::string base = std::string(folder && *folder ? folder : "/dev/shm") + "/kuvra-fuzz-" +
                                 std::to_string(getpid());
        database = base + ".db";
        trace = base + ".trace";
        std::remove(database.c_str());
        if (sqlite3_open(database.c_str(), &connection) != SQLITE_OK) fail("cannot create", database);
        exec("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;"
             "CREATE TABLE CMP (CODE, CPTO_K, CPTO_I);"
             "CREATE TABLE SETTINGS (CONCEPT, KEY, VALUE);"
             "CREATE TABLE LIB (KEY_A, KEY_B, DATE, Valor, MARK);"
             "CREATE INDEX LIB_LLAVE ON LIB (KEY_A, KEY_B, DATE);");
        prepare("INSERT INTO CMP VALUES (?1, ?2, ?3)", insert_cmp);
        prepare("INSERT INTO SETTINGS VALUES (?1, ?2, ?3)", insert_setting);
        prepare("INSERT INTO LIB VALUES (?1, ?2, ?3, ?4, ?5)", insert_lib);
        // The same questions the calculation asks, to know whether its
        // trace is on.
        prepare("SELECT CODE, CPTO_K, CPTO_I FROM CMP WHERE CODE = ?1", concept_query);
        prepare("SELECT VALUE FROM SETTINGS WHERE CONCEPT = ?1 AND KEY = ?2", setting_query);
        if (kuvra_open(database.c_str(), trace.c_str()) != 0) fail("kuvra_open", kuvra_error());
    }
    ~Fixture() {
        kuvra_close();
        for (sqlite3_stmt* s : {insert_cmp, insert_setting, insert_lib, concept_query, setting_query}) sqlite3_finalize(s);
        sqlite3_close(connection);
        std::remove(database.c_str());
        std::remove(trace.c_str());
    }
    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(connection, sql, nullptr, nullptr, &message) != SQLITE_OK) fail(sql, message ? message : "");
    }
    void prepare(const char* sql, sqlite3_stmt*& statement) {
        if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sql, sqlite3_errmsg(connection));
    }
    void step(sqlite3_stmt* statement) {
        if (sqlite3_step(statement) != SQLITE_DONE) fail("insert", sqlite3_errmsg(connection));
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    // The first row's column `column` of a query, as the bytes of its text.
    bool first_text(sqlite3_stmt* query, int column, std::string& text) {
        const bool found = sqlite3_step(query) == SQLITE_ROW;
        if (found) {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(query, column));
            text.assign(bytes ? bytes : "", bytes ? static_cast<std::size_t>(sqlite3_column_bytes(query, column)) : 0);
        }
        sqlite3_reset(query);
        sqlite3_clear_bindings(query);
        return found;
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The trace switch: the "MSP:Debug" answer's numeric value, low 8 bits.
// The text without leading and trailing spaces must be an optional sign,
// digits, and optionally a point and digits; anything else is 0.
unsigned debug_byte(const std::string& answer) {
    std::size_t first = answer.find_first_not_of(' ');
    if (first == std::string::npos) return 0;
    const std::size_t last = answer.find_last_not_of(' ');
    std::string number = answer.substr(first, last - first + 1);
    bool negative = false;
    if (number[0] == '+' || number[0] == '-') {
        negative = number[0] == '-';
        number.erase(0, 1);
    }
    const std::size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "x" : number.substr(point + 1);
    auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || (point != std::string::npos && !digits(fraction))) return 0;
    unsigned residue = 0;
    for (char c : whole) residue = (residue * 10 + static_cast<unsigned>(c - '0')) % 256;
    return negative ? (256 - residue) % 256 : residue;
}

bool trace_should_be_on(Fixture& f, const unsigned char* msp) {
    // The concept is fetched by the loan's code as its record holds it.
    const std::string code = field_text(msp, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE).substr(0, KUVRA_CMP_CODE_SIZE - 1);
    sqlite3_bind_text(f.concept_query, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
    std::string concept_code;
    if (f.first_text(f.concept_query, 1, concept_code)) {
        // As the concept record holds it: cut to its field, read to a zero byte.
        concept_code = concept_code.substr(0, KUVRA_CMP_CPTO_K_SIZE - 1);
        concept_code = concept_code.substr(0, concept_code.find('\0'));
    }
    sqlite3_bind_text(f.setting_query, 1, concept_code.data(), static_cast<int>(concept_code.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(f.setting_query, 2, "MSP:Debug", -1, SQLITE_STATIC);
    std::string answer = "No";
    f.first_text(f.setting_query, 0, answer);
    return debug_byte(answer) != 0;
}

std::string read_file(const std::string& path, bool& exists) {
    std::string content;
    FILE* in = std::fopen(path.c_str(), "rb");
    exists = in != nullptr;
    if (!in) return content;
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) content.append(buffer, n);
    std::fclose(in);
    return content;
}

void check_trace(const std::string& content, bool on) {
    if (!on) {
        if (!content.empty()) fail("trace written with the trace off", content.substr(0, 200));
        return;
    }
    if (content.empty() || content.back() != '\n') fail("trace not made of whole lines", content.substr(0, 200));
    std::size_t start = 0, lines = 0;
    std::string first, last;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        const std::string line = content.substr(start, end - start);
        if (line.size() > KUVRA_RRU_SIZE) fail("trace line longer than its record", std::to_string(line.size()));
        if (line.find('\r') != std::string::npos) fail("carriage return inside a trace line");
        if (lines++ == 0) first = line;
        last = line;
        start = end + 1;
    }
    if (lines < 5) fail("trace with fewer than five lines", content);
    if (first.rfind(" n_r_k$ ", 0) != 0) fail("trace does not begin with its first line", first);
    if (last.rfind(" VlrIni$ ", 0) != 0) fail("trace does not end with its last line", last);
}

// The schedule of the call: rows numbered in order, of a known kind, with
// finite amounts, the balance closed at 0; or a reason for having none.
void check_schedule(const kuvra_schedule& schedule, double installment) {
    if (schedule.note == nullptr) fail("schedule without a note");
    if (!schedule.available) {
        if (schedule.row_count != 0 || schedule.rows != nullptr) fail("rows of an unavailable schedule");
        return;
    }
    if (!(installment > 0) || !std::isfinite(installment)) fail("a schedule for the installment", std::to_string(installment));
    if (schedule.row_count == 0 || schedule.rows == nullptr) fail("an available schedule without rows");
    for (std::size_t i = 0; i < schedule.row_count; ++i) {
        const kuvra_schedule_row& row = schedule.rows[i];
        if (row.number != static_cast<int>(i + 1)) fail("schedule rows out of order");
        if (row.kind < KUVRA_ROW_GRACE || row.kind > KUVRA_ROW_PAYMENT) fail("schedule row of no kind");
        for (double value : {row.opening, row.interest, row.principal, row.paid, row.closing}) {
            if (!std::isfinite(value)) fail("schedule amount not finite");
        }
    }
    if (schedule.rows[schedule.row_count - 1].closing != 0) fail("schedule balance not closed at 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    FuzzedDataProvider in(data, size);

    // ---- The loan record: raw bytes, then some fields steered ----------
    unsigned char* msp = kuvra_record(KUVRA_MSP);
    std::vector<unsigned char> raw = in.ConsumeBytes<unsigned char>(KUVRA_MSP_SIZE);
    raw.resize(KUVRA_MSP_SIZE, 0);
    std::memcpy(msp, raw.data(), KUVRA_MSP_SIZE);
    const auto steer = in.ConsumeIntegral<std::uint16_t>();
    const std::string code = in.ConsumeRandomLengthString(5);
    const std::string key_a = in.ConsumeRandomLengthString(24);
    const std::string key_b = in.ConsumeRandomLengthString(16);
    if (steer & 0x0001) put_text(msp, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE, code);
    if (steer & 0x0002) put_text(msp, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, key_a);
    if (steer & 0x0004) put_text(msp, KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE, key_b);
    if (steer & 0x0008) {
        const double v = special_double(in);
        put_bytes(msp, KUVRA_MSP_Valor, &v, 8);
    }
    if (steer & 0x0010) {
        const double v = special_double(in);
        put_bytes(msp, KUVRA_MSP_I, &v, 8);
    }
    for (std::size_t offset : {KUVRA_MSP_PLAZO, KUVRA_MSP_AMORTIZACION, KUVRA_MSP_Per_I, KUVRA_MSP_PER_GR_K}) {
        if (steer & 0x0020) {
            const std::int32_t v = special_long(in);
            put_bytes(msp, offset, &v, 4);
        }
    }
    if (steer & 0x0040) put_text(msp, KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE, (steer & 0x0080) ? "J" : "J  ");
    if (steer & 0x0100) {
        const unsigned char date[4] = {static_cast<unsigned char>(in.ConsumeIntegralInRange<int>(0, 32)),
                                       static_cast<unsigned char>(in.ConsumeIntegralInRange<int>(0, 14)),
                                       static_cast<unsigned char>(in.ConsumeIntegral<std::uint8_t>()),
                                       static_cast<unsigned char>(in.ConsumeIntegralInRange<int>(0, 0x0A))};
        put_bytes(msp, KUVRA_MSP_DATE, date, 4);
    }
    const std::string msp_key_a = field_text(msp, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE);
    const std::string msp_key_b = field_text(msp, KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE);
    const std::string msp_code = field_text(msp, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE);

    // ---- The rows ---------------------------------------------------------
    f.exec("BEGIN; DELETE FROM CMP; DELETE FROM SETTINGS; DELETE FROM LIB;");
    const int concepts = in.ConsumeIntegralInRange<int>(0, 3);
    std::string installment_concept, interest_concept;
    for (int i = 0; i < concepts; ++i) {
        const Value cmp_code = any_value(in, msp_code);
        const Value cpto_k = any_value(in, "K" + std::to_string(i));
        const Value cpto_i = any_value(in, "I" + std::to_string(i));
        if (i == 0) {
            installment_concept = cpto_k.bytes;
            interest_concept = cpto_i.bytes;
        }
        bind(f.insert_cmp, 1, cmp_code);
        bind(f.insert_cmp, 2, cpto_k);
        bind(f.insert_cmp, 3, cpto_i);
        f.step(f.insert_cmp);
    }
    // The six answers, under the first concept's codes as the record will
    // hold them.
    for (std::size_t k = 0; k < kSettingKeys.size(); ++k) {
        const auto choice = in.ConsumeIntegralInRange<int>(0, 3);
        if (choice == 0) continue;  // not stored: the lookup answers "No"
        const std::string concept_code = (k < 4 ? installment_concept : interest_concept).substr(0, KUVRA_CMP_CPTO_K_SIZE - 1);
        Value answer;
        answer.bytes = choice == 1 ? kAnswers[in.ConsumeIntegralInRange<std::size_t>(0, kAnswers.size() - 1)]
                                   : in.ConsumeRandomLengthString(32);
        if (choice == 3) answer = any_value(in, answer.bytes);
        Value concept_value, key;
        concept_value.bytes = concept_code.substr(0, concept_code.find('\0'));
        key.bytes = kSettingKeys[k];
        bind(f.insert_setting, 1, concept_value);
        bind(f.insert_setting, 2, key);
        bind(f.insert_setting, 3, answer);
        f.step(f.insert_setting);
    }
    const int payments = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < payments; ++i) {
        char date_text[48];
        std::snprintf(date_text, sizeof date_text, "%04d-%02d-%02d", in.ConsumeIntegralInRange<int>(-1, 10000),
                      in.ConsumeIntegralInRange<int>(-1, 14), in.ConsumeIntegralInRange<int>(-1, 33));
        Value valor;
        valor.kind = SQLITE_FLOAT;
        valor.real = special_double(in);
        if (std::isnan(valor.real)) valor.kind = SQLITE_NULL;  // SQLite stores NaN as NULL
        const Value lib_key_a = any_value(in, msp_key_a);
        const Value lib_key_b = any_value(in, msp_key_b);
        const Value date = any_value(in, date_text);
        const Value mark = any_value(in, "X");
        bind(f.insert_lib, 1, lib_key_a);
        bind(f.insert_lib, 2, lib_key_b);
        bind(f.insert_lib, 3, date);
        bind(f.insert_lib, 4, in.ConsumeBool() ? valor : any_value(in, "12"));
        bind(f.insert_lib, 5, mark);
        f.step(f.insert_lib);
    }
    f.exec("COMMIT");

    // ---- The calls ----------------------------------------------------------
    const bool on = trace_should_be_on(f, msp);
    unsigned char before[KUVRA_MSP_SIZE];
    std::memcpy(before, msp, KUVRA_MSP_SIZE);
    double installments[2];
    std::string traces[2];
    for (int call = 0; call < 2; ++call) {
        std::memcpy(msp, before, KUVRA_MSP_SIZE);
        const bool in_view = call == 1;
        if (in_view && kuvra_begin() != 0) fail("kuvra_begin", kuvra_error());
        KUVRA();
        if (in_view) kuvra_end();
        if (std::memcmp(before, msp, KUVRA_MSP_Cuota) != 0 ||
            std::memcmp(before + KUVRA_MSP_Cuota + 8, msp + KUVRA_MSP_Cuota + 8, KUVRA_MSP_SIZE - KUVRA_MSP_Cuota - 8) != 0) {
            fail("a byte of the loan record other than the installment changed");
        }
        double installment;
        std::memcpy(&installment, msp + KUVRA_MSP_Cuota, 8);
        if (std::isfinite(installment) && installment != std::trunc(installment)) {
            fail("installment not a whole number", std::to_string(installment));
        }
        if (installment == 0 && std::signbit(installment)) fail("installment -0");
        check_schedule(*kuvra_last_schedule(), installment);
        bool exists = false;
        traces[call] = read_file(f.trace, exists);
        if (!exists) fail("no trace file after a call");
        check_trace(traces[call], on);
        installments[call] = installment;
    }
    if (std::memcmp(&installments[0], &installments[1], 8) != 0) {
        fail("a call inside a view gave another installment",
             std::to_string(installments[0]) + " and " + std::to_string(installments[1]));
    }
    if (traces[0] != traces[1]) fail("a call inside a view gave another trace", traces[0] + "\n----\n" + traces[1]);
    return 0;
}
