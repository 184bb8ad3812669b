#include "datamodule/readiness_probe.h"

#include <poll.h>

#if defined(__SANITIZE_THREAD__)
#define KUVRA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KUVRA_THREAD_SANITIZER 1
#endif
#endif
#ifdef KUVRA_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace kuvra::datamodule {
namespace {

// The ring's memory is mapped and unmapped by liburing's own system calls,
// which ThreadSanitizer does not see. When a thread's ring is unmapped and
// another thread's ring is then mapped at the same address, the kernel has
// ordered the two, but the sanitizer would take the old and the new
// thread's accesses for a race. These two calls tell it of that ordering;
// in other builds they are nothing.
#ifdef KUVRA_THREAD_SANITIZER
char ring_memory_handover;
void ring_mapped() { __tsan_acquire(&ring_memory_handover); }
void ring_unmapping() { __tsan_release(&ring_memory_handover); }
#else
void ring_mapped() {}
void ring_unmapping() {}
#endif

}  // namespace

void ReadinessProbe::arm(int descriptor) {
    armed_ = false;
    if (ring_failed_ || descriptor < 0) return;
    if (!ring_ready_) {
        if (io_uring_queue_init(2, &ring_, 0) != 0) {
            ring_failed_ = true;
            return;
        }
        ring_ready_ = true;
        ring_mapped();
    }
    // A completion left from before belongs to an earlier arming.
    io_uring_cqe* completion = nullptr;
    while (io_uring_peek_cqe(&ring_, &completion) == 0) io_uring_cqe_seen(&ring_, completion);
    io_uring_sqe* poll = io_uring_get_sqe(&ring_);
    if (poll == nullptr) return;
    io_uring_prep_poll_add(poll, descriptor, POLLIN);
    armed_ = io_uring_submit(&ring_) == 1;
}

bool ReadinessProbe::maybe_readable() {
    if (!armed_) return true;
    io_uring_cqe* completion = nullptr;
    if (io_uring_peek_cqe(&ring_, &completion) != 0) return false;  // nothing posted
    io_uring_cqe_seen(&ring_, completion);
    armed_ = false;
    return true;
}

void ReadinessProbe::stop() {
    if (ring_ready_) {
        ring_unmapping();
        io_uring_queue_exit(&ring_);
    }
    ring_ready_ = false;
    armed_ = false;
}

}  // namespace kuvra::datamodule
