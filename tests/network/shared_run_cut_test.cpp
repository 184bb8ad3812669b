// A run shared by three hosts, each running `kuvra run`, when one host's
// link to the server is cut for 60 s while it holds a chunk, or while its
// save of a chunk is under way on the server (its rows locked): the other two
// take over its chunk when its lease ends and finish the run; the cut host
// gives up once it has waited --wait for the server (plus its network
// bound of about 15 s) and exits with status 1 and one line; after healing,
// no loan was saved twice and every installment equals a single process's.
//
// And a host cut off for less than --wait, past its lease: it goes on; and
// a run over slow links.
//
// KUVRA_NETWORK_CUT_ROUNDS runs each case of the long cut more times (default 1), each
// round cutting after one more chunk was saved.
#include <chrono>
#include <memory>

#include "network_test.hpp"
#include "shared_run_support.hpp"
#include "temp_folder.h"

namespace kuvra_test::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoans = 40000;
constexpr int kWaitSeconds = 20;   // --wait: shorter than the cut, so the cut host gives up during it
constexpr int kLeaseSeconds = 5;   // --lease
constexpr auto kCut = 60s;
// A process that lost the server exits within --wait and the network bound.
constexpr auto kGiveUpBound = std::chrono::seconds(kWaitSeconds + 15);

std::string database_name(const std::string& uri) {  // postgresql://USER@/NAME?host=…
    const auto start = uri.find("@/") + 2;
    return uri.substr(start, uri.find('?', start) - start);
}

// When the cut host is cut off, from the run's own progress: once the run
// has saved round + 1 chunks and the host holds one; and in the second
// case, inside its save of a chunk, its rows written and locked on the
// server. To find that moment the test holds back every save a moment (a
// lock on the table of saves seen, which the save's trigger writes), cuts
// the host once its save waits, and lets the saves go on.
struct CutMoment {
    const char* id;
    const char* name;
    bool inside_save;
};

const CutMoment cut_moments[] = {
    {"HoldingAChunk", "holding a chunk", false},
    {"InsideASave", "inside a save", true},
};

void PrintTo(const CutMoment& moment, std::ostream* out) { *out << moment.name; }

// `kuvra run` on hosts h1 … h`count`, each with two threads.
std::vector<std::unique_ptr<HostProcess>> start_hosts(const TestNetwork& network, int count, const std::string& uri,
                                                      int wait_seconds, const std::filesystem::path& output_prefix) {
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int number = 1; number <= count; ++number) {
        hosts.push_back(std::make_unique<HostProcess>(
            network, network.host(number),
            std::vector<std::string>{KUVRA_PROGRAM, "run", uri, "--threads", "2", "--chunk-size", "500", "--wait",
                                     std::to_string(wait_seconds), "--lease", std::to_string(kLeaseSeconds)},
            output_prefix.string() + "-h" + std::to_string(number)));
    }
    return hosts;
}

const std::string kThisRun = "(SELECT max(ID) FROM KUVRA_RUN)";

// Waits for the moment to cut `host` (at `address`): once the run has saved
// more than `saved` chunks and the host holds one; inside a save, the saves
// are then held back until the host's waits, and `saves_held` holds them
// (committing it lets them go on).
::testing::AssertionResult reach_moment(shared::LoanDatabase& db, HostProcess& host, const std::string& address,
                                        int saved, bool inside_save, std::unique_ptr<shared::Sql>& saves_held) {
    const bool holding = wait_until(
        [&] {
            return !host.running() ||
                   db.sql().value("SELECT (SELECT count(*) FROM KUVRA_CHUNK WHERE RUN = " + kThisRun +
                                  " AND STATE = 'done') > " + std::to_string(saved) +
                                  " AND EXISTS (SELECT 1 FROM KUVRA_CHUNK WHERE RUN = " + kThisRun +
                                  " AND STATE = 'claimed' AND OWNER_PID = " + std::to_string(host.pid()) + ")") == "t";
        },
        300s);
    if (!holding || !host.running())
        return ::testing::AssertionFailure() << "the host to cut never held a chunk while running:\n" << host.output();
    if (!inside_save) return ::testing::AssertionSuccess();
    saves_held = std::make_unique<shared::Sql>(db.uri());
    saves_held->exec("BEGIN; LOCK TABLE saves_seen IN SHARE MODE");
    const bool waits = wait_until(
        [&] {
            return !host.running() ||
                   db.sql().value("SELECT count(*) FROM pg_stat_activity WHERE client_addr = '" + address +
                                  "' AND wait_event_type = 'Lock' AND backend_xid IS NOT NULL") != "0";
        },
        300s);
    if (!waits || !host.running())
        return ::testing::AssertionFailure() << "the host to cut never saved while running:\n" << host.output();
    return ::testing::AssertionSuccess();
}

// What the server's sessions from `address` are doing, for failure messages.
std::string sessions_from(shared::LoanDatabase& db, const std::string& address) {
    return db.sql().value("SELECT coalesce(string_agg(state || coalesce(' for ' || (now() - xact_start)::text, '') || "
                          "': ' || left(query, 60), '; '), 'none') FROM pg_stat_activity WHERE client_addr = '" +
                          address + "'");
}

