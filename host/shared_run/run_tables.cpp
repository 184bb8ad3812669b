/*
 * Sets up a server for shared runs by running the two SQL scripts whose tables are not there yet.
 */
#include "run_tables.hpp"

#include "pg_schema_text.hpp"
#include "run_tables_text.hpp"

namespace kuvra::host::shared_run {

namespace {

bool exists(PgLink& link, const char* table) {
    return link.run("SELECT to_regclass($1) IS NOT NULL", {std::string(table)}).text(0, 0) == "t";
}

}  // namespace

// One table stands for each script: msp for the first, kuvra_run for the second. A failure in
// either script rolls back both.
bool create_missing_tables(PgLink& link) {
    return link.transaction([](PgLink& l) {
        bool created = false;
        if (!exists(l, "msp")) {
            l.run_script(pg_schema_sql);
            created = true;
        }
        if (!exists(l, "kuvra_run")) {
            l.run_script(run_tables_sql);
            created = true;
        }
        return created;
    });
}

}  // namespace kuvra::host::shared_run
