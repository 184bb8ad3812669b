#include "shared_run_support.hpp"

#include "child_process.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kuvra_test::shared {

namespace {

// Loans of varied terms over five concepts, keys in three parts per KEY_A;
// every fourth has a scheduled payment a year after its date. The old
// installment has a fraction, which no calculation gives.
std::string loans_sql(int loans) {
    const std::string n = std::to_string(loans);
    return "INSERT INTO CMP VALUES ('STD', 'STD', 'NOMINAL'), ('EQ', 'EQUAL', 'NOMINAL'), "
           "('EFF', 'STD', 'EFFECTIVE'), ('FACE', 'FACE', 'NOMINAL'), ('TRCE', 'TRACE', 'NOMINAL');"
           "INSERT INTO SETTINGS VALUES ('EQUAL', 'MSP:CuotaFija', 'S'), ('EFFECTIVE', 'MSP:TipInt', 'A'), "
           "('EFFECTIVE', 'MSP:NPer', '4'), ('FACE', 'MSP:VlrFutNor', 'S'), ('TRACE', 'MSP:Debug', '1');"
           "INSERT INTO MSP (KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, CALENDAR, "
           "Cuota) SELECT 'L' || lpad((i / 3)::text, 7, '0'), 'B' || (i % 3), "
           "(ARRAY['STD', 'EQ', 'EFF', 'FACE', 'TRCE', 'STD', 'STD'])[1 + (i * 7) % 7], "
           "date '2000-01-01' + ((i * 37) % 14000)::integer, 1000.0 * (1 + (i * 7919) % 5000) + 0.25 * (i % 4), "
           // A term of whole installment periods after the grace: every
           // loan keeps the rule of what a loan is, and none is held.
           "(CASE WHEN i % 4 = 0 THEN 30 * ((i / 4) % 6) ELSE 0 END + "
           "(ARRAY[30, 30, 90, 180, 365])[1 + (i * 13) % 5] * (1 + (i * 31) % 40))::integer, "
           "(ARRAY[30, 30, 90, 180, 365])[1 + (i * 13) % 5], ((i * 104729) % 4000) / 100.0, "
           "(ARRAY[30, 90])[1 + i % 2], CASE WHEN i % 4 = 0 THEN (30 * ((i / 4) % 6))::integer ELSE 0 END, "
           "CASE WHEN i % 3 = 0 THEN 'J' ELSE '' END, i + 0.25 FROM generate_series(0::bigint, " + n + " - 1) i;"
           "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) SELECT KEY_A, KEY_B, DATE + 365, Valor / 5, 'scheduled' "
           "FROM MSP WHERE Cuota::bigint % 4 = 0 ORDER BY KEY_A, KEY_B;"
           "CREATE TABLE old_installments AS SELECT KEY_A, KEY_B, Cuota FROM MSP;"
           "CREATE TABLE saves_seen (KEY_A text, KEY_B text);"
           "CREATE FUNCTION note_save() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN INSERT INTO saves_seen VALUES (NEW.KEY_A, NEW.KEY_B); RETURN NEW; END $$;"
           "CREATE TRIGGER note_save AFTER UPDATE OF Cuota ON MSP FOR EACH ROW EXECUTE FUNCTION note_save();"
           "ANALYZE;";
}

}  // namespace

Process::Process(const std::vector<std::string>& arguments, const fs::path& output)
    : BackgroundChild([&] {
          std::vector<std::string> command{KUVRA_PROGRAM};
          command.insert(command.end(), arguments.begin(), arguments.end());
          return command;
      }(), output) {}

Finished run_kuvra(const std::vector<std::string>& arguments) {
    TemporaryFolder folder;
    Process process(arguments, folder / "output");
    const int status = process.wait();
    return {status, process.output()};
}

Sql::Sql(const std::string& uri) : connection_(pg_connect_or_throw(uri)) {
    PQclear(PQexec(connection_, "SET client_min_messages = warning"));
}

Sql::~Sql() { PQfinish(connection_); }

void Sql::exec(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const auto status = PQresultStatus(result);
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(message + sql);
}

std::string Sql::value(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error(message + sql);
    }
    std::string value = PQntuples(result) == 0 ? "" : PQgetisnull(result, 0, 0) ? "NULL" : PQgetvalue(result, 0, 0);
    PQclear(result);
    return value;
}

