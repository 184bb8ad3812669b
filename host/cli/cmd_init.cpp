#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "db/database.hpp"
#include "db/pg/pg_connection.hpp"
#include "db/pg/pg_database.hpp"
#include "db/pg/pg_history.hpp"
#include "db/pg/pg_rows.hpp"
#include "run/shared/run_tables.hpp"

namespace kuvra::host {

namespace {

// The tables go into the schema that unqualified names create in: the
// first existing one on the URI's search_path (by default public).
int init_on_server(const std::string& uri) {
    auto db = connect_pg_database(uri, default_wait);
    // Even a database that is complete already: init is a command that
    // writes, and says so on a server that takes no writes.
    db->require_writable("kuvra init");
    if (!db->holds_no_kuvra_table()) {
        if (auto missing = db->missing_schema(); !missing.empty()) {
            throw DataError(db->label() + ": not a kuvra database: " + missing + "; init leaves it as it is");
        }
        // Tables made by an older schema may hold rows that today's checks
        // refuse (NaN): they are named before anything is added.
        try {
            db->validate();
        } catch (const DataError& refused) {
            throw DataError(std::string(refused.what()) + "; init leaves it as it is");
        }
        // A database made before runs were shared gets the run tables, one
        // made before the schema kept NaN out gets those checks, and one
        // made before the history of changes was kept gets its table.
        std::vector<std::string> added;
        if (shared_run::create_run_tables(uri, default_wait)) added.emplace_back("added the run tables");
        {
            pg::Connection checks(uri, default_wait);
            pg::Transaction transaction(checks);
            if (pg::add_missing_nan_checks(checks)) added.emplace_back("added the checks that keep NaN out");
            if (!pg::has_history_table(checks)) {
                pg::create_history_table(checks);
                added.emplace_back("added the history of changes");
            }
            if (shared_run::allow_cancelled_runs(checks)) added.emplace_back("added the state of a cancelled run");
            if (shared_run::keep_process_leases(checks)) added.emplace_back("added the lease of each process");
            transaction.commit();
        }
        std::string done = "left as it is";
        for (std::size_t i = 0; i < added.size(); ++i) {
            if (i == 0) {
                done = added[i];
                continue;
            }
            done += (i + 1 == added.size() ? " and " : ", ") + added[i].substr(std::string_view("added ").size());
        }
        tell(db->label() + ": a kuvra database already; " + done);
        return exit_ok;
    }
    db->begin_writing()->commit();
    // With the tables in which a run shared by several processes keeps its
    // state.
    shared_run::create_run_tables(uri, default_wait);
    tell("created the kuvra tables in " + db->label());
    return exit_ok;
}

}  // namespace

int init_command(const InitArguments& arguments) {
    database_argument("FILE", arguments.file);
    if (database_kind(arguments.file) == DatabaseKind::server) return init_on_server(arguments.file);
    const std::filesystem::path file = arguments.file;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        try {
            // Every row as well: a file made by an older schema may hold one
            // that today's checks refuse (a date in year 0).
            open_database(arguments.file, default_wait)->validate();
        } catch (const DataError& refused) {
            throw DataError(std::string(refused.what()) + "; init leaves it as it is");
        }
        tell(database_label(arguments.file) + ": a kuvra database already; left as it is");
        return exit_ok;
    }
    fill_database(arguments.file, default_wait, false, {}, {});
    tell("created the kuvra database " + database_label(arguments.file));
    return exit_ok;
}

}  // namespace kuvra::host
