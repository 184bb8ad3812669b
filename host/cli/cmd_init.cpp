#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/output_place.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "db/database.hpp"

namespace kuvra::host {

namespace {

// The tables go into the schema that unqualified names create in: the
// first existing one on the URI's search_path (by default public).
int init_on_server(const std::string& uri) {
    auto db = connect_database(uri, default_wait);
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
        // A database of an earlier version gets the steps since.
        tell(db->label() + ": a kuvra database already; " + upgrade_text(upgrade_database(uri, default_wait)));
        return exit_ok;
    }
    // With the tables in which a run shared by several processes keeps its
    // state.
    db->begin_writing()->commit();
    tell("created the kuvra tables in " + db->label());
    return exit_ok;
}

}  // namespace

int init_command(const InitArguments& arguments) {
    database_argument("FILE", arguments.file);
    if (database_kind(arguments.file) == DatabaseKind::server) return init_on_server(arguments.file);
    place_to_write("FILE", arguments.file, PlaceKind::file, "a database file");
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
        // A file of an earlier version gets the steps since.
        tell(database_label(arguments.file) + ": a kuvra database already; " +
             upgrade_text(upgrade_database(arguments.file, default_wait)));
        return exit_ok;
    }
    fill_database(arguments.file, default_wait, false, {}, {});
    tell("created the kuvra database " + database_label(arguments.file));
    return exit_ok;
}

}  // namespace kuvra::host
