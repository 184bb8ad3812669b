// A server's or libpq's message as the program shows it, and what the
// server's state codes say about the connection: for the program's
// connection and its sessions alone (db/pg/).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kuvra::host::pg {

// SQLSTATE of a lock that was not granted within lock_timeout.
inline constexpr std::string_view lock_not_available = "55P03";

// The message on one line by runtime's rule, its sentences kept apart,
// without the doubled spaces libpq writes after a severity ("FATAL:  ...").
std::string one_line(std::string_view message);

// A libpq or server message, safe to show: on one line, every spelling of
// the password masked by runtime's one rule for it (as libpq reads it, as
// the URI writes it, PGPASSWORD's value).
std::string scrubbed(std::string message, const std::string& uri);

// The same for a message about the URI itself (libpq cannot parse it, or
// cannot connect with it), which may quote it or pieces of it: the URI
// quoted whole is shown as everywhere else, and a quoted piece that the URI
// as shown does not hold (it would be part of a password that libpq did
// not read as one) is left out too.
std::string scrubbed_quoting_the_uri(std::string message, const std::string& uri, const std::string& shown);

// A wait in seconds, as messages write it.
std::string seconds_text(std::chrono::milliseconds wait);

// The server's state codes that mean the connection, not the statement,
// failed: connection exceptions, and the server shutting down or starting.
bool connection_state(std::string_view state);

}  // namespace kuvra::host::pg
