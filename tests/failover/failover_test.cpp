// A run shared by several processes across a failover: a primary with a
// streaming hot standby, both of each round's own (scripts/pg-cluster start,
// then standby), the processes given both hosts with
// target_session_attrs=read-write. At a moment chosen from the run's own
// progress (chunks done, read on the standby) the primary is stopped as by a
// crash (pg_ctl stop -m immediate) and the standby promoted (pg_ctl
// promote). Every process reconnects to the new primary within --wait and
// the run completes; every installment equals a single process's run on the
// same loans. Replication is asynchronous: in every other round the
// standby's replication is cut first and the primary saves two chunks or
// more that the standby never receives, which the new primary holds as not
// done and the run computes again.
//
// KUVRA_FAILOVER_SEED repeats the moments of an earlier run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "pg_cluster.h"
#include "shared_run_support.hpp"
#include "temp_folder.h"

namespace kuvra_test::shared {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoans = 40000;
constexpr int kChunkSize = 400;
constexpr int kChunks = kLoans / kChunkSize;
constexpr int kRounds = 5;

// The chunks of the last run that are done, as `sql` reads them.
std::set<std::int64_t> chunks_done(Sql& sql) {
    std::set<std::int64_t> done;
    std::istringstream seqs(sql.value("SELECT coalesce(string_agg(SEQ::text, ' '), '') FROM KUVRA_CHUNK "
                                      "WHERE RUN = (SELECT max(ID) FROM KUVRA_RUN) AND STATE = 'done'"));
    for (std::int64_t seq; seqs >> seq;) done.insert(seq);
    return done;
}

class Failover : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        want_ = new auto(single_process_installments(kLoans));
        const char* seed_text = std::getenv("KUVRA_FAILOVER_SEED");
        seed_ = seed_text ? static_cast<unsigned>(std::atoi(seed_text)) : std::random_device{}();
    }
    static void TearDownTestSuite() { delete want_; }
    static inline std::map<std::string, std::string>* want_ = nullptr;
    static inline unsigned seed_ = 0;
};

