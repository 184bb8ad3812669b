// A text in the OpenMetrics format read by the parser of the Debian package
// python3-prometheus-client (openmetrics_families.py), which refuses any
// line out of the format's grammar, a family declared twice or after its
// samples, and a text without '# EOF' last.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kuvra_test {

// The families of `exposition` by name, each {"name", "type", "unit",
// "help", "samples": [{"name", "labels", "value"}]}; written into `folder`
// for the parser. A failure of the test, and none, when it refuses the text.
std::map<std::string, nlohmann::json> openmetrics_families(const std::filesystem::path& folder,
                                                           const std::string& exposition);

// The value of the one sample of `family` whose labels are `labels`; a
// failure of the test, and -1, when there is none.
double openmetrics_value(const std::map<std::string, nlohmann::json>& families, const std::string& family,
                         const nlohmann::json& labels = nlohmann::json::object());

}  // namespace kuvra_test
