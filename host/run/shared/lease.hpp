// The lease of a shared run's claims, and every wait derived from it. A
// process's claims last a lease unless renewed; the lease starts as --lease
// and may be raised while the process works (a chunk that takes longer, a
// claim taken over while held), by any of its threads, never lowered.
//
// The bounds the server applies to each session of the run follow from the
// lease, so that a process that stops, stalls or loses the network frees
// what it holds within about one lease, while an honest save never meets
// them:
// - idle_in_transaction_session_timeout = the lease: a transaction left
//   open by a stalled process is rolled back, its row locks freed, and its
//   session ended (its connection then is lost, and it reconnects);
// - lock_timeout = --wait: another writer's lock; but a save of a chunk
//   taken over waits up to takeover_lock_wait, since the process it was
//   taken from may still hold the chunk's loans until the server ends its
//   session, within about a lease;
// - statement_timeout = that longer lock wait plus a minute, or plus the
//   lease if longer: a statement of the run updates one chunk, which takes
//   well under a second for 10,000 loans;
// - the server's keepalives and TCP user timeout mirror the connection's,
//   so that the server ends the session of a host that vanished.
// No timeout ends a COPY waiting for its data, nor a statement whose
// parameters stop arriving part way through the exchange that parsed it
// (the server takes the client's time as it comes): the run sends no COPY,
// and sends large parameters only to a statement parsed in an exchange
// before (pg::Connection::query_with_large_parameters), which the server
// reads idle in its transaction, under its idle bound.
#pragma once

#include <atomic>
#include <chrono>

#include "db/session_bounds.hpp"

namespace kuvra::host::shared_run {

class Lease {
public:
    // The longest lease a raise gives: a day, as --lease allows at most.
    static constexpr double longest_seconds = 86400;

    explicit Lease(double seconds) : seconds_(seconds) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The lease now, as the server's rows take it.
    double seconds() const { return seconds_.load(); }
    // The same to the millisecond, and at least a second: the server's
    // bounds are whole milliseconds.
    std::chrono::milliseconds length() const;
    // How often the heartbeat renews the claims, and how often a long
    // transaction shows the server that its process is there: a third of
    // the lease, so that two beats may be lost before it runs out.
    std::chrono::steady_clock::duration heartbeat() const;
    // How often a process with nothing to claim looks again: a twentieth of
    // the lease, soon enough to take over a lease that ran out within a
    // small part of it and to see the run end soon after its last chunk,
    // between 20 and 200 ms.
    std::chrono::milliseconds poll() const;
    // How long a save of a chunk taken over waits for the loans' rows:
    // `wait`, but at least twice the lease.
    std::chrono::milliseconds takeover_lock_wait(std::chrono::milliseconds wait) const;
    // What the server applies to each session of the run (see above).
    SessionBounds session_bounds(std::chrono::milliseconds wait) const;

    // The lease raised to `seconds` (at most longest_seconds) when that is
    // longer; a shorter one leaves it as it is. Safe from any thread, as
    // is fit().
    void raise_to(double seconds);
    // A lease that a chunk does not outlast: when the chunk took longer
    // than the lease (to compute and save), the lease becomes twice that,
    // in whole seconds up, which is room enough.
    void fit(std::chrono::duration<double> took);

private:
    std::atomic<double> seconds_;
};

}  // namespace kuvra::host::shared_run
