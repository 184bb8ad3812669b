#include "fixture_database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "pg_cluster.h"

namespace kuvra_test {

std::string schema_text() {
    std::ifstream in(KUVRA_SCHEMA_FILE);
    if (!in) throw std::runtime_error("cannot read schema file " KUVRA_SCHEMA_FILE);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Backend backend_under_test() {
    const char* chosen = std::getenv("KUVRA_TEST_BACKEND");
    return chosen != nullptr && std::string_view(chosen) == "postgresql" ? Backend::Postgres : Backend::Sqlite;
}

const char* backend_name(Backend backend) { return backend == Backend::Postgres ? "postgresql" : "sqlite"; }

FixtureDatabase::FixtureDatabase(const std::filesystem::path& file) : FixtureDatabase(Backend::Sqlite, file) {}

FixtureDatabase::FixtureDatabase(const std::filesystem::path& file, const std::string& sql)
    : FixtureDatabase(Backend::Sqlite, file, sql) {}

FixtureDatabase::FixtureDatabase(Backend backend, const std::filesystem::path& file, const std::string& sql)
    : backend_(backend), file_(file) {
    if (backend_ == Backend::Sqlite) {
        argument_ = file_.string();
        create_file(sql.empty() ? schema_text() : sql);
        return;
    }
    const PgCluster& cluster = PgCluster::shared();
    server_database_ = std::make_unique<ScratchPgDatabase>(cluster);
    argument_ = cluster.tcp_uri(server_database_->name(), "kuvra_admin", cluster.admin_password());
    server_connection_ = pg_connect_or_throw(server_database_->uri());
    execute(sql.empty() ? pg_schema_text() : sql);
}

void FixtureDatabase::create_file(const std::string& sql) {
    if (sqlite3_open_v2(file_.c_str(), &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string reason = connection_ != nullptr ? sqlite3_errmsg(connection_) : "out of memory";
        close();
        throw std::runtime_error("cannot create " + file_.string() + ": " + reason);
    }
    // Tests write to the database while other processes (and the library's
    // own connections) may hold it: wait for them instead of failing at once.
    sqlite3_busy_timeout(connection_, 30'000);
    try {
        execute(sql);
    } catch (...) {
        close();
        throw;
    }
}

FixtureDatabase::~FixtureDatabase() { close(); }

void FixtureDatabase::close() {
    sqlite3_close(connection_);
    connection_ = nullptr;
    PQfinish(server_connection_);
    server_connection_ = nullptr;
}

void FixtureDatabase::execute(const std::string& sql) {
    if (backend_ == Backend::Postgres) {
        PGresult* result = PQexec(server_connection_, sql.c_str());
        const auto status = PQresultStatus(result);
        const std::string reason = PQresultErrorMessage(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error("fixture SQL failed: " + reason + "\n" + sql);
        return;
    }
    char* message = nullptr;
    if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : sqlite3_errmsg(connection_);
        sqlite3_free(message);
        throw std::runtime_error("fixture SQL failed: " + reason + "\n" + sql);
    }
}

// Binds `texts` to the first parameters and `real`, when given, to the one
// after them, then runs the statement once.
void FixtureDatabase::insert(const char* sql, std::initializer_list<std::string> texts, const double* real) {
    if (backend_ == Backend::Postgres) {
        // The same statement with PostgreSQL's parameter marks ($1 for ?1).
        std::string server_sql(sql);
        for (char& c : server_sql) {
            if (c == '?') c = '$';
        }
        std::vector<std::string> values(texts);
        if (real != nullptr) {
            // The shortest text that reads back as the same double.
            std::array<char, 32> digits;
            const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *real).ptr;
            values.emplace_back(digits.data(), end);
        }
        std::vector<const char*> pointers;
        for (const std::string& value : values) pointers.push_back(value.c_str());
        PGresult* result = PQexecParams(server_connection_, server_sql.c_str(), static_cast<int>(pointers.size()),
                                        nullptr, pointers.data(), nullptr, nullptr, 0);
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
        const std::string reason = PQresultErrorMessage(result);
        PQclear(result);
        if (!done) throw std::runtime_error("fixture row refused: " + reason);
        return;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(connection_));
    }
    int index = 1;
    for (const std::string& text : texts) {
        sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (real != nullptr) sqlite3_bind_double(statement, index, *real);
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
        throw std::runtime_error(std::string("fixture row refused: ") + sqlite3_errmsg(connection_));
    }
}

void FixtureDatabase::add_concept(const std::string& code, const std::string& installment_concept,
                                  const std::string& interest_concept) {
    insert("INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES (?1, ?2, ?3)", {code, installment_concept, interest_concept});
}

void FixtureDatabase::add_setting(const std::string& concept_name, const std::string& key, const std::string& value) {
    insert("INSERT INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES (?1, ?2, ?3)", {concept_name, key, value});
}

void FixtureDatabase::add_payment(const std::string& key_a, const std::string& key_b, const std::string& due_date,
                                  double amount, const std::string& mark) {
    insert("INSERT INTO LIB (KEY_A, KEY_B, DATE, MARK, Valor) VALUES (?1, ?2, ?3, ?4, ?5)",
           {key_a, key_b, due_date, mark}, &amount);
}

}  // namespace kuvra_test
