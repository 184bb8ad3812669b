// A server that stops answering: the backend that serves the library's
// connection stopped (SIGSTOP: its kernel still acknowledges every packet,
// so only the library's own deadline ends the wait), and a server that
// cannot take a new connection (its postmaster stopped). Every call returns
// within the connection's bound, having read nothing and saying why, and
// the first call after the server is back reads again. Also: a session the
// server ends (an administrator, a fast or an immediate shutdown) prints
// nothing on the host's standard error.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixture_database.h"
#include "kuvra_loader.h"
#include "library_test.h"
#include "pg_cluster.h"

namespace kuvra_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The typical loan with a fixed installment less its scheduled payment; a
// call that reads nothing computes this instead.
constexpr double kUnboundInstallment = 113472.0;
// Far beyond any bound here: only a wait without a bound would reach it.
constexpr auto kBackstop = 60s;
// What the URIs below make the exchange bound: keepalives_idle (1 s) plus
// tcp_user_timeout (1.5 s), as the library's error text shows it.
constexpr const char* kShortBounds = "keepalives_idle=1&tcp_user_timeout=1500&connect_timeout=2";
constexpr const char* kNoAnswerInShortBound = "no answer from the server within 2.5 s";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A connection of the test's own, as the administrator.
class AdminConnection {
public:
    explicit AdminConnection(const ScratchPgDatabase& database) : connection_(pg_connect_or_throw(database.uri())) {}
    ~AdminConnection() { PQfinish(connection_); }
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    // The first column of the first row of `sql` with the one parameter
    // `value`; "" when there is no row.
    std::string first_value(const char* sql, const std::string& value) {
        const char* values[] = {value.c_str()};
        PGresult* result = PQexecParams(connection_, sql, 1, nullptr, values, nullptr, nullptr, 0);
        const bool rows = PQresultStatus(result) == PGRES_TUPLES_OK;
        std::string answer = rows && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        if (!rows) throw std::runtime_error("admin query failed: " + message);
        return answer;
    }
    // The process serving the connection named `application`; 0 for none.
    pid_t backend_of(const std::string& application) {
        const std::string pid = first_value(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND application_name = $1", application);
        return pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
    }
    // Ends that process's session, and waits until the server has let it go.
    void terminate(pid_t backend) {
        first_value("SELECT pg_terminate_backend($1::int)", std::to_string(backend));
        wait_until_gone(backend);
    }
    void wait_until_gone(pid_t backend) {
        for (const auto start = Clock::now(); Clock::now() - start < kBackstop;) {
            if (first_value("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", std::to_string(backend)) ==
                "0") {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the backend did not end");
    }
    // The server's postmaster, from the first line of its postmaster.pid.
    pid_t postmaster() {
        const std::string data = first_value("SELECT setting FROM pg_settings WHERE name = $1", "data_directory");
        std::ifstream pid_file(data + "/postmaster.pid");
        long pid = 0;
        pid_file >> pid;
        if (pid <= 0) throw std::runtime_error("cannot read " + data + "/postmaster.pid");
        return static_cast<pid_t>(pid);
    }

private:
    PGconn* connection_;
};

// The state letter of a process in /proc ('T' once stopped); ' ' when gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? ' ' : text[end_of_name + 2];
}

// A server process stopped for this object's life: continued again when it
// ends, whatever the test did in between.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : pid_(pid) {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
            throw std::runtime_error("cannot stop process " + std::to_string(pid_) + ": " + std::strerror(errno));
        }
        for (const auto start = Clock::now(); process_state(pid_) != 'T';) {
            if (Clock::now() - start > kBackstop) throw std::runtime_error("the process did not stop");
            std::this_thread::sleep_for(1ms);
        }
    }
    ~StoppedProcess() { kill(pid_, SIGCONT); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

private:
    pid_t pid_;
};

// ---- A private server ------------------------------------------------------------

