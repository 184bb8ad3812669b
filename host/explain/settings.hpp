// The six per-concept settings a call looked up (the library's figures of
// the call give them, in its order, with the concept code of each and its
// answer), whether each is stored, and what it means, as the program
// explains it to a person.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "explain/traced_call.hpp"

namespace kuvra::host::settings {

struct Applied {
    std::string key;
    std::string concept_code;           // the concept it was looked up under
    std::optional<std::string> stored;  // none: not stored, read as setting_keys::not_stored
    std::string meaning;
};

// What is stored for a key under a concept code; none: nothing.
using StoredSetting = std::function<std::optional<std::string>(const std::string& concept_code, const std::string& key)>;

// The settings the call `result` looked up, with what `stored` says of
// each. `trace_forced`: the trace was turned on for the explanation,
// whatever "MSP:Debug" says.
std::vector<Applied> explain(const TracedCall& result, const StoredSetting& stored, bool trace_forced);

}  // namespace kuvra::host::settings
