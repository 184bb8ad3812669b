#include "db/schema_version.hpp"

namespace kuvra::host {

std::string upgrade_text(const SchemaUpgrade& upgrade) {
    if (upgrade.added.empty()) {
        if (upgrade.to == upgrade.from) return "left as it is";
        return "recorded as version " + std::to_string(upgrade.to);
    }
    std::string text = "added " + upgrade.added.front();
    for (std::size_t i = 1; i < upgrade.added.size(); ++i) {
        text += (i + 1 == upgrade.added.size() ? " and " : ", ") + upgrade.added[i];
    }
    return text;
}

std::string newer_version_text(const std::string& label, int found, int known) {
    return label + ": the kuvra tables are of version " + std::to_string(found) + ", made by a later kuvra; this one " +
           "knows versions up to " + std::to_string(known);
}

}  // namespace kuvra::host