// A server of the test's own: a stopped backend holds up every CREATE and
// DROP DATABASE on its server until it runs again, which would slow the
// tests beside it down on a shared one.
class PrivateServer : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = kuvra_api();
        ASSERT_NE(api_, nullptr) << load_failure();
        cluster_ = PgCluster::start_private();
        database_ = std::make_unique<ScratchPgDatabase>(*cluster_);
        database_->create_schema();
        database_->execute(
            "INSERT INTO CMP VALUES ('PR01', 'CUOTAS', 'TASAS');"
            "INSERT INTO SETTINGS VALUES ('CUOTAS', 'MSP:CuotaFija', 'S');"
            "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES ('CLIENT-7', 'LOAN-01', '2024-07-15', 300000, 'X')");
    }
    void TearDown() override {
        if (api_ != nullptr) api_->close();
    }
    // The library's URI over TCP, named `application` on the server, with
    // `parameters` of libpq's.
    std::string uri(const std::string& application, const std::string& parameters) const {
        return cluster_->tcp_uri(database_->name(), "kuvra_admin", cluster_->admin_password()) +
               "?application_name=" + application + (parameters.empty() ? "" : "&" + parameters);
    }
    void open(const std::string& uri) {
        ASSERT_EQ(api_->open(uri.c_str(), (folder_.path() / "trace.txt").c_str()), 0) << api_->error();
    }
    double compute() {
        unsigned char* record = api_->record(KUVRA_MSP);
        std::memset(record, 0, KUVRA_MSP_SIZE);
        Loan{}.write_fields(record);
        api_->calculate();
        return get_real(record, KUVRA_MSP_Cuota);
    }
    std::string error() const { return api_->error(); }
    // Runs one call; checks it read nothing, said why, and kept to the bound.
    void expect_call_reads_nothing(const std::string& reason) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(compute(), kUnboundInstallment);
        EXPECT_LT(Clock::now() - start, kBackstop);
        EXPECT_TRUE(contains(error(), reason)) << error();
    }
    // A call in a view of a loan whose payments the view has not fetched
    // (they come before the typical loan's), which asks the server for them:
    // it fails part way (what it computed is not to be used), says why, and
    // keeps to the bound.
    void expect_view_call_fails(const std::string& reason) {
        const Clock::time_point start = Clock::now();
        unsigned char* record = api_->record(KUVRA_MSP);
        std::memset(record, 0, KUVRA_MSP_SIZE);
        Loan().with_key_a("CLIENT-1").write_fields(record);
        api_->calculate();
        EXPECT_LT(Clock::now() - start, kBackstop);
        EXPECT_TRUE(contains(error(), reason)) << error();
    }

    const KuvraApi* api_ = nullptr;
    TemporaryFolder folder_;
    std::unique_ptr<PgCluster> cluster_;
    std::unique_ptr<ScratchPgDatabase> database_;
};

// ---- A stalled backend -----------------------------------------------------------

enum class Stalled { Call, CallInAView, ViewStart };
enum class Recovery { Continue, Terminate };

struct StallCase {
    const char* name;
    Stalled stalled;
    Recovery recovery;  // how the stopped backend is let go of afterwards
};

class StalledBackend : public PrivateServer, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledBackend, CallsReturnWithinTheBoundAndTheFirstAfterItReadsAgain) {
    const StallCase& c = GetParam();
    open(uri("kuvra_stalled", kShortBounds));
    const double expected = compute();
    ASSERT_EQ(error(), "");
    ASSERT_NE(expected, kUnboundInstallment);
    if (c.stalled == Stalled::CallInAView) {
        ASSERT_EQ(api_->begin(), 0) << error();
        ASSERT_EQ(compute(), expected) << error();
    }