// Every installment as a single process gives it, none saved twice, the
// run done with each chunk saved once.
void expect_right(shared::LoanDatabase& db, const std::map<std::string, std::string>& want, const std::string& what) {
    std::int64_t differences = 0;
    const std::string first = shared::first_difference(want, db.installments(), differences);
    EXPECT_EQ(differences, 0) << what << ": " << first;
    EXPECT_EQ(db.saved_twice(), 0) << what;
    EXPECT_EQ(db.sql().value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "done") << what;
    EXPECT_EQ(db.sql().number("SELECT count(*) FROM KUVRA_CHUNK WHERE RUN = " + kThisRun +
                              " AND (SAVES <> 1 OR STATE <> 'done')"),
              0)
        << what;
}

// The installments of a single process's run of the same loans, on the
// same server, for the tests of one suite.
class SharedRunOnHosts : public NetworkTest {
protected:
    static void SetUpTestSuite() {
        std::string unavailable;
        const TestNetwork* network = TestNetwork::shared(unavailable);
        if (network == nullptr) return;
        // A single process's run of the same loans, on the same server.
        shared::LoanDatabase reference(kLoans, network->server());
        const auto run = shared::run_kuvra({"run", reference.uri(), "--threads", "2"});
        if (run.status != 0) throw std::runtime_error("the single-process run failed: " + run.output);
        want_ = new auto(reference.installments());
    }
    static void TearDownTestSuite() {
        delete want_;
        want_ = nullptr;
    }
    static inline std::map<std::string, std::string>* want_ = nullptr;
};

class SharedRunCut : public SharedRunOnHosts, public ::testing::WithParamInterface<CutMoment> {};

TEST_P(SharedRunCut, CutHostGivesUpTheOthersFinishNothingSavedTwice) {
    const CutMoment& moment = GetParam();
    ASSERT_GE(network().hosts(), 3);
    shared::LoanDatabase db(kLoans, network().server());
    const std::string uri = network().host_uri(database_name(db.uri()));
    const int rounds = count_from_environment("KUVRA_NETWORK_CUT_ROUNDS", 1);
    const std::string cut_address = network().host_address(1);
    TemporaryFolder folder;

    for (int round = 0; round < rounds; ++round) {
        const std::string what = std::string("cut ") + moment.name + ", round " + std::to_string(round);
        if (round > 0) db.reset();
        auto hosts = start_hosts(network(), 3, uri, kWaitSeconds, folder / what);
        HostProcess& cut_host = *hosts[0];
        std::unique_ptr<shared::Sql> saves_held;
        ASSERT_TRUE(reach_moment(db, cut_host, cut_address, round, moment.inside_save, saves_held)) << what;

        {
            Partition cut(network(), network().host(1));
            const auto cut_at = Clock::now();
            if (saves_held) saves_held->exec("COMMIT");
            std::printf("%s: h1 cut off (%s a transaction that has written)\n", what.c_str(),
                        db.sql().value("SELECT count(*) FROM pg_stat_activity WHERE client_addr = '" + cut_address +
                                       "' AND backend_xid IS NOT NULL") == "0"
                            ? "without"
                            : "in");
            // Both others finish while the cut lasts: a session of the cut
            // host's left open on the server, holding its chunk's row, would
            // hold them up.
            const auto cut_ends = cut_at + kCut;
            const auto left_of_cut = [&] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(cut_ends - Clock::now());
            };
            const bool others_finished =
                wait_until([&] { return !hosts[1]->running() && !hosts[2]->running(); }, left_of_cut());
            std::printf("%s: h2 and h3 %s %.1f s after the cut\n", what.c_str(),
                        others_finished ? "done" : "still running",
                        std::chrono::duration<double>(Clock::now() - cut_at).count());
            EXPECT_TRUE(others_finished) << what << ": h2 and h3 did not finish during the " << kCut.count()
                                         << " s cut; the cut host's sessions on the server: "
                                         << sessions_from(db, cut_address);
            const bool gave_up = wait_until([&] { return !cut_host.running(); }, left_of_cut());
            const auto gave_up_after = std::chrono::duration<double>(Clock::now() - cut_at);
            std::printf("%s: h1 %s after %.1f s of the cut\n", what.c_str(), gave_up ? "exited" : "still running",
                        gave_up_after.count());
            EXPECT_TRUE(gave_up) << what << ": the cut host still ran after the " << kCut.count()
                                 << " s cut:\n" << cut_host.output();
            if (gave_up) {
                EXPECT_LE(gave_up_after, kGiveUpBound) << what << ": the cut host took too long to give up";
                EXPECT_EQ(cut_host.wait(), 1) << what << ":\n" << cut_host.output();
                const auto lines = complete_lines(cut_host.output());
                EXPECT_FALSE(lines.empty()) << what << ": the cut host exited without saying why";
                if (!lines.empty()) std::printf("%s: h1 said: %s\n", what.c_str(), lines.back().c_str());
            }
            // The rest of the cut, so that what the host left on its way
            // meets a server that has moved on.
            std::this_thread::sleep_until(cut_ends);
        }
        // Healed: whatever the cut host still had queued reaches the
        // server now, and must be refused; hosts held up by the cut get on.
        for (int number = 1; number <= 3; ++number) {
            HostProcess& process = *hosts[static_cast<std::size_t>(number - 1)];
            EXPECT_TRUE(wait_until([&] { return !process.running(); }, 120s))
                << what << ": h" << number << " still ran 120 s after healing:\n" << process.output();
            const int status = process.wait();
            if (number > 1) {
                EXPECT_EQ(status, 0) << what << ": h" << number << ":\n" << process.output();
            }
        }

        expect_right(db, *want_, what);
    }
}

