#include "run/file/run_signal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/errors.hpp"
#include "base/process_name.hpp"

namespace kuvra::host::file_run {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, const std::string& text) {
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw DataError(std::string("cannot write: ") + std::strerror(errno));
        written += static_cast<std::size_t>(n);
    }
}

// True when a run holds the file open `fd` names.
bool held(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

const std::string process_lead = "kuvra run, process ";
const std::string process_host = " on ";
const std::string progress_lead = "progress ";
// The progress line without its line end, as wide as its widest content
// (seven numbers of at most 20 characters each, after its lead), so that
// rewriting it leaves the file's size, by which a cancel shows, as it was.
constexpr std::size_t progress_width = 160;

std::int64_t milliseconds_since_epoch(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// 64-bit FNV-1a: a line caught half rewritten does not match its own.
std::uint64_t checksum(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The progress's numbers, in the order of the line.
std::array<std::uint64_t, 6> progress_numbers(const RunProgress& progress, std::chrono::system_clock::time_point shown) {
    return {static_cast<std::uint64_t>(progress.run),
            static_cast<std::uint64_t>(milliseconds_since_epoch(progress.started)),
            progress.threads,
            progress.loans,
            progress.loans_done,
            static_cast<std::uint64_t>(milliseconds_since_epoch(shown))};
}

std::string progress_line(const RunProgress& progress) {
    std::string line = progress_lead;
    for (const std::uint64_t number : progress_numbers(progress, std::chrono::system_clock::now())) {
        line += std::to_string(number) + ' ';
    }
    line += std::to_string(checksum(line));
    line.resize(progress_width, ' ');
    return line + '\n';
}

// The progress line `line` (its line end taken off) holds; none when it
// does not hold one whole.
std::optional<ShownRun> read_progress(std::string_view line) {
    if (!line.starts_with(progress_lead)) return std::nullopt;
    std::uint64_t numbers[7] = {};
    const char* at = line.data() + progress_lead.size();
    const char* const end = line.data() + line.size();
    const char* summed = at;
    for (std::uint64_t& number : numbers) {
        summed = at;
        const auto [next, error] = std::from_chars(at, end, number);
        if (error != std::errc() || next == end || *next != ' ') return std::nullopt;
        at = next + 1;
    }
    if (checksum(std::string_view(line.data(), static_cast<std::size_t>(summed - line.data()))) != numbers[6]) {
        return std::nullopt;
    }
    using std::chrono::milliseconds;
    const auto moment = [](std::uint64_t count) {
        return std::chrono::system_clock::time_point(milliseconds(static_cast<std::int64_t>(count)));
    };
    ShownRun run;
    run.progress.run = static_cast<std::int64_t>(numbers[0]);
    run.progress.started = moment(numbers[1]);
    run.progress.threads = static_cast<unsigned>(numbers[2]);
    run.progress.loans = numbers[3];
    run.progress.loans_done = numbers[4];
    run.shown = moment(numbers[5]);
    return run;
}

}  // namespace

fs::path run_signal_path(const fs::path& database) {
    std::error_code error;
    fs::path file = fs::weakly_canonical(fs::absolute(database), error);
    if (error) file = fs::absolute(database);
    return file.string() + "-kuvra-run";
}

RunSignal::RunSignal(const fs::path& database, const std::optional<RunProgress>& progress)
    : path_(run_signal_path(database)) {
    // Made whole under a name of its own and locked before it takes its
    // place: a cancel that finds the file finds the run's lock on it.
    std::string pattern = path_.string() + ".XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    const auto failed = [&](const char* what) {
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0) {
            ::unlink(pattern.c_str());
            ::close(fd_);
        }
        throw DataError(path_.string() + ": cannot " + what + " the file by which the run can be cancelled: " + reason);
    };
    if (fd_ < 0) failed("make");
    const auto process = this_process();
    const std::string first_line = process_lead + std::to_string(process.pid) + process_host + process.host + "\n";
    try {
        write_all(fd_, first_line + (progress ? progress_line(*progress) : std::string()));
    } catch (const DataError&) {
        failed("write");
    }
    if (progress) progress_at_ = static_cast<off_t>(first_line.size());
    // Readable by whoever may read the database, so that its status can be
    // shown to them; the cancel still needs the right to write.
    struct stat database_status {};
    if (::stat(database.c_str(), &database_status) == 0) ::fchmod(fd_, 0600 | (database_status.st_mode & 0044));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) failed("lock");
    if (::rename(pattern.c_str(), path_.c_str()) != 0) failed("place");
    struct stat status {};
    ::fstat(fd_, &status);
    size_ = status.st_size;
}

