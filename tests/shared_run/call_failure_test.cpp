// A shared run whose workers lose their connections inside views: the kind
// of thing an idle timeout, a connection pooler or an administrator's
// pg_terminate_backend does. While two, then four `kuvra run` processes
// work, a thread of the test ends, every 20 ms with probability 0.3, one
// backend of the database that sits idle in a transaction whose last query
// read the scheduled payments (a library connection inside a view). A call
// that could not read must never be saved: each time, every installment
// equals an undisturbed run's. And a right revoked under a run, which no
// fresh view cures: the process fails after its wait, having saved nothing
// wrong.
//
// KUVRA_CALL_FAILURE_SEED repeats the choices of an earlier run.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoans = 40000;
constexpr int kRounds = 10;

// Ends library connections inside views, on a thread of its own, from the
// moment it is made until stop() or its own bounds (a count of kills and a
// time), whichever comes first.
class ViewKiller {
public:
    ViewKiller(const std::string& uri, unsigned seed) : sql_(uri), random_(seed) {
        thread_ = std::thread([this] { loop(); });
    }
    ~ViewKiller() { stop(); }
    ViewKiller(const ViewKiller&) = delete;
    ViewKiller& operator=(const ViewKiller&) = delete;

    // Stops the thread; the number of backends it ended.
    int stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return killed_;
    }

private:
    static constexpr int kMostKills = 500;
    static constexpr auto kLongest = 120s;

    void loop() {
        const auto until = Clock::now() + kLongest;
        std::bernoulli_distribution strike(0.3);
        while (!stopping_ && killed_ < kMostKills && Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            if (!strike(random_)) continue;
            // The library's payments query reads "FROM lib"; the run's own
            // connections (chunks, leases) never do.
            const std::string listed = sql_.value(
                "SELECT coalesce(string_agg(pid::text, ' ' ORDER BY pid), '') FROM pg_stat_activity "
                "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                "AND state = 'idle in transaction' AND query ILIKE '%from lib%'");
            std::istringstream words(listed);
            std::vector<std::string> pids{std::istream_iterator<std::string>(words), {}};
            if (pids.empty()) continue;
            std::uniform_int_distribution<std::size_t> pick(0, pids.size() - 1);
            if (sql_.value("SELECT pg_terminate_backend(" + pids[pick(random_)] + ")") == "t") ++killed_;
        }
    }

    Sql sql_;
    std::mt19937 random_;
    std::atomic<bool> stopping_{false};
    int killed_ = 0;
    std::thread thread_;  // last: starts once the rest is there
};

// Loans that hold neither the installment of `want` nor their old one.
std::int64_t wrongly_saved(LoanDatabase& db, const std::map<std::string, std::string>& want) {
    std::map<std::string, std::string> old;
    PGconn* connection = pg_connect_or_throw(db.uri());
    PGresult* rows = PQexec(connection, "SELECT KEY_A || '/' || KEY_B, Cuota FROM old_installments");
    for (int row = 0; row < PQntuples(rows); ++row) old[PQgetvalue(rows, row, 0)] = PQgetvalue(rows, row, 1);
    PQclear(rows);
    PQfinish(connection);
    std::int64_t wrong = 0;
    for (const auto& [key, value] : db.installments()) {
        const auto right = want.find(key);
        wrong += (right == want.end() || value != right->second) && value != old[key];
    }
    return wrong;
}

// The generated loans, each with kPaymentsPerLoan more scheduled payments:
// every call reads some, so that a worker's views spend their time reading
// payments, as on a database where most loans have a few.
constexpr int kPaymentsPerLoan = 16;

void add_payments(LoanDatabase& db) {
    db.sql().exec("INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) SELECT KEY_A, KEY_B, DATE + 61 * k, "
                  "Valor / 40, 'scheduled' FROM MSP CROSS JOIN generate_series(1, " +
                  std::to_string(kPaymentsPerLoan) + ") k ORDER BY KEY_A, KEY_B; ANALYZE LIB");
}