    AdminConnection admin(*database_);
    const pid_t backend = admin.backend_of("kuvra_stalled");
    ASSERT_NE(backend, 0);
    {
        const StoppedProcess stopped(backend);
        switch (c.stalled) {
            case Stalled::Call:
                expect_call_reads_nothing(kNoAnswerInShortBound);
                EXPECT_EQ(api_->error_kind(), KUVRA_ERROR_NO_ANSWER);
                break;
            case Stalled::CallInAView:
                expect_view_call_fails(kNoAnswerInShortBound);
                // The view is lost with its connection, and says so.
                expect_call_reads_nothing(kNoAnswerInShortBound);
                EXPECT_TRUE(contains(error(), "view")) << error();
                break;
            case Stalled::ViewStart: {
                const Clock::time_point start = Clock::now();
                EXPECT_NE(api_->begin(), 0);
                EXPECT_LT(Clock::now() - start, kBackstop);
                EXPECT_TRUE(contains(error(), kNoAnswerInShortBound)) << error();
                EXPECT_EQ(api_->error_kind(), KUVRA_ERROR_NO_ANSWER);
                break;
            }
        }
        if (c.recovery == Recovery::Terminate) {
            admin.first_value("SELECT pg_terminate_backend($1::int)", std::to_string(backend));
        }
    }
    if (c.recovery == Recovery::Terminate) admin.wait_until_gone(backend);

