#include <filesystem>
#include <system_error>

#include "commands.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "runtime/database_uri.h"
#include "shared_run/pg_link.hpp"
#include "shared_run/run_tables.hpp"
#include "store.hpp"

namespace kuvra::host {

int init_command(const InitArguments& arguments) {
    if (runtime::is_postgres_uri(arguments.file)) {
        shared_run::PgLink link(arguments.file, store::default_wait);
        const bool created = shared_run::create_missing_tables(link);
        tell(link.shown() + (created ? ": created the kuvra tables and the run tables"
                                     : ": the kuvra tables and the run tables are there already; left as they are"));
        return exit_ok;
    }
    const std::filesystem::path file = arguments.file;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        try {
            store::open_existing(file, Connection::Access::inspect, store::default_wait);
        } catch (const DataError& refused) {
            throw DataError(std::string(refused.what()) + "; init leaves it as it is");
        }
        tell(file.string() + ": a kuvra database already; left as it is");
        return exit_ok;
    }
    store::create_file(file, {});
    tell("created the kuvra database " + file.string());
    return exit_ok;
}

}  // namespace kuvra::host
