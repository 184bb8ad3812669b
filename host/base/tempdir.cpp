#include "base/tempdir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/errors.hpp"

namespace kuvra::host {

TempDir::TempDir(std::initializer_list<std::string> held) {
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "kuvra-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw DataError("cannot make a temporary folder in " + base.string() + ": " + std::strerror(errno));
    }
    path_ = pattern;
    std::vector<std::filesystem::path> removed;
    for (const std::string& name : held) removed.push_back(path_ / name);
    removed.push_back(path_);
    removed_on_signal_.emplace(removed);
}

// The folder is removed before the signal's hold on it goes (a member,
// released after this body), so that a stop signal meanwhile finds it.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kuvra::host
