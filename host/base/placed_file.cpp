#include "base/placed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errors.hpp"
#include "base/output_place.hpp"

namespace kuvra::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t written_piece = 1 << 20;

}  // namespace

PlacedFile::PlacedFile(std::string_view flag, const fs::path& given, const std::optional<fs::path>& database,
                       std::string_view what)
    : flag_(flag) {
    path_ = place_to_write(flag, given.string(), PlaceKind::file, what);
    const fs::path folder = path_.parent_path();
    std::error_code error;
    if (database) {
        const fs::path placed = fs::weakly_canonical(path_, error);
        const fs::path base = fs::weakly_canonical(fs::absolute(*database), error);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const fs::path named = base.string() + suffix;
            if (placed == named || (fs::exists(named, error) && fs::equivalent(placed, named, error))) {
                throw UsageError(flag_ + ": " + path_.string() + " is the database's own file");
            }
        }
    }
    std::string pattern = (folder / ("." + path_.filename().string() + ".new-XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw DataError(flag_ + ": cannot create a file in " + folder.string() + ": " + std::strerror(errno));
    }
    // mkstemp makes the file private; give it the permissions of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    temporary_ = pattern;
}

PlacedFile::~PlacedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (placed_) return;
    std::error_code ignored;
    fs::remove(temporary_, ignored);
}

void PlacedFile::failed(const char* what) {
    throw DataError(flag_ + ": cannot " + what + " " + path_.string() + ": " + std::strerror(errno));
}

void PlacedFile::flush() {
    for (std::size_t written = 0; written < buffer_.size();) {
        const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed("write");
        written += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void PlacedFile::write(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= written_piece) flush();
}

void PlacedFile::place() {
    flush();
    if (::fsync(fd_) != 0) failed("write");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) failed("write");
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) failed("put the file in place of");
    placed_ = true;
}

void append_csv_field(std::string& line, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        line += text;
        return;
    }
    line += '"';
    for (char c : text) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

}  // namespace kuvra::host
