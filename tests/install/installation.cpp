#include "installation.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kuvra.h"

namespace kuvra_test {

namespace {

std::string major_version() {
    const std::string version = KUVRA_VERSION;
    return version.substr(0, version.find('.'));
}

}  // namespace

std::string soname() { return "libkuvra.so." + major_version(); }

std::vector<InstalledFile> installed_files() {
    const std::string lib = KUVRA_INSTALL_LIBDIR, include = KUVRA_INSTALL_INCLUDEDIR;
    const std::string cmake = lib + "/cmake/kuvra/", docs = std::string(KUVRA_INSTALL_DOCDIR) + "/examples/";
    const std::string library_file = "libkuvra.so." KUVRA_VERSION;
    return {
        {lib + "/" + library_file, ""},
        {lib + "/" + soname(), library_file},
        {lib + "/libkuvra.so", soname()},
        {include + "/kuvra.h", ""},
        {include + "/kuvra_version.h", ""},
        {include + "/kuvra.hpp", ""},
        {lib + "/pkgconfig/kuvra.pc", ""},
        {cmake + "kuvraConfig.cmake", ""},
        {cmake + "kuvraConfigVersion.cmake", ""},
        {cmake + "kuvraTargets.cmake", ""},
        {std::string(KUVRA_INSTALL_BINDIR) + "/kuvra", ""},
        {std::string(KUVRA_INSTALL_MANDIR) + "/man1/kuvra.1", ""},
        {docs + "example_host.c", ""},
        {docs + "example_host.cpp", ""},
        {docs + "CMakeLists.txt", ""},
    };
}

std::string resolved_library(const fs::path& binary, const std::string& name) {
    const ChildOutcome listing = run_child({"ldd", binary.string()});
    std::istringstream lines(listing.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "\tlibkuvra.so.1 => /opt/kuvra/lib/libkuvra.so.1 (0x...)"
        std::istringstream words(line);
        std::string library, arrow, path;
        if (words >> library >> arrow >> path && library == name && arrow == "=>") {
            return path == "not" ? "" : path;
        }
    }
    return "";
}

ChildOutcome run_checked(const std::vector<std::string>& command, const ChildLaunch& launch) {
    ChildOutcome outcome = run_child(command, launch);
    EXPECT_EQ(outcome.status, 0) << command_text(command) << "\n" << outcome.out << outcome.err;
    return outcome;
}

Installation::Installation() : prefix_(work_ / "prefix") {
    const std::vector<std::string> install = {KUVRA_CMAKE_COMMAND, "--install", KUVRA_BUILD_DIR, "--prefix",
                                              prefix_.string()};
    const ChildOutcome outcome = run_child(install);
    if (outcome.status != 0) failure_ = command_text(install) + " failed:\n" + outcome.out + outcome.err;
}

fs::path Installation::program() const { return prefix_ / KUVRA_INSTALL_BINDIR / "kuvra"; }
fs::path Installation::library() const { return prefix_ / KUVRA_INSTALL_LIBDIR / soname(); }
fs::path Installation::pkg_config_dir() const { return prefix_ / KUVRA_INSTALL_LIBDIR / "pkgconfig"; }
fs::path Installation::examples() const { return prefix_ / KUVRA_INSTALL_DOCDIR / "examples"; }
fs::path Installation::man_page() const { return prefix_ / KUVRA_INSTALL_MANDIR / "man1" / "kuvra.1"; }

}  // namespace kuvra_test
