#include "support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kuvra_robustness {
namespace {

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace


std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

void vary_loan_terms(Loan& loan, std::uint64_t h, std::span<const std::int32_t> periods) {
    loan.date = {static_cast<std::uint8_t>(1 + (h >> 8) % 28), static_cast<std::uint8_t>(1 + (h >> 13) % 12),
                 static_cast<std::uint16_t>(2020 + (h >> 17) % 10)};
    loan.amount = static_cast<double>(100'000 + (h >> 21) % 500'000'000) / 100.0;
    loan.rate_percent = static_cast<double>((h >> 30) % 3600) / 100.0;
    loan.installment_days = periods[(h >> 42) % periods.size()];
    loan.term_days = 30 * static_cast<std::int32_t>(1 + (h >> 45) % 60);
    loan.interest_period_days = (h >> 51) % 2 ? loan.installment_days : 30;
    loan.grace_days = 30 * static_cast<std::int32_t>((h >> 52) % 3);
    loan.calendar = (h >> 54) % 2 ? "J" : "";
}

double calculate(const Loan& loan) {
    unsigned char* record = api()->record(KUVRA_MSP);
    loan.write_fields(record);
    put_real(record, KUVRA_MSP_Cuota, -7.5);  // never a result: results are whole
    api()->calculate();
    return get_real(record, KUVRA_MSP_Cuota);
}

void Database::add_typical(bool traced) {
    add_standard_concept();
    if (traced) add_setting(kuvra_test::kInstallmentConcept, "MSP:Debug", "1");
    add_payment("CLIENT-7", "LOAN-01", "2024-07-15", 300000, "X");
}

TraceContent read_trace(const fs::path& file) {
    TraceContent content;
    std::ifstream in(file, std::ios::binary);
    if (!in) return content;
    content.exists = true;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    content.bytes = all.size();
    content.whole = all.empty() || all.back() == '\n';
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            content.lines.push_back(all.substr(start));
            break;
        }
        content.lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return content;
}

std::string ChildOutcome::describe() const {
    std::string text = exited ? "child exited with status " + std::to_string(status)
                              : "child killed by signal " + std::to_string(status) + " (" + strsignal(status) + ")";
    if (!message.empty()) text += ": " + message;
    return text;
}

ChildOutcome run_in_child(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {false, -1, "pipe failed"};
    const pid_t pid = fork();
    if (pid < 0) return {false, -1, "fork failed"};
    if (pid == 0) {
        ::close(pipe_ends[0]);
        std::string message;
        try {
            message = body();
        } catch (const std::exception& e) {
            message = std::string("exception: ") + e.what();
        }
        write_all(pipe_ends[1], message);
        _exit(message.empty() ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    ChildOutcome outcome;
    outcome.message = read_all(pipe_ends[0]);
    ::close(pipe_ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return outcome;
}

std::string drop_privileges(const fs::path& tree) {
    if (geteuid() != 0) return {};
    constexpr uid_t kNobody = 65534;
    std::error_code failure;
    if (::chown(tree.c_str(), kNobody, kNobody) != 0) return "cannot hand the test folder to another user";
    for (auto it = fs::recursive_directory_iterator(tree, failure); !failure && it != fs::recursive_directory_iterator();
         it.increment(failure)) {
        if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return "cannot hand " + it->path().string() + " over";
    }
    if (failure) return "cannot walk the test folder: " + failure.message();
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
        return std::string("running as root and cannot become an unprivileged user: ") + std::strerror(errno);
    }
    return {};
}

LockHolder::LockHolder(const fs::path& database, const std::string& sql, int hold_ms, bool commit) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    pid_ = fork();
    if (pid_ < 0) {
        failure_ = "fork failed";
        return;
    }
    if (pid_ == 0) {
        ::close(ready[0]);
        sqlite3* connection = nullptr;
        int code = 0;
        if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) code = 2;
        sqlite3_busy_timeout(connection, 30'000);
        if (code == 0 && sqlite3_exec(connection, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) code = 3;
        if (code == 0 && !sql.empty() && sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            code = 4;
        const char answer = code == 0 ? 'L' : 'F';
        write_all(ready[1], std::string(1, answer));
        ::close(ready[1]);
        if (code == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
            if (sqlite3_exec(connection, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
                code = 5;
        }
        sqlite3_close(connection);
        _exit(code);
    }
    ::close(ready[1]);
    const std::string answer = read_all(ready[0]);
    ::close(ready[0]);
    locked_ = answer == "L";
    if (!locked_) failure_ = "the lock holder could not take its lock";
}

bool LockHolder::finish() {
    if (pid_ <= 0 || finished_) return clean_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    clean_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return clean_;
}

LockHolder::~LockHolder() { finish(); }

}  // namespace kuvra_robustness
