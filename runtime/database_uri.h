// Which kind of database a database argument names, and how to show it.
// An argument that begins with "postgresql://" or "postgres://" is a
// connection URI of a PostgreSQL server; anything else is the path of an
// embedded database file.
#pragma once

#include <string>
#include <string_view>

namespace kuvra::runtime {

bool is_postgres_uri(std::string_view database);

// The argument as it may be shown in a message or an output: a URI with
// its password, in the user part or as a "password" parameter, replaced by
// "***"; a file path unchanged.
std::string shown_database(std::string_view database);

// `text` (a message that may quote the URI or parts of it, such as a
// client library's error) with every occurrence of the URI's passwords, as
// written and with their %XX escapes decoded, replaced by "***".
std::string without_password(std::string text, std::string_view database);

}  // namespace kuvra::runtime
