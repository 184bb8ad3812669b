// The library behind a transaction pooler: a real pgbouncer in transaction
// pooling mode (scripts/pgbouncer-cluster, a CTest fixture) with a pool of
// fewer server connections than there are bound threads, in front of the
// suite's server, so that consecutive transactions of one thread land on
// different server connections. Every installment must be bit-equal to the
// one a thread bound straight to the server computes, also while the
// pooler's server connections are ended under the calls; a call may fail,
// saying so in kuvra_error(), and is then computed again, but none may give
// a wrong installment with an empty kuvra_error().
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "loan_book.h"
#include "pg_cluster.h"
#include "temp_folder.h"

namespace kuvra_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPooling = "KUVRA_PG_POOLED";

const PgBouncer& bouncer() {
    static const std::unique_ptr<PgBouncer> shared = PgBouncer::attach(KUVRA_BOUNCER_STATE_DIR);
    return *shared;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The server's backends serving `database`, as process ids.
std::set<std::string> backends_of(const ScratchPgDatabase& database) {
    PGconn* admin = pg_connect_or_throw(database.cluster().admin_uri("postgres"));
    const char* values[] = {database.name().c_str()};
    PGresult* rows = PQexecParams(admin, "SELECT pid::text FROM pg_stat_activity WHERE datname = $1", 1, nullptr,
                                  values, nullptr, nullptr, 0);
    std::set<std::string> pids;
    for (int row = 0; PQresultStatus(rows) == PGRES_TUPLES_OK && row < PQntuples(rows); ++row)
        pids.insert(PQgetvalue(rows, row, 0));
    PQclear(rows);
    PQfinish(admin);
    return pids;
}

// Waits, a few milliseconds at a time, until `done` holds; false when it
// still does not after `backstop`, a bound far above what it takes.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds backstop = 60s) {
    for (const auto until = Clock::now() + backstop; !done();) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The loaded library and a database of the test's own on the suite's
// server, reached straight or through the pooler.
class OnItsOwnDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = kuvra_api();
        ASSERT_NE(api_, nullptr) << load_failure();
        database_ = std::make_unique<ScratchPgDatabase>();
    }

    std::string direct_uri() const {
        const PgCluster& cluster = database_->cluster();
        return cluster.tcp_uri(database_->name(), "kuvra_admin", cluster.admin_password());
    }
    std::string pooled_uri() const {
        return bouncer().tcp_uri(database_->name(), "kuvra_admin", database_->cluster().admin_password());
    }

    const KuvraApi* api_ = nullptr;
    TemporaryFolder folder_;
    std::unique_ptr<ScratchPgDatabase> database_;
};

class ThroughThePooler : public OnItsOwnDatabase {
protected:
    void SetUp() override {
        OnItsOwnDatabase::SetUp();
        ASSERT_NE(api_, nullptr);
        loans_ = fill_loan_book(*database_, kLoans);
        // The right answers: a thread bound straight to the server, with
        // the statements prepared on its own session.
        ScopedEnvironment unpooled(kPooling, nullptr);
        expected_ = compute_book(*api_, direct_uri(), folder_ / "expected.txt", loans_, false);
        ASSERT_EQ(expected_.size(), loans_.size());
        // Loans 1 to 3 have one to three payments: without them the
        // installment differs, so a call that missed them shows.
        ASSERT_EQ(api_->open(direct_uri().c_str(), (folder_ / "check.txt").c_str()), 0) << api_->error();
        for (int i = 1; i <= 3; ++i) {
            std::string error;
            EXPECT_NE(compute_loan(*api_, loans_[i].with_key_b("NO-SUCH-LOAN"), error), expected_[i]) << i;
        }
        api_->close();
    }