    if (c.stalled == Stalled::CallInAView) {
        expect_call_reads_nothing("view");  // until the view ends
        api_->end();
    }
    EXPECT_EQ(compute(), expected) << error();
    EXPECT_EQ(error(), "");
    ASSERT_EQ(api_->begin(), 0) << error();
    EXPECT_EQ(compute(), expected) << error();
    EXPECT_EQ(error(), "");
    api_->end();
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledBackend,
                         ::testing::Values(StallCase{"call_continued", Stalled::Call, Recovery::Continue},
                                           StallCase{"call_terminated", Stalled::Call, Recovery::Terminate},
                                           StallCase{"view_call_continued", Stalled::CallInAView, Recovery::Continue},
                                           StallCase{"view_call_terminated", Stalled::CallInAView, Recovery::Terminate},
                                           StallCase{"view_start_continued", Stalled::ViewStart, Recovery::Continue},
                                           StallCase{"view_start_terminated", Stalled::ViewStart, Recovery::Terminate}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// Without bounds in the URI, a call waits the documented 15 s at the most.
TEST_F(StalledBackend, WithoutBoundsInTheUriACallGivesUpAfterFifteenSeconds) {
    open(uri("kuvra_stalled", ""));
    const double expected = compute();
    AdminConnection admin(*database_);
    {
        const StoppedProcess stopped(admin.backend_of("kuvra_stalled"));
        const Clock::time_point start = Clock::now();
        expect_call_reads_nothing("no answer from the server within 15 s");
        EXPECT_GE(Clock::now() - start, 15s);
    }
    EXPECT_EQ(compute(), expected) << error();
}

// ---- A server that cannot take a new connection ------------------------------------

struct ReconnectCase {
    const char* name;
    const char* parameters;
    const char* reason;  // a part of the error text
};

class ReconnectInACall : public PrivateServer, public ::testing::WithParamInterface<ReconnectCase> {};

// The library's connection ended, and the server's postmaster stopped: the
// kernel still completes the TCP handshake, but nobody answers. The call
// says that its connection was lost, and what connecting again waited for.
TEST_P(ReconnectInACall, GetsWhatIsLeftOfTheCallsBound) {
    const ReconnectCase& c = GetParam();
    open(uri("kuvra_reconnect", c.parameters));
    const double expected = compute();
    ASSERT_NE(expected, kUnboundInstallment) << api_->error();
    AdminConnection admin(*database_);
    const pid_t postmaster = admin.postmaster();
    admin.terminate(admin.backend_of("kuvra_reconnect"));
    {
        const StoppedProcess stopped(postmaster);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(compute(), kUnboundInstallment);
        EXPECT_LT(Clock::now() - start, kBackstop);
        const std::string reason = api_->error();
        EXPECT_TRUE(contains(reason, "\" was lost (terminating connection due to administrator command")) << reason;
        EXPECT_TRUE(contains(reason, std::string("; connecting again: ") + c.reason)) << reason;
        EXPECT_FALSE(contains(reason, cluster_->admin_password())) << reason;
        EXPECT_NE(api_->begin(), 0);
        EXPECT_TRUE(contains(api_->error(), c.reason)) << api_->error();
    }
    EXPECT_EQ(compute(), expected) << api_->error();
    EXPECT_EQ(std::string(api_->error()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectInACall,
    ::testing::Values(
        // The connect's own bound is the shorter.
        ReconnectCase{"connect_timeout", "keepalives_idle=1&tcp_user_timeout=4000&connect_timeout=2",
                      "no answer from the server within 2 s"},
        // What is left of the call's 2.5 s is the shorter: the connect
        // waited for all of it.
        ReconnectCase{"call_bound", "keepalives_idle=1&tcp_user_timeout=1500&connect_timeout=30",
                      kNoAnswerInShortBound}),
    [](const ::testing::TestParamInfo<ReconnectCase>& info) { return std::string(info.param.name); });

// ---- Nothing on standard error --------------------------------------------------------

// Standard error sent to a file for this object's life.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const std::filesystem::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (saved_ < 0 || capture < 0 || dup2(capture, 2) < 0) throw std::runtime_error("cannot capture fd 2");
        close(capture);
    }
    ~CapturedStandardError() { restore(); }
    // Puts standard error back; the text written to it meanwhile.
    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return file_text(file_);
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

enum class SessionEnd { Terminated, FastShutdown, ImmediateShutdown };

struct QuietCase {
    const char* name;
    SessionEnd end;
    bool in_view;
    // A part of the error text of the first call after the session ended,
    // or nullptr when that call reads as if nothing happened (it connects
    // afresh).
    const char* reason;
};

class SessionEndedByTheServer : public PrivateServer, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(SessionEndedByTheServer, PrintsNothingOnStandardError) {
    const QuietCase& c = GetParam();
    open(uri("kuvra_reconnect", kShortBounds));
    const double expected = compute();
    ASSERT_NE(expected, kUnboundInstallment) << api_->error();
    if (c.in_view) {
        ASSERT_EQ(api_->begin(), 0) << api_->error();
    }
    std::string reason;
    std::string printed;
    {
        CapturedStandardError captured(folder_.path() / "stderr.txt");
        {
            AdminConnection admin(*database_);
            const pid_t backend = admin.backend_of("kuvra_reconnect");
            const pid_t postmaster = admin.postmaster();
            if (c.end == SessionEnd::Terminated) {
                admin.terminate(backend);
            } else {
                kill(postmaster, c.end == SessionEnd::FastShutdown ? SIGINT : SIGQUIT);
            }
            // The server's farewell has reached the library's socket once
            // the backend is gone.
            for (const auto start = Clock::now(); kill(backend, 0) == 0 && Clock::now() - start < kBackstop;) {
                std::this_thread::sleep_for(5ms);
            }
        }
        compute();
        reason = api_->error();
        compute();
        if (c.in_view) api_->end();
        printed = captured.restore();
    }
    EXPECT_EQ(printed, "");
    if (c.reason == nullptr) {
        EXPECT_EQ(reason, "");
    } else {
        EXPECT_NE(reason, "");
        EXPECT_TRUE(contains(reason, c.reason)) << reason;
    }
    if (c.end == SessionEnd::Terminated) {
        EXPECT_EQ(compute(), expected) << api_->error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEndedByTheServer,
    ::testing::Values(QuietCase{"terminated", SessionEnd::Terminated, false, nullptr},
                      QuietCase{"terminated_in_view", SessionEnd::Terminated, true, "due to administrator command"},
                      QuietCase{"fast_shutdown", SessionEnd::FastShutdown, false, ""},
                      QuietCase{"fast_shutdown_in_view", SessionEnd::FastShutdown, true, "due to administrator command"},
                      QuietCase{"immediate_shutdown", SessionEnd::ImmediateShutdown, false, ""},
                      QuietCase{"immediate_shutdown_in_view", SessionEnd::ImmediateShutdown, true,
                                "due to immediate shutdown command"}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuvra_test
