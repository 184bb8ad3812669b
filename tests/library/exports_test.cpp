// The shared object exports the C API and nothing else: no symbol of the
// implementation and none of the C++ standard library's templates.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace kuvra_test {
namespace {

struct DynamicSymbol {
    char type;
    std::string name;     // without its version
    std::string version;  // the version node after "@" or "@@", if any
};

std::vector<DynamicSymbol> defined_dynamic_symbols(const std::string& library, std::string& listing) {
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    std::vector<DynamicSymbol> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    char line[4096];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        listing += line;
        // "<address> <type> <name>[@[@]<version>]"
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name) || type.size() != 1) continue;
        DynamicSymbol symbol{type[0], name, ""};
        if (const auto at = name.find('@'); at != std::string::npos) {
            symbol.name = name.substr(0, at);
            symbol.version = name.substr(name.find_first_not_of('@', at));
        }
        symbols.push_back(symbol);
    }
    pclose(pipe);
    return symbols;
}

TEST(Exports, LibraryExportsExactlyTheCApi) {
    std::string listing;
    const std::vector<DynamicSymbol> symbols = defined_dynamic_symbols(KUVRA_LIBRARY_PATH, listing);
    ASSERT_FALSE(symbols.empty()) << "nm printed:\n" << listing;

    std::set<std::string> version_nodes;
    for (const DynamicSymbol& symbol : symbols) {
        if (!symbol.version.empty()) version_nodes.insert(symbol.version);
    }

    // The one kind of symbol tolerated beside the API: the absolute symbol
    // ("A") the linker adds to name a version node of the version script,
    // and only when the API's symbols carry that version. Anything else that
    // appears is ours or the standard library's, and fails.
    std::set<std::string> exported;
    for (const DynamicSymbol& symbol : symbols) {
        const bool version_node = symbol.type == 'A' && version_nodes.count(symbol.name) == 1;
        if (!version_node) exported.insert(symbol.name);
    }
    const std::set<std::string> api = {"KUVRA",        "kuvra_open",        "kuvra_close", "kuvra_error",
                                       "kuvra_record", "kuvra_record_size", "kuvra_begin", "kuvra_end",
                                       "kuvra_last_schedule"};
    EXPECT_EQ(exported, api) << "nm printed:\n" << listing;

    // Each entry point is code.
    for (const DynamicSymbol& symbol : symbols) {
        if (api.count(symbol.name) == 1) {
            EXPECT_EQ(symbol.type, 'T') << symbol.name;
        }
    }
}

}  // namespace
}  // namespace kuvra_test
