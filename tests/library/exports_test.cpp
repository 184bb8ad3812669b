// The shared object exports the C API of kuvra.h and nothing else: no
// symbol of the implementation and none of the C++ standard library's
// templates. Each export carries the version node of the minor version that
// added it, for good, and each node inherits the one before; the file and
// its SONAME are named after the version.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kuvra.h"

namespace kuvra_test {
namespace {

struct DynamicSymbol {
    char type;
    std::string name;          // without its version
    std::string version;       // the version node after "@" or "@@", if any
    bool default_version;      // "@@": the version a new link binds to
};

std::string command_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

// The functions kuvra.h declares: each declaration is one line that starts
// with KUVRA_API and names the function before its parameter list.
std::set<std::string> header_functions() {
    std::ifstream header(KUVRA_HEADER_FILE);
    const std::regex declaration(R"(KUVRA_API\s[^(]*?\b([A-Za-z_]\w*)\s*\(.*)");
    std::set<std::string> names;
    std::smatch match;
    for (std::string line; std::getline(header, line);) {
        if (std::regex_match(line, match, declaration)) names.insert(match[1]);
    }
    return names;
}

std::string major_version() {
    const std::string version = KUVRA_VERSION;
    return version.substr(0, version.find('.'));
}

std::vector<DynamicSymbol> defined_dynamic_symbols(const std::string& library, std::string& listing) {
    listing = command_output("nm -D --defined-only '" + library + "' 2>&1");
    std::vector<DynamicSymbol> symbols;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>[@[@]<version>]"
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name) || type.size() != 1) continue;
        DynamicSymbol symbol{type[0], name, "", false};
        if (const auto at = name.find('@'); at != std::string::npos) {
            symbol.name = name.substr(0, at);
            symbol.version = name.substr(name.find_first_not_of('@', at));
            symbol.default_version = name.compare(at, 2, "@@") == 0;
        }
        symbols.push_back(symbol);
    }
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
    const std::set<std::string> api = header_functions();
    ASSERT_TRUE(api.count("KUVRA") == 1 && api.count("kuvra_open") == 1) << "kuvra.h not read: " << KUVRA_HEADER_FILE;
    EXPECT_EQ(exported, api) << "nm printed:\n" << listing;

    // Each entry point is code, bound by default to a version node of this
    // major version ("KUVRA_1.0", later "KUVRA_1.1" ...), so that a library
    // of another major version can be installed beside this one.
    const std::regex node("KUVRA_" + major_version() + "\\.[0-9]+");
    for (const DynamicSymbol& symbol : symbols) {
        if (api.count(symbol.name) == 1) {
            EXPECT_EQ(symbol.type, 'T') << symbol.name;
            EXPECT_TRUE(symbol.default_version && std::regex_match(symbol.version, node))
                << symbol.name << " has the version '" << symbol.version << "'";
        }
    }
    EXPECT_EQ(version_nodes.count("KUVRA_" + major_version() + ".0"), 1u) << "nm printed:\n" << listing;
}

// The version node of every function of the API: that of the minor version
// which added it. A host linked against a function binds to its node, so a
// function that moved to another node would no longer be found by hosts
// built before the move.
const std::map<std::string, std::string> kVersionNodes = {
    {"KUVRA", "KUVRA_1.0"},
    {"kuvra_open", "KUVRA_1.0"},
    {"kuvra_close", "KUVRA_1.0"},
    {"kuvra_error", "KUVRA_1.0"},
    {"kuvra_libversion", "KUVRA_1.0"},
    {"kuvra_record", "KUVRA_1.0"},
    {"kuvra_record_size", "KUVRA_1.0"},
    {"kuvra_begin", "KUVRA_1.0"},
    {"kuvra_end", "KUVRA_1.0"},
    {"kuvra_last_schedule", "KUVRA_1.0"},
    {"kuvra_force_trace", "KUVRA_1.1"},
    {"kuvra_last_call", "KUVRA_1.2"},
    {"kuvra_open_rows", "KUVRA_1.2"},
    {"kuvra_error_kind", "KUVRA_1.3"},
};

// The version nodes the library defines, each with the node it inherits
// (empty for none), from readelf's listing of the version definitions:
//   "  0x001c: Rev: 1  Flags: none  Index: 2  Cnt: 1  Name: KUVRA_1.0"
//   "  0x0054: Parent 1: KUVRA_1.0"
std::map<std::string, std::string> version_parents(const std::string& listing) {
    const std::regex definition(R"(.*\bFlags: (\S+) .*\bName: (\S+)\s*)");
    const std::regex parent(R"(.*\bParent 1: (\S+)\s*)");
    std::map<std::string, std::string> parents;
    std::string last_node;
    std::istringstream lines(listing);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, definition)) {
            last_node = match[1] == "BASE" ? "" : match[2].str();  // the base names the file itself
            if (!last_node.empty()) parents[last_node] = "";
        } else if (std::regex_match(line, match, parent) && !last_node.empty()) {
            parents[last_node] = match[1];
        }
    }
    return parents;
}

TEST(Exports, EachFunctionKeepsTheVersionNodeThatAddedIt) {
    const std::set<std::string> api = header_functions();
    std::set<std::string> listed;
    for (const auto& [name, node] : kVersionNodes) listed.insert(name);
    EXPECT_EQ(api, listed) << "every function of kuvra.h, and only those, has its version node here";

    std::string listing;
    for (const DynamicSymbol& symbol : defined_dynamic_symbols(KUVRA_LIBRARY_PATH, listing)) {
        const auto expected = kVersionNodes.find(symbol.name);
        if (expected != kVersionNodes.end()) {
            EXPECT_EQ(symbol.version, expected->second) << symbol.name;
        }
    }

    // Each minor version's node inherits the previous one, back to KUVRA_1.0.
    const std::string definitions = command_output("readelf -V --wide '" KUVRA_LIBRARY_PATH "' 2>&1");
    const std::map<std::string, std::string> parents = version_parents(definitions);
    const std::map<std::string, std::string> expected_parents = {
        {"KUVRA_1.0", ""}, {"KUVRA_1.1", "KUVRA_1.0"}, {"KUVRA_1.2", "KUVRA_1.1"}, {"KUVRA_1.3", "KUVRA_1.2"}};
    EXPECT_EQ(parents, expected_parents) << definitions;
}

// libkuvra.so.MAJOR.MINOR.PATCH with the SONAME libkuvra.so.MAJOR, after
// the version the header carries, and the library reports that version.
TEST(Exports, FileSonameAndReportedVersionFollowTheHeader) {
    EXPECT_EQ(std::filesystem::path(KUVRA_LIBRARY_PATH).filename(), "libkuvra.so." KUVRA_VERSION);
    const std::string dynamic = command_output("readelf -d '" KUVRA_LIBRARY_PATH "' 2>&1");
    EXPECT_NE(dynamic.find("Library soname: [libkuvra.so." + major_version() + "]"), std::string::npos) << dynamic;

    const std::unique_ptr<void, int (*)(void*)> library(dlopen(KUVRA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL), dlclose);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto libversion = reinterpret_cast<decltype(&kuvra_libversion)>(dlsym(library.get(), "kuvra_libversion"));
    ASSERT_NE(libversion, nullptr) << dlerror();
    EXPECT_STREQ(libversion(), KUVRA_VERSION);
}

}  // namespace
}  // namespace kuvra_test
