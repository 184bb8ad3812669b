// What a server applies to one session of the program, so that a client
// that stops or vanishes frees what it holds; the connection (db/pg/)
// applies it, the parts above choose it.
#pragma once

#include <chrono>

namespace kuvra::host {

// What the server itself applies to the session beside its keepalives and
// TCP user timeout (which mirror the connection's own): a zero leaves the
// server's setting as it is. The client waits for an answer as long as the
// statement bound (the server's, or pg::statement_allowance when it has none)
// plus the time in which the network gives up on a silent peer.
struct SessionBounds {
    std::chrono::milliseconds idle_in_transaction{0};
    std::chrono::milliseconds statement{0};
    std::chrono::milliseconds lock{0};  // zero: the connection's wait
};

}  // namespace kuvra::host
