#include "kuvra_db.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kuvra::test {

const char* backend_name(Backend backend) { return backend == Backend::sqlite ? "SQLite" : "PostgreSQL"; }

Pg::Pg(const std::string& uri) : connection_(kuvra_test::pg_connect_or_throw(uri)) {}

Pg::~Pg() { PQfinish(connection_); }

namespace {

PGresult* run(PGconn* connection, const std::string& sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error(sql + ": " + message);
    }
    return result;
}

// SQLite's numbered parameters as libpq's.
std::string sqlite_sql(std::string sql) {
    for (auto at = sql.find('$'); at != std::string::npos; at = sql.find('$', at)) sql[at] = '?';
    return sql;
}

}  // namespace

void Pg::exec(const std::string& sql, const std::vector<std::string>& parameters) {
    PQclear(run(connection_, sql, parameters));
}

std::string Pg::text(const std::string& sql, const std::vector<std::string>& parameters) {
    PGresult* result = run(connection_, sql, parameters);
    std::string value = PQntuples(result) > 0 && !PQgetisnull(result, 0, 0) ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
}

KuvraDb::KuvraDb(Backend backend, const fs::path& built) : backend_(backend), file_(built) {
    if (backend == Backend::sqlite) {
        argument_ = built.string();
        return;
    }
    scratch_ = std::make_unique<kuvra_test::ScratchPgDatabase>();
    argument_ = scratch_->uri();
    const Outcome copied = run_kuvra({"copy", built.string(), argument_});
    if (copied.status != 0) throw std::runtime_error("kuvra copy to the test server failed: " + copied.err);
}

namespace {

// Runs one statement on an SQLite file; the first column of its first row.
std::string sqlite_first(const fs::path& file, const std::string& sql, const std::vector<std::string>& parameters) {
    Sqlite db(file);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sqlite_sql(sql).c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.handle()));
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    const int code = sqlite3_step(statement);
    std::string value;
    if (code == SQLITE_ROW && sqlite3_column_text(statement, 0)) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE && code != SQLITE_ROW) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.handle()));
    return value;
}

}  // namespace

void KuvraDb::exec(const std::string& sql, const std::vector<std::string>& parameters) {
    if (backend_ == Backend::postgres) {
        Pg(argument_).exec(sql, parameters);
    } else {
        sqlite_first(file_, sql, parameters);
    }
}

std::string KuvraDb::text(const std::string& sql, const std::vector<std::string>& parameters) {
    return backend_ == Backend::postgres ? Pg(argument_).text(sql, parameters) : sqlite_first(file_, sql, parameters);
}

void KuvraDb::add_setting(const std::string& concept_code, const std::string& key, const std::string& value) {
    exec("INSERT INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES ($1, $2, $3)", {concept_code, key, value});
}

std::map<std::string, double> KuvraDb::installments() {
    return backend_ == Backend::sqlite ? kuvra::test::installments(file_) : pg_installments(argument_);
}

std::string KuvraDb::state() { return backend_ == Backend::sqlite ? file_bytes(file_) : pg_state(argument_); }

std::string pg_state(const std::string& uri) {
    Pg db(uri);
    std::string state;
    for (const char* table : {"cmp", "settings", "lib", "msp"}) {
        state += table;
        state += ":" + db.text(std::string("SELECT string_agg(t::text, E'\\n' ORDER BY t::text) FROM ") + table +
                               " t") +
                 "\n";
    }
    return state;
}

std::map<std::string, double> pg_installments(const std::string& uri) {
    Pg db(uri);
    PGresult* result = PQexec(db.handle(), "SELECT KEY_A || '/' || KEY_B, Cuota FROM MSP");
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error("cannot read the installments: " + message);
    }
    std::map<std::string, double> values;
    for (int row = 0; row < PQntuples(result); ++row) {
        values[PQgetvalue(result, row, 0)] = PQgetisnull(result, row, 1)
                                                 ? std::numeric_limits<double>::quiet_NaN()
                                                 : std::strtod(PQgetvalue(result, row, 1), nullptr);
    }
    PQclear(result);
    return values;
}

}  // namespace kuvra::test
