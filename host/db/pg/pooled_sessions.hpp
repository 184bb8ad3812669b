// Whether this process's server sessions are lent by a pooler for one
// transaction at a time: as KUVRA_PG_POOLED says, and as two connections
// that find themselves on one server session show.
#pragma once

#include <optional>
#include <string>

namespace kuvra::host::pg {

// The value of KUVRA_PG_POOLED when it says that this process's
// connections go through a pooler that lends a server session for one
// transaction ("transaction") or one statement ("statement") at a time, as
// the library reads it; none otherwise. A connection of the program then
// sets nothing on its session (no SET: the next transaction may run on
// another client's server connection, which would keep it): the client
// encoding goes with the startup, and the server's own defaults must
// already give what the readers parse.
std::optional<std::string> lent_sessions();

// True when two connections to `uri` were seen to share one server session,
// as a transaction pooler shares its server connections between clients: a
// marker that one connection sets on its session is there for the other
// one's next transaction (which it then clears). Nothing else is set. A
// pooler that lends the marked session to a third client in between is not
// seen, so false proves nothing; true is never wrong (the marker is random).
// DataError, as a Connection's, when the server cannot be reached; false
// for a URI that libpq cannot read (a Connection's UsageError says why).
bool seen_sharing_a_session(const std::string& uri);

}  // namespace kuvra::host::pg
