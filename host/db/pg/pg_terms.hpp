// The versions of the loans' terms (db/terms_versions.hpp) on a PostgreSQL
// server: the table KUVRA_TERMS (made by the steps of db/pg/schema_steps.hpp).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/pg/pg_connection.hpp"

namespace kuvra::host::pg {

bool has_terms_table(Connection& db);
// Newest first; none without the table.
std::vector<TermsVersion> terms_versions(Connection& db, std::string_view key_a, std::string_view key_b);
void each_terms_version(Connection& db, const std::function<void(const TermsVersion&)>& visit);
// Inside the caller's transaction: the version as it is (a copy's).
void insert_terms_version(Connection& db, const TermsVersion& version);
// Saves the versions in one transaction of the program's idiom
// (Connection::transaction): a COMMIT whose answer was lost is asked of
// the server again, by whether the first version is recorded as it was
// numbered and timed.
void save_terms_versions(Connection& db, std::vector<TermsVersion>& versions);

}  // namespace kuvra::host::pg
