#include "run/temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/errors.hpp"

namespace kuvra::host {

int unnamed_temporary_file(const char* purpose) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    const std::string where = error ? std::string("/tmp") : folder.string();
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = where + "/kuvra-" + purpose + "-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw DataError("cannot make a temporary file in " + where + ": " + std::strerror(errno));
    ::unlink(pattern.c_str());
    return fd;
}

void write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t size, const char* what) {
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::pwrite(fd, bytes + written, size - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw DataError(std::string("cannot write ") + what + ": " + std::strerror(n < 0 ? errno : ENOSPC));
        written += static_cast<std::size_t>(n);
    }
}

void read_all_at(int fd, std::uint64_t offset, void* data, std::size_t size, const char* what) {
    auto* bytes = static_cast<char*>(data);
    for (std::size_t read = 0; read < size;) {
        const ssize_t n = ::pread(fd, bytes + read, size - read, static_cast<off_t>(offset + read));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DataError(std::string("cannot read ") + what + ": " + std::strerror(errno));
        if (n == 0) throw DataError(std::string("cannot read ") + what + ": it ends early");
        read += static_cast<std::size_t>(n);
    }
}

}  // namespace kuvra::host