TEST_P(Failover, TheRunSurvivesThePrimarysLossAndTheStandbysPromotion) {
    const int processes = GetParam();
    RecordProperty("seed", std::to_string(seed_));
    std::printf("moments from seed %u (KUVRA_FAILOVER_SEED=%u repeats them)\n", seed_, seed_);
    std::mt19937 random(seed_ + static_cast<unsigned>(processes));
    // Moments in the first half of the run, from the third chunk on: late
    // enough that every process works, early enough that much is left.
    std::uniform_int_distribution<int> moment(3, kChunks / 2);
    int lost_in_all = 0;
    for (int round = 0; round < kRounds; ++round) {
        const bool cut = round % 2 == 1;
        const int at = moment(random);
        const std::string what = std::to_string(processes) + " processes, round " + std::to_string(round) +
                                 ": the primary lost after " + std::to_string(at) + " chunks" +
                                 (cut ? ", its standby's replication cut first" : "");
        const auto primary = PgCluster::start_private();
        LoanDatabase db(kLoans, *primary);
        const std::string name = db.name();
        const auto standby = PgCluster::start_private_standby(*primary);
        const std::string both = primary_or_standby_uri(*primary, *standby, name);
        Sql on_standby(standby->admin_uri(name));
        Sql standby_server(standby->admin_uri("postgres"));

        TemporaryFolder folder;
        std::vector<std::unique_ptr<Process>> runs;
        for (int i = 0; i < processes; ++i) {
            runs.push_back(std::make_unique<Process>(
                std::vector<std::string>{"run", both, "--threads", "1", "--chunk-size", std::to_string(kChunkSize),
                                         "--lease", "2", "--wait", "60", "--json"},
                folder / ("run-" + std::to_string(i))));
        }
        // Every process has joined, and the run has done `at` chunks: as the
        // standby has them.
        wait_until(
            [&] {
                return on_standby.number("SELECT count(*) FROM KUVRA_PROCESS WHERE RUN = (SELECT max(ID) FROM KUVRA_RUN)") ==
                           processes &&
                       static_cast<int>(chunks_done(on_standby).size()) >= at;
            },
            what + ": the processes did not get that far");
        if (HasFatalFailure()) return;

        if (cut) {
            standby_server.exec("ALTER SYSTEM SET primary_conninfo = ''");
            standby_server.exec("SELECT pg_reload_conf()");
            wait_until([&] { return standby_server.number("SELECT count(*) FROM pg_stat_wal_receiver") == 0; },
                       what + ": the standby's replication did not stop");
            if (HasFatalFailure()) return;
            // Saved before the standby stopped receiving, or while it did:
            // the primary goes on saving what it never receives.
            const std::size_t received = chunks_done(db.sql()).size();
            wait_until([&] { return chunks_done(db.sql()).size() >= received + 2; },
                       what + ": the primary saved no more chunks");
            if (HasFatalFailure()) return;
        }
        const std::set<std::int64_t> done_on_primary = chunks_done(db.sql());
        // The servers share this machine's clock: a save the new primary
        // holds from after this moment is one it made itself.
        const std::string lost_at = db.sql().value("SELECT now()::text");
        primary->stop_immediately();
        standby->promote();

        int reconnected = 0;
        for (auto& run : runs) {
            ASSERT_EQ(run->wait(), 0) << what << ": " << run->output();
            const auto summary = nlohmann::json::parse(run->output());
            reconnected += summary["reconnections"].get<int>() >= 1;
        }
        EXPECT_EQ(reconnected, processes) << what << ": every process lost the primary and reached the new one";

        Sql after(standby->admin_uri(name));
        // The chunks the lost primary held as done that the new one saved
        // again: computed again by the run.
        std::string seqs = "-1";
        for (const std::int64_t seq : done_on_primary) seqs += "," + std::to_string(seq);
        const int lost = static_cast<int>(
            after.number("SELECT count(*) FROM KUVRA_CHUNK WHERE RUN = (SELECT max(ID) FROM KUVRA_RUN) AND SEQ IN (" +
                         seqs + ") AND DONE_AT > '" + lost_at + "'::timestamptz"));
        lost_in_all += lost;
        std::int64_t differences = 0;
        const std::string first = first_difference(*want_, installments_at(standby->admin_uri(name)), differences);
        EXPECT_EQ(differences, 0) << what << ": " << first;
        EXPECT_EQ(after.value("SELECT STATE FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"), "done") << what;
        EXPECT_EQ(static_cast<std::int64_t>(chunks_done(after).size()),
                  after.number("SELECT CHUNKS FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1"))
            << what;
        // On the new primary's history each chunk was saved once, the lost
        // ones after the promotion.
        EXPECT_EQ(after.number("SELECT count(*) FROM KUVRA_CHUNK WHERE RUN = (SELECT max(ID) FROM KUVRA_RUN) "
                               "AND SAVES <> 1"),
                  0)
            << what;
        EXPECT_EQ(after.number("SELECT count(*) FROM (SELECT 1 FROM saves_seen GROUP BY KEY_A, KEY_B "
                               "HAVING count(*) > 1) t"),
                  0)
            << what;
        if (cut) {
            EXPECT_GE(lost, 2) << what << ": the chunks the primary saved after the cut";
        }
        std::printf("%s: %zu chunks done on the primary when it was lost, %d of them computed again; %lld "
                    "takeovers\n",
                    what.c_str(), done_on_primary.size(), lost,
                    static_cast<long long>(after.number("SELECT TAKEOVERS FROM KUVRA_RUN ORDER BY ID DESC LIMIT 1")));
    }
    EXPECT_GE(lost_in_all, 2 * (kRounds / 2)) << "saves committed on a lost primary and never replicated";
}

INSTANTIATE_TEST_SUITE_P(Processes, Failover, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Processes";
                         });

}  // namespace
}  // namespace kuvra_test::shared
