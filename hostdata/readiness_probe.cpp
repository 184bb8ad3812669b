/*
 * Watches a descriptor for input with a one-shot io_uring poll: arm submits it, and maybe_readable
 * peeks for its completion without waiting. Only an armed probe can answer false; with no ring, or
 * once the completion was taken, the answer is true, which means no more than that a read is worth
 * trying.
 */
#include "hostdata/readiness_probe.h"

#include <poll.h>

namespace kuvra::hostdata {

void ReadinessProbe::arm(int descriptor) {
    armed_ = false;
    if (ring_failed_ || descriptor < 0) return;
    if (!ring_ready_) {
        if (io_uring_queue_init(2, &ring_, 0) != 0) {
            // Remembered, so that later calls do not try the set-up again.
            ring_failed_ = true;
            return;
        }
        ring_ready_ = true;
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
    if (ring_ready_) io_uring_queue_exit(&ring_);
    ring_ready_ = false;
    armed_ = false;
}

}  // namespace kuvra::hostdata