    // Library hosts, processes of their own, each with THREADS bound
    // threads, computing the book through the pooler.
    struct Host {
        std::unique_ptr<BackgroundChild> process;
        fs::path output;
    };
    std::vector<Host> start_hosts(int hosts, int threads, int rounds, const std::string& mode) {
        write_loans_file(folder_ / "loans.txt", loans_, expected_);
        std::vector<Host> started;
        for (int h = 0; h < hosts; ++h) {
            const fs::path traces = folder_ / ("host-" + std::to_string(h));
            fs::create_directories(traces);
            Host host;
            host.output = folder_ / ("host-" + std::to_string(h) + ".out");
            host.process = std::make_unique<BackgroundChild>(
                std::vector<std::string>{"/usr/bin/env", std::string(kPooling) + "=transaction", KUVRA_POOL_HOST,
                                         pooled_uri(), traces.string(), (folder_ / "loans.txt").string(),
                                         std::to_string(threads), std::to_string(rounds), mode},
                host.output);
            started.push_back(std::move(host));
        }
        return started;
    }
    // The calls the hosts have got right so far, from their progress lines.
    static long progress(const std::vector<Host>& hosts) {
        long total = 0;
        for (const Host& host : hosts) {
            const std::string out = read_file(host.output);
            const std::size_t at = out.rfind("progress ");
            if (at != std::string::npos) total += std::atol(out.c_str() + at + 9);
        }
        return total;
    }
    // Waits for every host to end and checks what each said at its end.
    void expect_every_call_right(std::vector<Host>& hosts, long calls_each) {
        long retried = 0;
        for (Host& host : hosts) {
            // The hosts bound their own retries; this is a backstop.
            const bool ended = eventually([&] { return !host.process->running(); }, 600s);
            if (!ended) host.process->signal(SIGKILL);
            const int status = host.process->wait();
            const std::string out = read_file(host.output);
            EXPECT_TRUE(ended) << out;
            EXPECT_EQ(status, 0) << out;
            EXPECT_FALSE(contains(out, "\nwrong ")) << out;
            const std::size_t end = out.rfind("end calls=");
            ASSERT_NE(end, std::string::npos) << out;
            std::istringstream summary(out.substr(end));
            std::string word;
            long calls = -1, host_retried = 0, wrong = -1, gave_up = -1;
            while (summary >> word) {
                if (word.rfind("calls=", 0) == 0) calls = std::atol(word.c_str() + 6);
                if (word.rfind("retried=", 0) == 0) host_retried = std::atol(word.c_str() + 8);
                if (word.rfind("wrong=", 0) == 0) wrong = std::atol(word.c_str() + 6);
                if (word.rfind("gave_up=", 0) == 0) gave_up = std::atol(word.c_str() + 8);
            }
            EXPECT_EQ(calls, calls_each) << out;
            EXPECT_EQ(wrong, 0) << out;
            EXPECT_EQ(gave_up, 0) << out;
            retried += host_retried;
        }
        RecordProperty("calls_retried", static_cast<int>(retried));
        std::cout << "calls computed again after a failure: " << retried << "\n";
    }

    static constexpr int kLoans = 200;
    static constexpr int kHosts = 16;
    static constexpr int kThreads = 4;
    static constexpr int kRounds = 2;  // one outside views, one in views
    static_assert(kHosts * kThreads > 4 * 4, "many more bound threads than the pool has server connections");

    std::vector<Loan> loans_;
    std::vector<double> expected_;
};

TEST_F(ThroughThePooler, ManyHostsComputeWhatTheServerComputesInAndOutsideViews) {
    // Fewer server connections than threads, and more than one, so that
    // consecutive transactions move between them.
    ASSERT_LT(bouncer().pool_size(), kHosts * kThreads);
    ASSERT_GT(bouncer().pool_size(), 1);
    std::vector<Host> hosts = start_hosts(kHosts, kThreads, kRounds, "mixed");
    expect_every_call_right(hosts, static_cast<long>(kThreads) * kRounds * kLoans);
    // An undisturbed pooler fails no call.
    for (const Host& host : hosts) EXPECT_FALSE(contains(read_file(host.output), "error ")) << read_file(host.output);
}

