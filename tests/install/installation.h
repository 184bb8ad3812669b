// What an installation of kuvra holds, and one made for a test: the build
// installed with `cmake --install` into a temporary prefix, outside the
// source and build trees.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace kuvra_test {

namespace fs = std::filesystem;

// One installed file, relative to the prefix; a link names its target.
struct InstalledFile {
    std::string path;
    std::string link_target;  // empty for a regular file
};

// Every file an installation must hold, with the version of this build.
std::vector<InstalledFile> installed_files();

// "libkuvra.so." followed by the major version: the SONAME.
std::string soname();

// The library NAME resolves to for `binary`, as the dynamic loader finds it
// (ldd); empty when it is not found or not linked.
std::string resolved_library(const fs::path& binary, const std::string& name);

// Runs `command` and fails the calling test unless it exits with 0.
ChildOutcome run_checked(const std::vector<std::string>& command, const ChildLaunch& launch = {});

class Installation {
public:
    // Installs the build; failure() says why when that failed.
    Installation();
    const std::string& failure() const { return failure_; }

    const fs::path& prefix() const { return prefix_; }
    fs::path program() const;
    fs::path library() const;     // the SONAME link
    fs::path pkg_config_dir() const;
    fs::path examples() const;    // the example hosts under the documentation folder
    fs::path man_page() const;

    // A scratch folder beside the prefix, for builds against it.
    const TemporaryFolder& work() const { return work_; }

private:
    TemporaryFolder work_;
    fs::path prefix_;
    std::string failure_;
};

}  // namespace kuvra_test