// The --json summary in a process's output, which holds its messages too
// (a message is a line of its own, never the summary's "{" or "}").
nlohmann::json summary_in(const std::string& output) {
    const std::size_t start = output.rfind("\n{\n") == std::string::npos ? 0 : output.rfind("\n{\n") + 1;
    const std::size_t end = output.find("\n}", start);
    if (end == std::string::npos) throw std::runtime_error("no summary in: " + output);
    return nlohmann::json::parse(output.substr(start, end + 2 - start));
}

std::vector<std::string> run_arguments(const std::string& uri, const std::string& wait = "60") {
    return {"run", uri, "--threads", "2", "--chunk-size", "2000", "--wait", wait, "--lease", "2", "--json"};
}

// The installments of one undisturbed run of the loans, which are then set
// back to their old ones.
std::map<std::string, std::string> undisturbed_installments(LoanDatabase& db) {
    const Finished undisturbed = run_kuvra(run_arguments(db.uri()));
    if (undisturbed.status != 0) throw std::runtime_error("the undisturbed run failed: " + undisturbed.output);
    // Nothing ended a view: none was computed again.
    EXPECT_EQ(summary_in(undisturbed.output)["views_recomputed"], 0) << undisturbed.output;
    auto want = db.installments();
    db.reset();
    return want;
}

class CallFailure : public ::testing::TestWithParam<int> {};

