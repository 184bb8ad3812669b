// Tells whether a descriptor has become readable without a system call: an
// io_uring poll on it posts a completion into memory shared with the
// kernel, which is checked by reading that memory. Where io_uring cannot be
// set up (an old kernel, a sandbox that forbids it), every check answers
// "maybe", and the caller reads the descriptor as it would without a probe.
#pragma once

#include <liburing.h>

namespace kuvra::datamodule {

class ReadinessProbe {
public:
    ReadinessProbe() = default;
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;
    ~ReadinessProbe() { stop(); }

    // Starts watching `descriptor`; call again after draining it.
    void arm(int descriptor);
    // False only when the descriptor has certainly not become readable since
    // it was last armed.
    bool maybe_readable();
    void stop();

private:
    io_uring ring_{};
    bool ring_ready_ = false;
    bool ring_failed_ = false;
    bool armed_ = false;
};

}  // namespace kuvra::datamodule
