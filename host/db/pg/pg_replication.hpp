// Whether the standbys streaming from a primary have replayed its WAL up to
// a point, as the primary's pg_stat_replication reports their positions.
// A standby counts when it streams and reports a replay position (a WAL
// archiver that only receives, and a logical subscriber, are none); one that
// cascades from another standby is not seen here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/pg/pg_connection.hpp"
#include "db/standby_replay.hpp"

namespace kuvra::host::pg {

using host::StandbyReplay;


// Looks at the standbys streaming from the server `link` reached now, and
// waits (with growing pauses, at most `wait`) until each of them has
// replayed up to `lsn`, a WAL position of that server. A standby that stops
// streaming meanwhile has not. Never throws: a failure to read, the
// connection lost, is the outcome's `failure` (the WAL position means
// nothing on another server).
StandbyReplay wait_for_standbys(Connection& link, const std::string& lsn, std::chrono::milliseconds wait);

// For a command that writes (`command`, as in "kuvra run"): DataError when
// the server `link` reached is a hot standby, which takes no writes, naming
// the command and how to reach the primary. The one place that decides it.
void require_primary(Connection& link, std::string_view command);

}  // namespace kuvra::host::pg