RunSignal::~RunSignal() {
    // Removed while this run holds it, unless another file took its name.
    struct stat mine {}, named {};
    if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev) {
        ::unlink(path_.c_str());
    }
    ::close(fd_);
}

bool RunSignal::requested() {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && status.st_size > size_;
}

void RunSignal::show(const RunProgress& progress) {
    if (progress_at_ < 0) return;
    const std::string line = progress_line(progress);
    // Never past the line's end: a cancel's line follows it.
    (void)!::pwrite(fd_, line.data(), line.size(), progress_at_);
}

std::optional<ShownRun> shown_file_run(const fs::path& database) {
    const fs::path path = run_signal_path(database);
    // Not blocked by whatever else might bear the name (a FIFO).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // One this process may not read was left by an earlier release,
        // which made it for its owner alone and shows no progress in it.
        if (errno == ENOENT || errno == EACCES) return std::nullopt;
        throw DataError(path.string() + ": cannot open: " + std::strerror(errno));
    }
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !held(fd)) return std::nullopt;
    // A line caught while the run rewrites it is read again; the run
    // rewrites it in a moment, so a few tries find it whole.
    constexpr int tries = 20;
    for (int attempt = 0; attempt < tries; ++attempt) {
        char bytes[1024];
        const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
        if (n < 0) throw DataError(path.string() + ": cannot read: " + std::strerror(errno));
        const std::string_view text(bytes, static_cast<std::size_t>(n));
        const std::size_t first_end = text.find('\n');
        if (first_end == std::string_view::npos) return std::nullopt;
        const std::string_view rest = text.substr(first_end + 1);
        // A run that saves nothing shows no progress line.
        if (!rest.starts_with(progress_lead)) return std::nullopt;
        std::optional<ShownRun> run;
        if (rest.size() > progress_width && rest[progress_width] == '\n') {
            run = read_progress(rest.substr(0, progress_width));
        }
        if (run) {
            std::string_view first = text.substr(0, first_end);
            if (first.starts_with(process_lead)) first.remove_prefix(process_lead.size());
            const auto [after_pid, error] = std::from_chars(first.data(), first.data() + first.size(), run->pid);
            const std::string_view host(after_pid, static_cast<std::size_t>(first.data() + first.size() - after_pid));
            if (error == std::errc() && host.starts_with(process_host)) run->host = host.substr(process_host.size());
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

FileRunCancelled cancel_file_run(const fs::path& database, std::chrono::milliseconds wait) {
    const fs::path path = run_signal_path(database);
    const std::string none = fs::absolute(database).string() + ": no run under way";
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw DataError(none);
        throw DataError(path.string() + ": cannot open: " + std::strerror(errno));
    }
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    if (!held(fd)) throw DataError(none);
    FileRunCancelled outcome;
    char line[256];
    const ssize_t n = ::pread(fd, line, sizeof line, 0);
    if (n > 0) outcome.run.assign(line, static_cast<std::size_t>(n));
    if (const auto end = outcome.run.find('\n'); end != std::string::npos) outcome.run.resize(end);
    const auto process = this_process();
    write_all(fd, "cancel, process " + std::to_string(process.pid) + " on " + process.host + "\n");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (held(fd)) {
        if (std::chrono::steady_clock::now() >= deadline) return outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.stopped = true;
    return outcome;
}

}  // namespace kuvra::host::file_run
