// Which kind of database a database argument names, and how to show it.
// An argument that begins with "postgresql://" or "postgres://" is a
// connection URI of a PostgreSQL server; anything else is the path of an
// embedded database file.
//
// A URI can spell its password in many ways: in the user part
// ("u:secret@"), as a "password" parameter whose name has %XX escapes
// ("%70assword=", "p%61ssw%6Frd="), or in several "password" parameters of
// which the client library keeps the last. What the password is, is asked
// of the client library's own parser, so that no spelling it accepts is
// shown.
#pragma once

#include <string>
#include <string_view>

namespace kuvra::runtime {

bool is_postgres_uri(std::string_view database);

// Whether `database`, no URI, reads as one mistyped: a word of letters
// alone that begins "postg" in any case ("postgres", "postgressql",
// "postgre"), then a ':' and what follows, as "postgres:/x",
// "postgresql:x" and "postgressql://x" do. Whether a file of that name is
// meant is the host's to decide; the library takes it for a file.
bool is_mistyped_postgres_uri(std::string_view database);

// A mistyped URI (above) as it may be shown: as typed, with every password
// masked as in the URI it was meant as ("postgres:/u:***@h/db").
std::string shown_mistyped_uri(std::string_view database);

// The argument as it may be shown in a message or an output: a URI as
// written with the value of every place that holds a password (the user
// part after its ':', every parameter whose name decodes to "password")
// replaced by "***"; a file path unchanged. A URI the client library cannot
// parse is masked the same way, by its text alone, and so is a parameter
// whose name has an escape that does not decode (it might have been
// "password").
std::string shown_database(std::string_view database);

// `text` (a message that may quote the URI or parts of it, such as a
// client library's error) with every occurrence of a password replaced by
// "***": the password as the client library reads it from the URI, every
// value shown_database masks as written in the URI and with its %XX escapes
// decoded, and the value of PGPASSWORD when it is set (the client library
// uses it when the URI has no password). A file path masks nothing.
std::string without_password(std::string text, std::string_view database);

}  // namespace kuvra::runtime
