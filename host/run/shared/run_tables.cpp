#include "run/shared/run_tables.hpp"

namespace kuvra::host::shared_run {

std::string process_lease_sql(const std::string& row) {
    // A row's JSON holds the columns the table has.
    return "coalesce((to_jsonb(" + row + ") ->> 'lease_seconds')::double precision, 30)";
}

}  // namespace kuvra::host::shared_run
