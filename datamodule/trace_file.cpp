#include "datamodule/trace_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>

namespace kuvra::datamodule {

TraceFile::~TraceFile() { release(); }

void TraceFile::bind(std::string path) {
    release();
    path_ = std::move(path);
    watcher_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void TraceFile::release() {
    if (!path_.empty()) close();
    close_descriptor();
    events_arrived_.stop();
    if (watcher_ >= 0) ::close(watcher_);
    watcher_ = -1;
    path_.clear();
    pending_ = Pending::Nothing;
}

void TraceFile::close() {
    settle();
    flush();
    is_open_ = false;
}

void TraceFile::remove() {
    if (path_.empty()) return;
    flush();
    is_open_ = false;
    pending_ = Pending::Remove;
}

void TraceFile::create() {
    if (path_.empty()) return;
    flush();
    is_open_ = false;
    pending_ = Pending::Create;
}

void TraceFile::open() {
    settle();
    if (path_.empty()) return;
    if (descriptor_ < 0) {
        // Opening adds to an existing file; it does not create one.
        descriptor_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        struct stat status;
        if (descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0) {
            device_ = status.st_dev;
            inode_ = status.st_ino;
        }
    }
    is_open_ = descriptor_ >= 0;
}

void TraceFile::add(std::span<const unsigned char> record) {
    settle();
    if (!is_open_) return;
    std::size_t length = record.size();
    while (length > 0 && record[length - 1] == ' ') --length;
    const std::size_t start = unwritten_.size();
    unwritten_.append(reinterpret_cast<const char*>(record.data()), length);
    // One record stays one line.
    std::replace_if(
        unwritten_.begin() + static_cast<std::ptrdiff_t>(start), unwritten_.end(),
        [](char c) { return c == '\n' || c == '\r'; }, ' ');
    unwritten_ += '\n';
}

void TraceFile::settle() {
    const Pending pending = std::exchange(pending_, Pending::Nothing);
    if (pending == Pending::Remove) {
        close_descriptor();
        ::unlink(path_.c_str());
    } else if (pending == Pending::Create) {
        make_empty();
    }
}

bool TraceFile::descriptor_is_file_at_path(off_t& size) const {
    struct stat status;
    if (descriptor_ < 0 || ::stat(path_.c_str(), &status) != 0) return false;
    size = status.st_size;
    return status.st_dev == device_ && status.st_ino == inode_;
}

// An empty file at the path, with the descriptor on it. When the descriptor
// is still on the file at the path, emptying it in place is enough.
void TraceFile::make_empty() {
    if (unchanged_since_emptied()) return;
    known_empty_ = false;
    off_t size = 0;
    if (descriptor_is_file_at_path(size)) {
        if (size == 0 || ::ftruncate(descriptor_, 0) == 0) {
            if (watch_ < 0) watch_file();
            known_empty_ = true;
            return;
        }
    }
    close_descriptor();
    descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    struct stat status;
    if (descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
        watch_file();
        known_empty_ = true;
    }
}

// True when the file we emptied has seen no event since: nobody wrote,
// truncated, removed or renamed it. Reading the events also clears them.
bool TraceFile::unchanged_since_emptied() {
    if (descriptor_ < 0 || watch_ < 0) return false;
    if (!events_arrived_.maybe_readable()) return known_empty_;
    const Events events = drain_events();
    if (events == Events::Unreadable) {
        stop_watching();  // the watch cannot be trusted any more
        return false;
    }
    events_arrived_.arm(watcher_);
    return known_empty_ && events == Events::None;
}

TraceFile::Events TraceFile::drain_events() {
    alignas(inotify_event) char events[4096];
    Events seen = Events::None;
    for (;;) {
        const ssize_t got = ::read(watcher_, events, sizeof events);
        if (got > 0) {
            seen = Events::Some;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return got < 0 && errno == EAGAIN ? seen : Events::Unreadable;
        }
    }
}

void TraceFile::watch_file() {
    if (watcher_ < 0) return;
    stop_watching();
    watch_ = ::inotify_add_watch(watcher_, path_.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    // The path also stops naming the file when a folder on the way to it is
    // moved or removed, which tells the file nothing: watch those too.
    std::string folder = path_;
    while (watch_ >= 0) {
        const auto slash = folder.find_last_of('/');
        if (slash == std::string::npos) break;
        folder.resize(slash == 0 ? 1 : slash);
        const int watch = ::inotify_add_watch(watcher_, folder.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
        if (watch < 0) {
            stop_watching();  // a watch that cannot see everything sees nothing
            break;
        }
        folder_watches_.push_back(watch);
        if (folder == "/") break;
    }
    // Events of our own opening and truncating are not news.
    if (drain_events() == Events::Unreadable) stop_watching();
    if (watch_ >= 0) events_arrived_.arm(watcher_);
}

void TraceFile::stop_watching() {
    if (watcher_ >= 0) {
        if (watch_ >= 0) ::inotify_rm_watch(watcher_, watch_);
        for (int watch : folder_watches_) ::inotify_rm_watch(watcher_, watch);
    }
    watch_ = -1;
    folder_watches_.clear();
}

// How many bytes the file may still grow by under the process's file-size
// limit, which would otherwise stop the process with a signal rather than
// fail the write. Records are written whole or not at all.
std::size_t TraceFile::room_under_size_limit(std::size_t wanted) const {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    struct stat status;
    if (::fstat(descriptor_, &status) != 0) return 0;
    const auto size = static_cast<rlim_t>(status.st_size);
    if (size >= limit.rlim_cur) return 0;
    const auto room = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur - size, wanted));
    if (room == wanted) return wanted;
    const auto last_line_end = unwritten_.rfind('\n', room - 1);
    return last_line_end == std::string::npos ? 0 : last_line_end + 1;
}

void TraceFile::flush() {
    if (unwritten_.empty() || descriptor_ < 0) {
        unwritten_.clear();
        return;
    }
    const char* next = unwritten_.data();
    std::size_t left = room_under_size_limit(unwritten_.size());
    while (left > 0 && descriptor_ >= 0) {
        const ssize_t written = ::write(descriptor_, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // a full disk or a size limit: the rest is lost
        next += written;
        left -= static_cast<std::size_t>(written);
        known_empty_ = false;
    }
    unwritten_.clear();
}

void TraceFile::close_descriptor() {
    stop_watching();
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    is_open_ = false;
    known_empty_ = false;
}

}  // namespace kuvra::datamodule