TEST_P(CallFailure, ViewsEndedUnderTheWorkersSaveNoWrongInstallment) {
    const int processes = GetParam();
    LoanDatabase db(kLoans);
    add_payments(db);
    const auto want = undisturbed_installments(db);
    TemporaryFolder folder;
    const char* seed_text = std::getenv("KUVRA_CALL_FAILURE_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::atoi(seed_text)) : std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    std::printf("choices from seed %u (KUVRA_CALL_FAILURE_SEED=%u repeats them)\n", seed, seed);
    std::mt19937 seeds(seed);

    int killed_in_all = 0, rounds_with_kills = 0;
    std::uint64_t recomputed_in_all = 0;
    // At least kRounds rounds, and more while fewer views were ended than
    // that: a run quick beside the killer's pace (a loaded machine) may end
    // before any of its views was met.
    int rounds = 0;
    for (int round = 0; round < kRounds || (killed_in_all < kRounds && round < 3 * kRounds); ++round) {
        ++rounds;
        db.reset();
        const std::string last_run = db.sql().value("SELECT coalesce(max(ID), 0) FROM KUVRA_RUN");
        const std::string what = std::to_string(processes) + " processes, round " + std::to_string(round);
        std::vector<std::unique_ptr<Process>> running;
        for (int i = 0; i < processes; ++i) {
            running.push_back(std::make_unique<Process>(
                run_arguments(db.uri()), folder / ("run-" + std::to_string(round) + "-" + std::to_string(i))));
        }
        // From the first claim on: the run's tables were checked before it,
        // on a connection that reads LIB too, and that is not a view.
        const auto deadline = Clock::now() + 60s;
        while (db.sql().number("SELECT count(*) FROM KUVRA_CHUNK WHERE RUN > " + last_run +
                               " AND STATE <> 'pending'") == 0) {
            ASSERT_LT(Clock::now(), deadline) << what << ": no chunk was ever claimed";
            std::this_thread::sleep_for(1ms);
        }
        ViewKiller killer(db.uri(), seeds());
        std::vector<int> statuses;
        for (auto& process : running) statuses.push_back(process->wait());
        const int killed = killer.stop();
        killed_in_all += killed;
        rounds_with_kills += killed > 0;

        std::int64_t differences = 0;
        const std::string first = first_difference(want, db.installments(), differences);
        bool all_done = true;
        for (std::size_t i = 0; i < running.size(); ++i) {
            all_done = all_done && statuses[i] == 0;
            EXPECT_EQ(statuses[i], 0) << what << ": " << running[i]->output();
            if (statuses[i] == 0) {
                recomputed_in_all += summary_in(running[i]->output())["views_recomputed"].get<std::uint64_t>();
            }
        }
        if (all_done) {
            EXPECT_EQ(differences, 0) << what << ": " << first;
            EXPECT_EQ(db.saved_twice(), 0) << what;
        } else {
            // A run that had to fail saved nothing wrong: each loan holds its
            // old installment or the right one.
            EXPECT_EQ(wrongly_saved(db, want), 0) << what;
        }
        std::printf("%s: %d backends ended in views, %lld installments differ\n", what.c_str(), killed,
                    static_cast<long long>(differences));
    }
    std::printf("%d processes: %d backends ended in %d rounds\n", processes, killed_in_all, rounds);
    // Some 30 to 60 here; a round without one shows nothing.
    EXPECT_GE(killed_in_all, kRounds) << "fewer views were ended than rounds run (" << rounds_with_kills
                                      << " rounds ended any)";
    // The processes report the views they had to compute again.
    EXPECT_GT(recomputed_in_all, 0u) << killed_in_all << " backends ended in views";
}

// The right to read the payments revoked while a run works: neither a
// fresh view nor a call in one can read, however often they are tried. After its wait the process
// fails with the library's reason in one line, having saved no installment
// of the chunk it was computing; the chunks it saved before are right. With
// the right given back, a second process takes the chunk over once its
// lease has run out, and finishes the run.
TEST(CallFailureForGood, ARightRevokedMidRunFailsTheProcessAndSavesNothingWrong) {
    LoanDatabase db(kLoans);
    add_payments(db);
    const auto want = undisturbed_installments(db);
    const std::string database = db.sql().value("SELECT current_database()");
    const std::string role = "r_" + database;
    db.sql().exec("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-of-the-run'");
    for (const std::string& grant : {
             "GRANT SELECT ON CMP, SETTINGS, LIB, MSP TO " + role,
             "GRANT UPDATE (Cuota) ON MSP TO " + role,
             "GRANT TEMPORARY ON DATABASE " + database + " TO " + role,
             "GRANT SELECT, INSERT, UPDATE ON KUVRA_RUN, KUVRA_CHUNK, KUVRA_PROCESS TO " + role,
             "GRANT SELECT, INSERT ON KUVRA_HISTORY TO " + role,
             // The test's record of the saves, written by its trigger.
             "GRANT INSERT ON saves_seen TO " + role,
         }) {
        db.sql().exec(grant);
    }
    const std::string uri = PgCluster::shared().tcp_uri(database, role, "pw-of-the-run");
    TemporaryFolder folder;
    const std::string last_run = db.sql().value("SELECT coalesce(max(ID), 0) FROM KUVRA_RUN");
    const std::string chunks_done =
        "SELECT count(*) FROM KUVRA_CHUNK WHERE RUN > " + last_run + " AND STATE = 'done'";
    {
        Process run(run_arguments(uri, "1"), folder / "revoked");
        // Once it has saved a chunk, well before it has saved them all.
        const auto deadline = Clock::now() + 60s;
        while (db.sql().number(chunks_done) == 0) {
            ASSERT_LT(Clock::now(), deadline) << run.output();
            ASSERT_TRUE(run.running()) << run.output();
            std::this_thread::sleep_for(1ms);
        }
        db.sql().exec("REVOKE SELECT ON LIB FROM " + role);
        ASSERT_EQ(run.wait(), 1) << run.output();
        const std::string output = run.output();
        EXPECT_EQ(output.rfind("kuvra: ", 0), 0u) << output;
        EXPECT_NE(output.find("the database could not be read for 1 s (--wait): "), std::string::npos) << output;
        EXPECT_NE(output.find("permission denied"), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_EQ(output.find("pw-of-the-run"), std::string::npos) << output;
    }
    EXPECT_EQ(wrongly_saved(db, want), 0);
    const std::int64_t saved = db.sql().number(chunks_done);
    EXPECT_LT(saved, kLoans / 2000) << "the run was done before the right was revoked";
    std::printf("%lld chunks of %d saved before the process failed\n", static_cast<long long>(saved), kLoans / 2000);

    db.sql().exec("GRANT SELECT ON LIB TO " + role);
    const Finished rest = run_kuvra(run_arguments(uri));
    ASSERT_EQ(rest.status, 0) << rest.output;
    std::int64_t differences = 0;
    const std::string first = first_difference(want, db.installments(), differences);
    EXPECT_EQ(differences, 0) << first;
    EXPECT_EQ(db.saved_twice(), 0);
    db.sql().exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

INSTANTIATE_TEST_SUITE_P(Processes, CallFailure, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Processes"; });

}  // namespace
}  // namespace kuvra_test::shared
