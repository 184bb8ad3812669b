#include "installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "kuvra.h"

namespace kuvra_test {

namespace {

std::string major_version() {
    const std::string version = KUVRA_VERSION;
    return version.substr(0, version.find('.'));
}

// The files of an installation but the example hosts, whose folder differs.
std::vector<InstalledFile> files_but_examples() {
    const std::string lib = KUVRA_INSTALL_LIBDIR, include = KUVRA_INSTALL_INCLUDEDIR;
    const std::string cmake = lib + "/cmake/kuvra/";
    const std::string library_file = "libkuvra.so." KUVRA_VERSION;
    const std::string runtime = runtime_package(), development = development_package;
    std::vector<InstalledFile> files = {
        {lib + "/" + library_file, "", runtime},
        {lib + "/" + soname(), library_file, runtime},
        {lib + "/libkuvra.so", soname(), development},
        {include + "/kuvra.h", "", development},
        {include + "/kuvra_version.h", "", development},
        {include + "/kuvra.hpp", "", development},
        {lib + "/pkgconfig/kuvra.pc", "", development},
        {cmake + "kuvraConfig.cmake", "", development},
        {cmake + "kuvraConfigVersion.cmake", "", development},
        {cmake + "kuvraTargets.cmake", "", development},
        {cmake + "kuvraTargets-" KUVRA_BUILD_CONFIG ".cmake", "", development},
        {std::string(KUVRA_INSTALL_BINDIR) + "/kuvra", "", program_package},
        {std::string(KUVRA_INSTALL_DATADIR) + "/bash-completion/completions/kuvra", "", program_package},
        {std::string(KUVRA_INSTALL_DATADIR) + "/zsh/vendor-completions/_kuvra", "", program_package},
    };
    for (const std::string& page : manual_pages()) {
        files.push_back({std::string(KUVRA_INSTALL_MANDIR) + "/man1/" + page + ".1.gz", "", program_package});
    }
    return files;
}

void add_examples(std::vector<InstalledFile>& files, const std::string& folder) {
    for (const char* name : {"example_host.c", "example_host.cpp", "CMakeLists.txt"}) {
        files.push_back({folder + "/examples/" + name, "", development_package});
    }
}

}  // namespace

std::string runtime_package() { return "libkuvra" + major_version(); }

std::vector<std::string> manual_pages() {
    // The pages are the files of packaging/man, as the build takes them.
    std::vector<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(KUVRA_SOURCE_DIR "/packaging/man")) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".1.in";
        if (name.size() > suffix.size() && name.ends_with(suffix)) pages.push_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

std::string soname() { return "libkuvra.so." + major_version(); }

std::vector<InstalledFile> installed_files() {
    std::vector<InstalledFile> files = files_but_examples();
    add_examples(files, KUVRA_INSTALL_DOCDIR);
    return files;
}

std::vector<InstalledFile> packaged_files() {
    std::vector<InstalledFile> files = files_but_examples();
    const std::string doc = std::string(KUVRA_INSTALL_DATAROOTDIR) + "/doc/";
    add_examples(files, doc + development_package);
    for (const std::string& package : {runtime_package(), development_package, program_package}) {
        files.push_back({doc + package + "/copyright", "", package});
        files.push_back({doc + package + "/changelog.Debian.gz", "", package});
    }
    return files;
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

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string gunzipped(const fs::path& file) {
    const ChildOutcome outcome = run_child({"gzip", "-dc", file.string()});
    EXPECT_EQ(outcome.status, 0) << "gzip -dc " << file << ": " << outcome.err;
    return outcome.status == 0 ? outcome.out : "";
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
fs::path Installation::man_page(const std::string& name) const {
    return prefix_ / KUVRA_INSTALL_MANDIR / "man1" / (name + ".1.gz");
}

}  // namespace kuvra_test
