#include "base/output_place.hpp"

#include <string>
#include <system_error>

#include "base/errors.hpp"

namespace kuvra::host {

namespace fs = std::filesystem;

fs::path place_to_write(std::string_view argument, std::string_view given, PlaceKind kind, std::string_view what) {
    const bool folder = kind == PlaceKind::folder;
    if (given.empty()) {
        throw UsageError(std::string(argument) + (folder ? ": the folder name is empty" : ": the file name is empty"));
    }
    std::error_code error;
    fs::path path = fs::absolute(fs::path(given), error);
    if (error) throw UsageError(std::string(argument) + ": " + std::string(given) + ": " + error.message());
    // "traces/" names the folder "traces", whose parent is this one.
    if (folder) {
        while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    }
    const std::string named = (argument.starts_with("--") ? std::string(argument) + ": " : std::string()) + path.string();
    const auto status = fs::status(path, error);
    if (folder && fs::exists(status) && !fs::is_directory(status)) throw UsageError(named + ": is not a folder");
    if (!folder && fs::is_directory(status)) throw UsageError(named + ": is a folder, not " + std::string(what));
    const fs::path parent = path.parent_path();
    if (!fs::exists(status) && !fs::is_directory(parent, error)) {
        throw UsageError(named + ": no such folder " + parent.string());
    }
    return path;
}

}  // namespace kuvra::host
