#include "run/shared/lease.hpp"

#include <algorithm>
#include <cmath>

namespace kuvra::host::shared_run {

using std::chrono::milliseconds;

milliseconds Lease::length() const {
    return milliseconds(std::max<long long>(1000, static_cast<long long>(seconds() * 1000 + 0.5)));
}

std::chrono::steady_clock::duration Lease::heartbeat() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds() / 3));
}

milliseconds Lease::poll() const {
    return std::clamp(std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds() / 20)),
                      milliseconds(20), milliseconds(200));
}

milliseconds Lease::takeover_lock_wait(milliseconds wait) const { return std::max(wait, 2 * length()); }

SessionBounds Lease::session_bounds(milliseconds wait) const {
    const milliseconds lease = length();
    SessionBounds bounds;
    bounds.idle_in_transaction = lease;
    bounds.lock = std::max(milliseconds(1), wait);
    bounds.statement = takeover_lock_wait(wait) + std::max<milliseconds>(std::chrono::minutes(1), lease);
    return bounds;
}

void Lease::raise_to(double seconds) {
    const double raised = std::min(longest_seconds, seconds);
    double now = seconds_.load();
    while (raised > now && !seconds_.compare_exchange_weak(now, raised)) {
    }
}

void Lease::fit(std::chrono::duration<double> took) {
    const double seconds = took.count();
    double now = seconds_.load();
    while (seconds > now && !seconds_.compare_exchange_weak(now, std::min(longest_seconds, std::ceil(2 * seconds)))) {
    }
}

}  // namespace kuvra::host::shared_run
