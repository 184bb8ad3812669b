#include "run/trace_folder.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/output_place.hpp"

namespace kuvra::host {

namespace fs = std::filesystem;

TraceFolder::TraceFolder(const std::optional<fs::path>& given) {
    if (!given) {
        temporary_.emplace();
        path_ = temporary_->path();
        return;
    }
    // Only the last level is made: a mistyped path elsewhere makes no tree
    // of folders nobody asked for.
    path_ = place_to_write("--trace-dir", given->string(), PlaceKind::folder);
    std::error_code error;
    if (fs::is_directory(path_, error)) return;
    const bool made = fs::create_directory(path_, error);
    if (error) throw DataError("--trace-dir: cannot make the folder " + path_.string() + ": " + error.message());
    // Another process of a shared run may have made it in the meantime.
    if (made) tell("--trace-dir: made the folder " + path_.string());
}

fs::path trace_file_name(unsigned index) { return "trace-" + std::to_string(index) + ".txt"; }

fs::path fresh_worker_trace(const fs::path& folder, unsigned index) {
    fs::path file = folder / trace_file_name(index);
    // A file that cannot be made is the library's to report when it binds.
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    return file;
}

}  // namespace kuvra::host
