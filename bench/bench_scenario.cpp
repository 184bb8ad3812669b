#include "bench/bench_scenario.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <charconv>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>
#include <stdexcept>

namespace kuvra_bench {
namespace {

class Connection {
public:
    explicit Connection(const std::filesystem::path& file) {
        std::filesystem::remove(file);
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot create " + file.string() + ": " + sqlite3_errmsg(db_));
        }
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string reason = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw std::runtime_error("SQL failed: " + reason);
        }
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(db_));
        }
        return statement;
    }
    void run(sqlite3_stmt* statement) {
        const int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (result != SQLITE_DONE) throw std::runtime_error(std::string("row refused: ") + sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_ = nullptr;
};

void bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string file_text(const char* file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(std::string("cannot read the schema file ") + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string schema_text() { return file_text(KUVRA_SCHEMA_FILE); }

// A connection to a PostgreSQL server; every value a bound parameter.
class ServerConnection {
public:
    explicit ServerConnection(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {
        if (PQstatus(connection_) != CONNECTION_OK) {
            // libpq's message names host and user, never the password.
            const std::string reason = PQerrorMessage(connection_);
            PQfinish(connection_);
            throw std::runtime_error("cannot connect to the benchmark's server: " + reason);
        }
    }
    ~ServerConnection() { PQfinish(connection_); }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Several statements, as one simple query.
    void script(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
        const std::string reason = PQresultErrorMessage(result);
        PQclear(result);
        if (!done) throw std::runtime_error("SQL failed: " + reason);
    }
    void exec(const std::string& sql, std::initializer_list<std::string> values = {}) {
        std::vector<const char*> pointers;
        for (const std::string& value : values) pointers.push_back(value.c_str());
        PGresult* result = PQexecParams(connection_, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                                        pointers.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(result);
        const std::string reason = PQresultErrorMessage(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error("SQL failed: " + reason);
    }

private:
    PGconn* connection_;
};

std::string real_text(double value) {
    std::array<char, 32> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return std::string(digits.data(), end);
}

records::StoredDate months_after(records::StoredDate date, int months) {
    const int index = date.month - 1 + months;
    date.year = static_cast<std::uint16_t>(date.year + index / 12);
    date.month = static_cast<std::uint8_t>(index % 12 + 1);
    return date;
}

}  // namespace

void LoanInputs::write(records::Bytes loan_record) const {
    namespace MSP = records::MSP;
    MSP::KEY_A.set(loan_record, key_a);
    MSP::KEY_B.set(loan_record, key_b);
    MSP::CMP_CODE.set(loan_record, concept_code);
    MSP::DATE.set(loan_record, date);
    MSP::Valor.set(loan_record, amount);
    MSP::PLAZO.set(loan_record, term_days);
    MSP::AMORTIZACION.set(loan_record, installment_days);
    MSP::I.set(loan_record, rate_percent);
    MSP::Per_I.set(loan_record, interest_period_days);
    MSP::PER_GR_K.set(loan_record, grace_days);
    MSP::Cuota.set(loan_record, 0.0);
    MSP::CALENDAR.set(loan_record, calendar);
}

void Scenario::write_database(const std::filesystem::path& file, bool wal) const {
    Connection db(file);
    db.exec(schema_text());
    db.exec("BEGIN");
    sqlite3_stmt* concept_row = db.prepare("INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES (?1, ?2, ?3)");
    for (const auto& c : concepts) {
        bind(concept_row, 1, c.code);
        bind(concept_row, 2, c.installment_concept);
        bind(concept_row, 3, c.interest_concept);
        db.run(concept_row);
    }
    sqlite3_finalize(concept_row);
    sqlite3_stmt* setting = db.prepare("INSERT INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES (?1, ?2, ?3)");
    for (const auto& s : settings) {
        bind(setting, 1, s.concept_code);
        bind(setting, 2, s.key);
        bind(setting, 3, s.value);
        db.run(setting);
    }
    sqlite3_finalize(setting);
    sqlite3_stmt* payment = db.prepare("INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const auto& p : payments) {
        bind(payment, 1, p.key_a);
        bind(payment, 2, p.key_b);
        bind(payment, 3, records::format_date_text(p.due));
        sqlite3_bind_double(payment, 4, p.amount);
        bind(payment, 5, p.mark);
        db.run(payment);
    }
    sqlite3_finalize(payment);
    db.exec("COMMIT");
    if (wal) db.exec("PRAGMA journal_mode = WAL");
}

void Scenario::write_server_database(const std::string& uri) const {
    ServerConnection db(uri);
    db.script(file_text(KUVRA_PG_SCHEMA_FILE));
    db.exec("BEGIN");
    for (const auto& c : concepts) {
        db.exec("INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES ($1, $2, $3)",
                {c.code, c.installment_concept, c.interest_concept});
    }
    for (const auto& s : settings) {
        db.exec("INSERT INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES ($1, $2, $3)", {s.concept_code, s.key, s.value});
    }
    // In the order they are listed, as the file stores them.
    for (const auto& p : payments) {
        db.exec("INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ($1, $2, $3, $4, $5)",
                {p.key_a, p.key_b, records::format_date_text(p.due), real_text(p.amount), p.mark});
    }
    db.exec("COMMIT");
    db.exec("ANALYZE");
}

void Scenario::load_into(MemoryData& data) const {
    data.set_concepts(concepts);
    data.set_settings(settings);
    data.set_payments(payments);
}

LoanInputs typical_loan() {
    LoanInputs loan;
    loan.key_a = "CLIENT-7";
    loan.key_b = "LOAN-01";
    loan.concept_code = kTraceOffConcept;
    return loan;
}

Scenario base_scenario() {
    Scenario scenario;
    scenario.concepts = {{kTraceOffConcept, "CUOTAS", "TASAS"}, {kTraceOnConcept, "CUOTAST", "TASAS"}};
    scenario.settings = {{"CUOTAST", "MSP:Debug", "1"}};
    scenario.payments = {{"CLIENT-7", "LOAN-01", {15, 7, 2024}, 300000.0, "X"}};
    return scenario;
}

LoanGroup make_group(Scenario& scenario, const std::string& prefix, const std::string& concept_code, int loans,
                     int payments) {
    LoanGroup group;
    for (int i = 0; i < loans; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%s-%05d", prefix.c_str(), i);
        LoanInputs loan = typical_loan();
        loan.key_a = key;
        loan.concept_code = concept_code;
        for (int k = 1; k <= payments; ++k) {
            scenario.payments.push_back({loan.key_a, loan.key_b, months_after(loan.date, 2 * k), 30000.0, "X"});
        }
        group.loans.push_back(std::move(loan));
    }
    return group;
}

}  // namespace kuvra_bench
