#include "base/removed_on_signal.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kuvra::host {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGHUP, SIGINT, SIGTERM};

// What a signal handler may read: fixed room, each slot's paths one after
// another, each ended by a zero byte, the list by an empty one. A slot is
// filled while it is `taken`, and read by the handler only once `armed`.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    std::array<char, 4 * 4096> paths{};
};
std::array<Slot, 8> slots;
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads the slots");

// Removes every armed slot's files, then ends the process by `number`: the
// handler was installed with SA_RESETHAND, so the signal's default action is
// back, and the signal raised again (blocked while the handler runs) ends
// the process as soon as the handler returns. Only async-signal-safe calls.
void remove_and_end(int number) {
    const int interrupted = errno;
    for (const Slot& slot : slots) {
        if (!slot.armed.load(std::memory_order_acquire)) continue;
        for (const char* path = slot.paths.data(); *path != '\0'; path += std::strlen(path) + 1) {
            // A folder goes once the files listed before it have.
            if (::unlink(path) != 0 && errno == EISDIR) ::rmdir(path);
        }
    }
    errno = interrupted;
    ::raise(number);
}

// The handlers are in place while any slot is taken; what they replaced
// comes back after the last.
std::mutex installing;
int slots_taken = 0;
std::array<struct sigaction, kStopSignals.size()> replaced{};
std::array<bool, kStopSignals.size()> installed{};

void install() {
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    for (const int number : kStopSignals) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        installed[i] = false;
        if (::sigaction(kStopSignals[i], nullptr, &replaced[i]) != 0) continue;
        // Ignored from the start (nohup): the process is not to stop for it.
        if (replaced[i].sa_handler == SIG_IGN && (replaced[i].sa_flags & SA_SIGINFO) == 0) continue;
        installed[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
}

void restore() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (installed[i]) ::sigaction(kStopSignals[i], &replaced[i], nullptr);
        installed[i] = false;
    }
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(const std::vector<std::filesystem::path>& files) {
    std::size_t bytes = 1;
    for (const auto& file : files) bytes += file.native().size() + 1;
    if (bytes > slots[0].paths.size()) throw std::length_error("too long a path to remove on a signal");
    for (slot_ = 0; slot_ < slots.size(); ++slot_) {
        bool free = false;
        if (slots[slot_].taken.compare_exchange_strong(free, true)) break;
    }
    if (slot_ == slots.size()) throw std::length_error("too many files to remove on a signal at once");
    Slot& slot = slots[slot_];
    char* at = slot.paths.data();
    for (const auto& file : files) {
        std::memcpy(at, file.c_str(), file.native().size() + 1);
        at += file.native().size() + 1;
    }
    *at = '\0';
    {
        const std::lock_guard lock(installing);
        if (slots_taken++ == 0) install();
    }
    slot.armed.store(true, std::memory_order_release);
}

RemovedOnSignal::~RemovedOnSignal() {
    Slot& slot = slots[slot_];
    slot.armed.store(false, std::memory_order_release);
    {
        const std::lock_guard lock(installing);
        if (--slots_taken == 0) restore();
    }
    slot.taken.store(false, std::memory_order_release);
}

}  // namespace kuvra::host
