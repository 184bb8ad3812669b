#include "base/process_name.hpp"

#include <unistd.h>

#include <cstdio>

namespace kuvra::host {

ProcessName this_process() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "localhost");
    return {name, static_cast<std::int64_t>(::getpid())};
}

}  // namespace kuvra::host