// A host cut off inside its save for longer than its lease, shorter than
// --wait: its chunks are taken over by the others once its lease has run
// out (the server ending the session that holds the chunk's row); healed
// then, it goes on with the run, its late save never applied, and every
// host finishes with status 0, every installment right, none saved twice.
class SharedRunBriefCut : public SharedRunOnHosts {};

TEST_F(SharedRunBriefCut, HostCutPastItsLeaseGoesOnAndNothingIsSavedTwice) {
    constexpr int kLongWait = 120;  // far beyond the takeover, so the cut host does not give up
    ASSERT_GE(network().hosts(), 3);
    shared::LoanDatabase db(kLoans, network().server());
    const std::string uri = network().host_uri(database_name(db.uri()));
    TemporaryFolder folder;
    auto hosts = start_hosts(network(), 3, uri, kLongWait, folder / "brief");
    HostProcess& cut_host = *hosts[0];
    std::unique_ptr<shared::Sql> saves_held;
    ASSERT_TRUE(reach_moment(db, cut_host, network().host_address(1), 0, true, saves_held));
    const std::string still_held = "SELECT count(*) FROM KUVRA_CHUNK WHERE RUN = " + kThisRun +
                                   " AND STATE = 'claimed' AND OWNER_PID = " + std::to_string(cut_host.pid());
    {
        Partition cut(network(), network().host(1));
        const auto cut_at = Clock::now();
        saves_held->exec("COMMIT");
        const bool taken_over = wait_until([&] { return db.sql().number(still_held) == 0; }, 90s);
        std::printf("the cut host's chunks %s %.1f s after the cut\n", taken_over ? "taken over" : "still held",
                    std::chrono::duration<double>(Clock::now() - cut_at).count());
        ASSERT_TRUE(taken_over) << "the chunks of a host cut off past its " << kLeaseSeconds
                                << " s lease were not taken over within 90 s; its sessions on the server: "
                                << sessions_from(db, network().host_address(1));
        ASSERT_TRUE(cut_host.running()) << "the cut host gave up before its --wait of " << kLongWait
                                        << " s:\n" << cut_host.output();
    }
    for (int number = 1; number <= 3; ++number) {
        HostProcess& process = *hosts[static_cast<std::size_t>(number - 1)];
        EXPECT_TRUE(wait_until([&] { return !process.running(); }, 300s))
            << "h" << number << " did not finish:\n" << process.output();
        EXPECT_EQ(process.wait(), 0) << "h" << number << ":\n" << process.output();
    }
    std::printf("takeovers %s, refused late saves %s\n",
                db.sql().value("SELECT TAKEOVERS FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1").c_str(),
                db.sql().value("SELECT REFUSED_SAVES FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1").c_str());
    EXPECT_GE(db.sql().number("SELECT TAKEOVERS FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), 1);
    expect_right(db, *want_, "a host cut off past its lease");
}

// Three hosts on slow links (2 ms each way, 1 ms of jitter: round trips of
// 2 to 6 ms, packets reordered): the run completes as a single
// process's.
class SharedRunDelayed : public SharedRunOnHosts {};

TEST_F(SharedRunDelayed, ThreeHostsOnSlowLinksGiveASingleProcesssInstallments) {
    ASSERT_GE(network().hosts(), 3);
    std::vector<std::unique_ptr<Delay>> delays;
    for (int number = 1; number <= 3; ++number)
        delays.push_back(std::make_unique<Delay>(network(), network().host(number), "2+1"));
    std::printf("round trip from h1: %.3f ms\n", network().round_trip_ms(network().host(1)));
    shared::LoanDatabase db(kLoans, network().server());
    TemporaryFolder folder;
    auto hosts = start_hosts(network(), 3, network().host_uri(database_name(db.uri())), kWaitSeconds, folder / "slow");
    for (int number = 1; number <= 3; ++number) {
        HostProcess& process = *hosts[static_cast<std::size_t>(number - 1)];
        EXPECT_TRUE(wait_until([&] { return !process.running(); }, 300s))
            << "h" << number << " did not finish:\n" << process.output();
        EXPECT_EQ(process.wait(), 0) << "h" << number << ":\n" << process.output();
    }
    expect_right(db, *want_, "three hosts on slow links");
}

INSTANTIATE_TEST_SUITE_P(Moments, SharedRunCut, ::testing::ValuesIn(cut_moments),
                         [](const ::testing::TestParamInfo<CutMoment>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace kuvra_test::network
