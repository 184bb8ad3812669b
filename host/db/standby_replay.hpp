// What a run's end learned of the standbys streaming from the server it ran
// on: how many there were and how many had replayed the run's end. A type of
// db/'s interface, so that the runs above it can report it without reaching
// into the engine that looks (db/pg/pg_replication.hpp).
#pragma once

#include <string>

namespace kuvra::host {

struct StandbyReplay {
    int streaming = 0;     // standbys streaming from the server at the first look
    int replayed = 0;      // of them, those that replayed up to the point
    int unknown = 0;       // WAL senders whose state the role may not read (pg_monitor may)
    double seconds = 0;    // how long it looked
    std::string failure;   // why the positions could not be read; empty when they could
    // There was a standby streaming, and every one replayed up to the point.
    bool confirmed() const { return failure.empty() && unknown == 0 && streaming > 0 && replayed == streaming; }
};

}  // namespace kuvra::host
