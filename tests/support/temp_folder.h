// A fresh folder of its own for a test, under the system's temporary
// folder, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace kuvra_test {

class TemporaryFolder {
public:
    TemporaryFolder();
    // Restores the owner's permissions on every folder inside before
    // removing it all, because tests leave folders read-only or unsearchable.
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kuvra_test