TEST_F(ThroughThePooler, ServerConnectionsEndedDuringTheCallsNeverGiveAWrongInstallment) {
    std::vector<Host> hosts = start_hosts(kHosts, kThreads, kRounds, "mixed");
    const long total = static_cast<long>(kHosts) * kThreads * kRounds * kLoans;
    // At each mark of the calls done, the pooler's server connections go:
    // RECONNECT closes each when its transaction ends; KILL ends every
    // client and server connection of the database at once, and the
    // clients that connect again wait until RESUME.
    struct Cut {
        double at;  // of the calls
        bool kill;
    };
    for (const Cut cut : {Cut{0.15, false}, Cut{0.3, true}, Cut{0.5, true}, Cut{0.65, false}, Cut{0.8, true}}) {
        const long mark = static_cast<long>(cut.at * static_cast<double>(total));
        ASSERT_TRUE(eventually([&] { return progress(hosts) >= mark; }, 600s)) << "no progress past " << progress(hosts);
        const std::string database = database_->name();
        // Of several pgbouncer 1.18 processes on one port, one that is told
        // to KILL a database under load often ends by a segmentation fault:
        // there the server connections are ended by RECONNECT alone.
        if (!cut.kill || bouncer().processes() > 1) {
            bouncer().admin("RECONNECT " + database);
            continue;
        }
        const std::set<std::string> before = backends_of(*database_);
        bouncer().admin("KILL " + database);
        bouncer().admin("RESUME " + database);
        // The hosts go on, on server connections made afresh.
        const long after_kill = progress(hosts);
        ASSERT_TRUE(eventually([&] { return progress(hosts) >= after_kill + 200; }, 600s));
        for (const std::string& pid : backends_of(*database_)) EXPECT_EQ(before.count(pid), 0u) << pid;
    }
    expect_every_call_right(hosts, static_cast<long>(kThreads) * kRounds * kLoans);
}

TEST_F(ThroughThePooler, APooledConnectionStraightToTheServerComputesTheSame) {
    ScopedEnvironment pooled(kPooling, "transaction");
    for (const bool in_view : {false, true}) {
        const std::vector<double> got = compute_book(*api_, direct_uri(), folder_ / "trace.txt", loans_, in_view);
        ASSERT_EQ(got.size(), expected_.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits_of(got[i]), bits_of(expected_[i])) << i;
    }
}

TEST_F(ThroughThePooler, AViewKeepsOneSnapshotWhileOtherThreadsShareThePool) {
    ScopedEnvironment pooled(kPooling, "transaction");
    // Other threads keep the pool's server connections moving meanwhile.
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 2 * bouncer().pool_size(); ++t) {
        others.emplace_back([&, t] {
            const fs::path trace = folder_ / ("other-" + std::to_string(t) + ".txt");
            if (api_->open(pooled_uri().c_str(), trace.c_str()) != 0) return;
            for (std::size_t i = 0; !stop; i = (i + 1) % loans_.size()) {
                std::string error;
                compute_loan(*api_, loans_[i], error);
            }
            api_->close();
        });
    }
    ASSERT_EQ(api_->open(pooled_uri().c_str(), (folder_ / "trace.txt").c_str()), 0) << api_->error();
    std::string error;
    // The last loan's payments lie past what the view's start reads: the
    // view fetches them after the payment below is stored.
    const std::size_t later = loans_.size() - 1;
    ASSERT_EQ(api_->begin(), 0) << api_->error();
    EXPECT_EQ(bits_of(compute_loan(*api_, loans_[1], error)), bits_of(expected_[1]));
    EXPECT_EQ(error, "");
    database_->execute("INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('" + loans_[later].key_a +
                       "', 'LOAN-01', '2024-05-14', 45000, 'X')");
    for (int again = 0; again < 20; ++again) {
        EXPECT_EQ(bits_of(compute_loan(*api_, loans_[later], error)), bits_of(expected_[later])) << again;
        EXPECT_EQ(error, "");
    }
    api_->end();
    // Outside the view the payment counts.
    const double with_payment = compute_loan(*api_, loans_[later], error);
    EXPECT_EQ(error, "");
    EXPECT_NE(with_payment, expected_[later]);
    api_->close();
    stop = true;
    for (std::thread& other : others) other.join();
}

// ---- A call's reads through the server-side function, or without it -----------------------

// The function kuvra_call_reads as the schema makes it, gone, or another
// function of that name: a pooled thread reads through it only where it
// answers what the reads expect, and computes the same either way.
struct WayOfReadingCase {
    std::string name;
    std::string sql;  // run on the database before the threads bind
};

class WayOfReading : public ThroughThePooler, public ::testing::WithParamInterface<WayOfReadingCase> {};

