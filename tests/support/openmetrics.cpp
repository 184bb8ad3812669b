#include "openmetrics.h"

#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"

namespace kuvra_test {

std::map<std::string, nlohmann::json> openmetrics_families(const std::filesystem::path& folder,
                                                           const std::string& exposition) {
    const std::filesystem::path file = folder / "metrics.txt";
    std::ofstream(file, std::ios::binary) << exposition;
    const ChildOutcome parsed = run_child({"/usr/bin/python3", KUVRA_OPENMETRICS_PARSER, file.string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err << exposition;
    std::map<std::string, nlohmann::json> families;
    if (parsed.status != 0) return families;
    for (const auto& family : nlohmann::json::parse(parsed.out)) families[family["name"]] = family;
    return families;
}

double openmetrics_value(const std::map<std::string, nlohmann::json>& families, const std::string& family,
                         const nlohmann::json& labels) {
    const auto found = families.find(family);
    if (found == families.end()) {
        ADD_FAILURE() << "no family " << family;
        return -1;
    }
    for (const auto& sample : found->second["samples"]) {
        if (sample["labels"] == labels) return sample["value"].get<double>();
    }
    ADD_FAILURE() << family << " has no sample " << labels.dump() << ": " << found->second.dump();
    return -1;
}

}  // namespace kuvra_test
