#include "hostdata/data_source.h"

#include "hostdata/pg_source.h"
#include "hostdata/sqlite_source.h"
#include "runtime/database_uri.h"

namespace kuvra::hostdata {

std::unique_ptr<DataSource> DataSource::open(const char* database, std::string& error) {
    if (runtime::is_postgres_uri(database)) return PgSource::open(database, error);
    return SqliteSource::open(database, error);
}

}  // namespace kuvra::hostdata
