// A shared run keeps state on its server sessions for its whole length: the
// bounds the server applies to them, the save's temporary table, the
// workers' prepared statements. A pooler that lends a server session for
// one transaction at a time hands that state to other clients, and gives
// the run sessions without it. However the run finds that out (KUVRA_PG_POOLED,
// a marker another connection sees, the library's statements missing, the
// save's table gone), it ends with the same one line that says what to give
// it instead.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "run/library_failure.hpp"

namespace kuvra::host::shared_run {

// `label`: the URI as messages show it; `found`: how it was found out.
inline std::string needs_a_session(const std::string& label, std::string_view command, std::string_view found) {
    return label + ": " + std::string(command) + " needs a server session of its own for the whole run, and " +
           std::string(found) +
           ": connect straight to the server, or through a pool in session mode, and leave KUVRA_PG_POOLED unset for " +
           std::string(command);
}

// A failure the library reported as its thread's server session shared
// with other clients: its prepared statements missing, or another client's
// there.
inline bool shared_session_failure(const std::exception& failure) {
    return library_failure_kind(failure) == KUVRA_ERROR_SESSION_LENT;
}

}  // namespace kuvra::host::shared_run
