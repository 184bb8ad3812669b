// The folder for the workers' trace files of a run: the one given (made if
// need be), or a temporary one removed at the end.
#pragma once

#include <filesystem>
#include <optional>

#include "tempdir.hpp"

namespace kuvra::host {

class TraceFolder {
public:
    // UsageError when `given` names something that is not a folder,
    // DataError when it cannot be made.
    explicit TraceFolder(const std::optional<std::filesystem::path>& given);
    const std::filesystem::path& path() const { return path_; }

private:
    std::optional<TempDir> temporary_;
    std::filesystem::path path_;
};

}  // namespace kuvra::host