LoanDatabase::LoanDatabase(int loans, const PgCluster& cluster)
    : database_(cluster), uri_(database_.uri()), sql_(std::make_unique<Sql>(uri_)) {
    const Finished init = run_kuvra({"init", uri_});
    if (init.status != 0) throw std::runtime_error("kuvra init failed: " + init.output);
    sql_->exec(loans_sql(loans));
}

void LoanDatabase::reset() {
    sql_->exec(
        "UPDATE MSP SET Cuota = o.Cuota FROM old_installments o WHERE MSP.KEY_A = o.KEY_A AND MSP.KEY_B = o.KEY_B;"
        "TRUNCATE saves_seen");
}

void LoanDatabase::claim_once_joined(int processes) {
    sql_->exec(
        "CREATE FUNCTION all_joined() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "WHILE (SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = NEW.RUN) < " + std::to_string(processes) +
        " LOOP PERFORM pg_sleep(0.01); END LOOP; RETURN NEW; END $$;"
        "CREATE TRIGGER all_joined BEFORE UPDATE OF STATE ON KUVRA_CHUNK FOR EACH ROW "
        "WHEN (OLD.STATE = 'pending' AND NEW.STATE = 'claimed') EXECUTE FUNCTION all_joined()");
}

std::string LoanDatabase::sessions() {
    return sql_->value(
        "SELECT string_agg(format(E'\\n  pid %s %s [%s] %s%s, in its transaction %s s, its statement %s s, "
        "blocked by %s: %s', pid, application_name, client_port, state, coalesce(' waiting for ' || wait_event_type || "
        "'/' || wait_event, ''), round(extract(epoch FROM now() - xact_start)::numeric, 1), "
        "round(extract(epoch FROM now() - query_start)::numeric, 1), pg_blocking_pids(pid), left(query, 120)), '' "
        "ORDER BY pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
}

std::map<std::string, std::string> installments_at(const std::string& uri) {
    std::map<std::string, std::string> result;
    PGconn* connection = pg_connect_or_throw(uri);
    PGresult* rows = PQexec(connection, "SELECT KEY_A || '/' || KEY_B, Cuota FROM MSP");
    if (PQresultStatus(rows) != PGRES_TUPLES_OK) {
        const std::string reason = PQresultErrorMessage(rows);
        PQclear(rows);
        PQfinish(connection);
        throw std::runtime_error("cannot read the installments: " + reason);
    }
    for (int row = 0; row < PQntuples(rows); ++row) {
        result[PQgetvalue(rows, row, 0)] = PQgetisnull(rows, row, 1) ? "NULL" : PQgetvalue(rows, row, 1);
    }
    PQclear(rows);
    PQfinish(connection);
    return result;
}

std::map<std::string, std::string> LoanDatabase::installments() { return installments_at(uri_); }

std::int64_t LoanDatabase::saved_twice() {
    return sql_->number("SELECT count(*) FROM (SELECT 1 FROM saves_seen GROUP BY KEY_A, KEY_B HAVING count(*) > 1) t");
}

std::map<std::string, std::string> single_process_installments(int loans) {
    LoanDatabase reference(loans);
    const Finished run = run_kuvra({"run", reference.uri(), "--threads", "2"});
    if (run.status != 0) throw std::runtime_error("the single-process run failed: " + run.output);
    return reference.installments();
}

std::string first_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got, std::int64_t& differences) {
    differences = 0;
    std::string first;
    for (const auto& [key, value] : want) {
        const auto found = got.find(key);
        const std::string other = found == got.end() ? "(no loan)" : found->second;
        if (other != value && differences++ == 0) first = key + " holds " + other + ", want " + value;
    }
    differences += static_cast<std::int64_t>(got.size() > want.size() ? got.size() - want.size() : 0);
    return first;
}

std::string primary_or_standby_uri(const PgCluster& primary, const PgCluster& standby, const std::string& name) {
    return "postgresql://kuvra_admin:" + primary.admin_password() + "@127.0.0.1:" + std::to_string(primary.port()) +
           ",127.0.0.1:" + std::to_string(standby.port()) + "/" + name + "?target_session_attrs=read-write";
}

std::string named(const std::string& uri, const std::string& name) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "application_name=" + name;
}

nlohmann::json status_of(const std::string& uri) {
    const Finished status = run_kuvra({"status", uri, "--json"});
    if (status.status != 0) throw std::runtime_error("kuvra status failed: " + status.output);
    return nlohmann::json::parse(status.output);
}

}  // namespace kuvra_test::shared