TEST_P(WayOfReading, PooledThreadsComputeWhatTheServerComputes) {
    if (!GetParam().sql.empty()) database_->execute(GetParam().sql);
    ScopedEnvironment pooled(kPooling, "transaction");
    for (const bool in_view : {false, true}) {
        const std::vector<double> got = compute_book(*api_, pooled_uri(), folder_ / "trace.txt", loans_, in_view);
        ASSERT_EQ(got.size(), expected_.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits_of(got[i]), bits_of(expected_[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, WayOfReading,
    ::testing::Values(
        WayOfReadingCase{"WithTheFunction", ""},
        WayOfReadingCase{"WithoutIt", "DROP FUNCTION kuvra_call_reads(text, text, text, date)"},
        WayOfReadingCase{"WithAnotherFunctionOfThatName",
                         "DROP FUNCTION kuvra_call_reads(text, text, text, date);"
                         "CREATE FUNCTION kuvra_call_reads(text, text, text, date) RETURNS TABLE (n integer)"
                         " LANGUAGE sql AS 'SELECT 1'"}),
    [](const ::testing::TestParamInfo<WayOfReadingCase>& info) { return info.param.name; });

// The function's body replaced, its arguments and columns as before, by one
// that fails or answers what no read asked for: each call fails, naming
// the function, and computes nothing from it.
struct FaultyFunctionCase {
    std::string name;
    std::string body;  // the function's plpgsql body
    std::string said;  // in kuvra_error()
};

class FaultyFunction : public ThroughThePooler, public ::testing::WithParamInterface<FaultyFunctionCase> {};

TEST_P(FaultyFunction, EachCallFailsSayingSoAndComputesNothingFromIt) {
    std::string error;
    api_->close();
    const double unread = compute_loan(*api_, loans_[3], error);  // what a call that read nothing computes
    ASSERT_NE(unread, expected_[3]);
    database_->execute("CREATE OR REPLACE FUNCTION kuvra_call_reads(concept_code text, loan_key_a text, loan_key_b text,"
                       " from_date date) RETURNS TABLE (reads_part integer, reads_a text, reads_b text, reads_date date,"
                       " reads_real double precision, reads_c text, reads_seq bigint) LANGUAGE plpgsql STABLE AS $f$ " +
                       GetParam().body + " $f$");
    ScopedEnvironment pooled(kPooling, "transaction");
    ASSERT_EQ(api_->open(pooled_uri().c_str(), (folder_ / "trace.txt").c_str()), 0) << api_->error();
    for (int call = 0; call < 3; ++call) {
        const double got = compute_loan(*api_, loans_[3], error);
        EXPECT_TRUE(contains(error, "through function kuvra_call_reads")) << error;
        EXPECT_TRUE(contains(error, GetParam().said)) << error;
        EXPECT_EQ(bits_of(got), bits_of(unread)) << "computed from a read that failed";
    }
    // A view reads through its own statements.
    ASSERT_EQ(api_->begin(), 0) << api_->error();
    EXPECT_EQ(bits_of(compute_loan(*api_, loans_[3], error)), bits_of(expected_[3]));
    EXPECT_EQ(error, "");
    api_->end();
    api_->close();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, FaultyFunction,
    ::testing::Values(
        FaultyFunctionCase{"RaisesAnError", "BEGIN RAISE EXCEPTION 'no reads here'; END", "no reads here"},
        FaultyFunctionCase{"AnswersAPartNoReadAskedFor",
                           "BEGIN RETURN QUERY SELECT 9, ''::text, ''::text, NULL::date, NULL::float8, ''::text,"
                           " NULL::int8; END",
                           "the part of no statement that was asked for"},
        FaultyFunctionCase{"AnswersNoPartAtAll",
                           "BEGIN RETURN QUERY SELECT NULL::integer, ''::text, ''::text, NULL::date, NULL::float8,"
                           " ''::text, NULL::int8; END",
                           "the part of no statement that was asked for"}),
    [](const ::testing::TestParamInfo<FaultyFunctionCase>& info) { return info.param.name; });

// A thread that found the function when it connected, and finds it gone
// (a database put back to a copy from before it): its call connects
// afresh, finds that it has to read through the statements, and computes
// right.
TEST_F(ThroughThePooler, AFunctionDroppedWhileBoundIsReadWithoutFromTheNextConnection) {
    ScopedEnvironment pooled(kPooling, "transaction");
    ASSERT_EQ(api_->open(pooled_uri().c_str(), (folder_ / "trace.txt").c_str()), 0) << api_->error();
    std::string error;
    EXPECT_EQ(bits_of(compute_loan(*api_, loans_[2], error)), bits_of(expected_[2]));
    EXPECT_EQ(error, "");
    database_->execute("DROP FUNCTION kuvra_call_reads(text, text, text, date)");
    for (std::size_t i = 0; i < loans_.size(); i += 37) {
        EXPECT_EQ(bits_of(compute_loan(*api_, loans_[i], error)), bits_of(expected_[i])) << i;
        EXPECT_EQ(error, "") << i;
    }
    api_->close();
}

// ---- A read the call's first exchange did not foresee -------------------------------

// Tables with no checks, so that a concept's installment code can be longer
// than the concept record holds: the call then looks its settings up under
// the code cut to the record, which the first exchange did not read.
const std::string kLooseTables =
    "CREATE TABLE CMP (CODE text, CPTO_K text, CPTO_I text);"
    "CREATE TABLE LIB (SEQ bigint GENERATED BY DEFAULT AS IDENTITY, KEY_A text COLLATE \"C\", KEY_B text COLLATE \"C\","
    " DATE date, Valor float8, MARK text);"
    "INSERT INTO CMP VALUES ('PR01', 'CUOTAS-LONGER-CODE', 'TASAS');"
    "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('CLIENT-7', 'LOAN-01', '2024-07-15', 300000, 'X');";

struct LaterReadCase {
    std::string name;
    std::string settings;  // SQL that makes SETTINGS
    bool tables_change;    // between two transactions
};

class LaterRead : public OnItsOwnDatabase, public ::testing::WithParamInterface<LaterReadCase> {};

TEST_P(LaterRead, ReadsOnOnlyWhereTheTablesStillAnswerWhatTheFirstExchangeRead) {
    const LaterReadCase& c = GetParam();
    database_->execute(kLooseTables + c.settings);
    std::string error;
    // Straight to the server, with its own session: one transaction.
    ASSERT_EQ(api_->open(direct_uri().c_str(), (folder_ / "trace.txt").c_str()), 0) << api_->error();
    const double expected = compute_loan(*api_, Loan{}, error);
    EXPECT_EQ(error, "");
    ScopedEnvironment pool(kPooling, "transaction");
    ASSERT_EQ(api_->open(pooled_uri().c_str(), (folder_ / "trace.txt").c_str()), 0) << api_->error();
    for (int call = 0; call < 3; ++call) {
        const double got = compute_loan(*api_, Loan{}, error);
        if (c.tables_change) {
            EXPECT_TRUE(contains(error, "the tables changed while the call read them")) << error;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(bits_of(got), bits_of(expected));
        }
    }
    api_->close();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LaterRead,
    ::testing::Values(
        LaterReadCase{"StoredSettings",
                      "CREATE TABLE SETTINGS (CONCEPT text, KEY text, VALUE text);"
                      "INSERT INTO SETTINGS VALUES ('CUOTAS-LO', 'MSP:CuotaFija', 'S'), ('CUOTAS-LONGER-CODE',"
                      " 'MSP:CuotaFija', 'N');",
                      false},
        // A view that answers differently in each transaction, as if the
        // tables changed under every call.
        LaterReadCase{"SettingsThatChangeWithEveryTransaction",
                      "CREATE VIEW SETTINGS (CONCEPT, KEY, VALUE) AS SELECT 'CUOTAS-LONGER-CODE',"
                      " 'MSP:Stamp', now()::text UNION ALL SELECT 'CUOTAS-LO', 'MSP:CuotaFija', 'S';",
                      true}),
    [](const ::testing::TestParamInfo<LaterReadCase>& info) { return info.param.name; });

// ---- Behind a pooler the host has not named -----------------------------------------------

// A thread bound through the pooler without KUVRA_PG_POOLED prepares its
// statements on the server connection it happens to get. When its later
// transactions land elsewhere its statements are missing there: each such
// call must fail, saying so, and never compute from what it could not read.
class UnnamedPooler : public OnItsOwnDatabase {
protected:
    void SetUp() override {
        OnItsOwnDatabase::SetUp();
        ASSERT_NE(api_, nullptr);
        loans_ = fill_loan_book(*database_, 8);
        uri_ = pooled_uri();
        // What a call that read nothing computes.
        std::string error;
        api_->close();
        unread_ = compute_loan(*api_, loans_[3], error);
    }

    // Ends the pooler's server connections of the database, and waits until
    // the server has let them go.
    void end_server_connections() {
        const std::set<std::string> before = backends_of(*database_);
        bouncer().admin("RECONNECT " + database_->name());
        ASSERT_TRUE(eventually([&] {
            for (const std::string& pid : backends_of(*database_))
                if (before.count(pid) != 0) return false;
            return true;
        }));
    }

    ScopedEnvironment unpooled_{kPooling, nullptr};
    std::vector<Loan> loans_;
    std::string uri_;
    double unread_ = 0;
};

TEST_F(UnnamedPooler, CallsOnAServerConnectionWithoutTheStatementsFailAndSayWhy) {
    ASSERT_EQ(api_->open(uri_.c_str(), (folder_ / "trace.txt").c_str()), 0) << api_->error();
    std::string error;
    const double right = compute_loan(*api_, loans_[3], error);
    ASSERT_EQ(error, "");
    ASSERT_NE(right, unread_);
    end_server_connections();
    for (int call = 0; call < 3; ++call) {
        const double got = compute_loan(*api_, loans_[3], error);
        EXPECT_TRUE(contains(error, "does not exist")) << error;
        EXPECT_TRUE(contains(error, "KUVRA_PG_POOLED=transaction")) << error;
        EXPECT_EQ(api_->error_kind(), KUVRA_ERROR_SESSION_LENT);
        EXPECT_EQ(bits_of(got), bits_of(unread_)) << "computed from a read that failed";
    }
    EXPECT_NE(api_->begin(), 0);
    EXPECT_TRUE(contains(api_->error(), "KUVRA_PG_POOLED=transaction")) << api_->error();
    api_->close();
}

TEST_F(UnnamedPooler, SecondThreadOnTheSameServerConnectionIsRefusedAndToldWhy) {
    ASSERT_EQ(api_->open(uri_.c_str(), (folder_ / "first.txt").c_str()), 0) << api_->error();
    // The one server connection the first thread left idle, with its
    // statements, is the one the pooler lends next.
    std::string second_error;
    int second_status = 0;
    int second_kind = KUVRA_ERROR_NONE;
    std::thread second([&] {
        second_status = api_->open(uri_.c_str(), (folder_ / "second.txt").c_str());
        second_error = api_->error();
        second_kind = api_->error_kind();
        api_->close();
    });
    second.join();
    EXPECT_NE(second_status, 0);
    EXPECT_TRUE(contains(second_error, "already exists")) << second_error;
    EXPECT_TRUE(contains(second_error, "KUVRA_PG_POOLED=transaction")) << second_error;
    EXPECT_EQ(second_kind, KUVRA_ERROR_SESSION_LENT);
    api_->close();
}

// ---- What KUVRA_PG_POOLED may say ----------------------------------------------------------------

struct PoolingCase {
    std::string name;
    const char* value;      // nullptr: unset
    std::string refusal;    // empty: kuvra_open binds
};

class PoolingVariable : public OnItsOwnDatabase, public ::testing::WithParamInterface<PoolingCase> {};

TEST_P(PoolingVariable, OpenBindsOrSaysWhatTheVariableMayBe) {
    const PoolingCase& c = GetParam();
    fill_loan_book(*database_, 4);
    ScopedEnvironment pooling(kPooling, c.value);
    const int status = api_->open(direct_uri().c_str(), (folder_ / "trace.txt").c_str());
    const std::string error = api_->error();
    const int kind = api_->error_kind();
    api_->close();
    if (c.refusal.empty()) {
        EXPECT_EQ(status, 0) << error;
    } else {
        EXPECT_NE(status, 0);
        EXPECT_TRUE(contains(error, c.refusal)) << error;
        EXPECT_EQ(kind, KUVRA_ERROR_SETTING);
        EXPECT_FALSE(contains(error, database_->cluster().admin_password())) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, PoolingVariable,
    ::testing::Values(PoolingCase{"Unset", nullptr, ""}, PoolingCase{"Empty", "", ""},
                      PoolingCase{"Session", "session", ""}, PoolingCase{"Transaction", "transaction", ""},
                      PoolingCase{"Statement", "statement",
                                  "KUVRA_PG_POOLED is \"statement\": a pooler that lends a server connection for "
                                  "one statement cannot hold a view's transaction"},
                      PoolingCase{"CapitalLetter", "Transaction",
                                  "KUVRA_PG_POOLED is \"Transaction\": set it to \"transaction\""},
                      PoolingCase{"Misspelt", "transactoin", "KUVRA_PG_POOLED is \"transactoin\""},
                      PoolingCase{"ControlBytes", "trans\naction\x01", "KUVRA_PG_POOLED is \"trans?action?\""}),
    [](const ::testing::TestParamInfo<PoolingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra_test
