// This process as a run's records name it: the host it runs on and its
// process id, in the shared run's tables on a server and in the record a
// run on a file keeps.
#pragma once

#include <cstdint>
#include <string>

namespace kuvra::host {

struct ProcessName {
    std::string host;
    std::int64_t pid = 0;
};

// The host name ("localhost" when it has none) and the process id.
ProcessName this_process();

}  // namespace kuvra::host
