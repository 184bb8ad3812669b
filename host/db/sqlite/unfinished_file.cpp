#include "db/sqlite/unfinished_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.hpp"

namespace kuvra::host::store {

namespace fs = std::filesystem;

namespace {

// The random part mkstemp puts in place of its six X's: letters and digits.
constexpr std::size_t kRandomPart = 6;

std::string name_prefix(const fs::path& target) { return "." + target.filename().string() + ".new-"; }

// What SQLite keeps beside a database file, removed before the file itself,
// so that none is ever left without the file that proves whose it is.
constexpr std::array<const char*, 3> kBeside = {"-journal", "-wal", "-shm"};

std::vector<fs::path> with_files_beside(const fs::path& file) {
    std::vector<fs::path> files;
    for (const char* suffix : kBeside) files.emplace_back(file.string() + suffix);
    files.push_back(file);
    return files;
}

void remove_with_files_beside(const fs::path& file) {
    for (const auto& each : with_files_beside(file)) ::unlink(each.c_str());
}

// Takes the lock on the file's first byte (F_WRLCK by its maker, F_RDLCK by
// a sweep that tells whether anyone holds it). The error of fcntl() when it
// cannot: EAGAIN or EACCES when someone holds it, EINVAL or ENOLCK where the
// file system keeps no such locks; 0 when taken.
int lock_first_byte(int descriptor, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Removes `file` with the files beside it when it is a regular file of this
// account that nobody holds the lock of, and is still the file whose lock
// was taken when it is removed.
void remove_if_abandoned(const fs::path& file) {
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return;
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return;
    struct stat opened {}, now {};
    if (::fstat(descriptor, &opened) == 0 && same_file(named, opened) && lock_first_byte(descriptor, F_RDLCK) == 0 &&
        ::lstat(file.c_str(), &now) == 0 && same_file(now, opened)) {
        remove_with_files_beside(file);
    }
    ::close(descriptor);  // lets go of the lock
}

}  // namespace

void remove_abandoned_files(const fs::path& target) {
    const std::string prefix = name_prefix(target);
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; })) {
            continue;
        }
        found.push_back(it->path());
    }
    // Listed first, removed after: the files beside each go with it.
    for (const auto& file : found) remove_if_abandoned(file);
}

UnfinishedFile::UnfinishedFile(const fs::path& target) {
    remove_abandoned_files(target);
    const fs::path folder = target.parent_path();
    const std::string pattern = (folder / (name_prefix(target) + std::string(kRandomPart, 'X'))).string();
    // Each try a new name; a sweep takes a name's lock first only in the
    // moment between name and lock, so one of a few tries is this one's.
    constexpr int kTries = 100;
    for (int tried = 1;; ++tried) {
        std::string name = pattern;
        descriptor_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (descriptor_ < 0) {
            throw DataError(target.string() + ": cannot create a file in " + folder.string() + ": " +
                            std::strerror(errno));
        }
        const int refused = lock_first_byte(descriptor_, F_WRLCK);
        if (refused != EAGAIN && refused != EACCES) {
            path_ = name;
            break;
        }
        // Another process's sweep took the lock in the moment between the
        // name and the lock: that file is for it to remove.
        ::close(descriptor_);
        if (tried == kTries) {
            throw DataError(target.string() + ": cannot create a file in " + folder.string() +
                            " that other processes leave alone");
        }
    }
    // mkstemp makes the file private; give it the permissions of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor_, 0666 & ~mask);
    try {
        removed_on_signal_.emplace(with_files_beside(path_));
    } catch (...) {
        remove_with_files_beside(path_);
        ::close(descriptor_);
        throw;
    }
}

UnfinishedFile::~UnfinishedFile() {
    remove_with_files_beside(path_);
    removed_on_signal_.reset();
    ::close(descriptor_);
}

}  // namespace kuvra::host::store
