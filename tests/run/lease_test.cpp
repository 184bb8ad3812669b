// The lease of a shared run's claims and the waits that follow from it:
// each figure written out for a few leases, the raises from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "run/shared/lease.hpp"

namespace kuvra::host::shared_run {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct LeaseCase {
    const char* name;
    double seconds;
    milliseconds wait;
    milliseconds length, heartbeat, poll, takeover_lock_wait, statement;
};

class Figures : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(Figures, FollowFromTheLease) {
    const LeaseCase& c = GetParam();
    const Lease lease(c.seconds);
    EXPECT_EQ(lease.seconds(), c.seconds);
    EXPECT_EQ(lease.length(), c.length);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(lease.heartbeat()), c.heartbeat);
    EXPECT_EQ(lease.poll(), c.poll);
    EXPECT_EQ(lease.takeover_lock_wait(c.wait), c.takeover_lock_wait);
    const SessionBounds bounds = lease.session_bounds(c.wait);
    EXPECT_EQ(bounds.idle_in_transaction, c.length);
    EXPECT_EQ(bounds.lock, std::max(c.wait, 1ms));
    EXPECT_EQ(bounds.statement, c.statement);
}

INSTANTIATE_TEST_SUITE_P(
    Leases, Figures,
    ::testing::Values(
        // --lease's default and --wait's: the poll at its longest, the
        // statement bound a minute past the takeover's lock wait.
        LeaseCase{"Default", 30, 30000ms, 30000ms, 10000ms, 200ms, 60000ms, 120000ms},
        // The shortest --lease: the poll a twentieth of it, the takeover
        // waiting --wait, longer than two leases.
        LeaseCase{"Shortest", 1, 10000ms, 1000ms, 333ms, 50ms, 10000ms, 70000ms},
        // A lease in milliseconds rounds to the nearest; under a second the
        // server's bounds still get one, the poll stops at its shortest.
        LeaseCase{"Rounded", 2.0004, 0ms, 2000ms, 666ms, 100ms, 4000ms, 64000ms},
        LeaseCase{"UnderASecond", 0.2, 0ms, 1000ms, 66ms, 20ms, 2000ms, 62000ms},
        // A lease past a minute: the statement bound adds the lease.
        LeaseCase{"TenMinutes", 600, 30000ms, 600000ms, 200000ms, 200ms, 1200000ms, 1800000ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lease, IsRaisedNeverLoweredAndAtMostADay) {
    Lease lease(30);
    lease.raise_to(10);
    EXPECT_EQ(lease.seconds(), 30) << "a shorter lease leaves it";
    lease.raise_to(45.5);
    EXPECT_EQ(lease.seconds(), 45.5);
    lease.raise_to(1e9);
    EXPECT_EQ(lease.seconds(), Lease::longest_seconds);
}

TEST(Lease, FitsAChunkThatOutlastsIt) {
    struct Fit {
        double lease;
        std::chrono::duration<double> took;
        double after;
    };
    for (const Fit& f : {Fit{30, 29.9s, 30}, Fit{30, 30s, 30}, Fit{30, 30.2s, 61}, Fit{1, 1.5s, 3},
                         Fit{30, 50000s, Lease::longest_seconds}}) {
        Lease lease(f.lease);
        lease.fit(f.took);
        EXPECT_EQ(lease.seconds(), f.after) << f.lease << " s lease, a chunk of " << f.took.count() << " s";
    }
}

TEST(Lease, RaisesFromManyThreadsKeepTheLongest) {
    Lease lease(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&lease, t] {
            for (int i = 1; i <= 2000; ++i) {
                lease.raise_to(i * 8 + t);
                lease.fit(std::chrono::duration<double>(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(lease.seconds(), 16007);
}

}  // namespace
}  // namespace kuvra::host::shared_run
