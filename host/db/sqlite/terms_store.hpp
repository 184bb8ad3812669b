// The versions of the loans' terms (db/terms_versions.hpp) in an SQLite
// file's KUVRA_TERMS table.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite/sqlite.hpp"

namespace kuvra::host::store {

bool has_terms_table(Connection& db);

// Newest first; none without the table.
std::vector<TermsVersion> terms_versions(Connection& db, std::string_view key_a, std::string_view key_b);
void each_terms_version(Connection& db, const std::function<void(const TermsVersion&)>& visit);
// Inside the caller's write transaction, on a file with the table: the
// version as it is (a copy's).
void insert_terms_version(Connection& db, const TermsVersion& version);
// Inside the caller's write transaction, on a file with the table: checks,
// writes the loan's row and marks through `database`'s reads, numbers and
// records `version` (Database::save_terms_versions).
void save_terms_version(Connection& db, Database& database, TermsVersion& version);

}  // namespace kuvra::host::store
