// A library host on a test host whose link to the server is cut between two
// calls (at once, or after the connection sat idle on the cut), or inside a
// view, or before it binds: the call returns within the network bound with
// kuvra_error() saying why (so the host takes no installment from it); once
// the link heals, the next call (after kuvra_end() in a view) reads
// everything and gives the right installment.
//
// The bounds (include/kuvra.h, docs/network.md): a call waits at most the
// exchange bound, keepalives_idle + tcp_user_timeout, in all, a reconnect
// included: 15 s by default; 3 s with the URI's keywords below. A
// connection that sat idle is lost tcp_user_timeout into the server's
// silence, as the kernel's keepalives count it, and a reconnect then waits
// connect_timeout. The backstops add 5 s for a busy machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "network_test.hpp"
#include "shared_run_support.hpp"
#include "temp_folder.h"

namespace kuvra_test::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One line the library host printed for a command.
struct Reply {
    bool replied = false;     // false: the host printed nothing within the backstop
    std::string line;
    int status = -1;          // open, begin
    double ms = -1;           // the time the command took, as the host measured it
    std::string installment;  // call
    std::string error;        // open, begin, call: kuvra_error() right after
};

Reply parse_reply(const std::string& line) {
    Reply reply;
    reply.replied = true;
    reply.line = line;
    const auto field = [&](const std::string& name) -> std::string {
        const auto at = line.find(" " + name + "=");
        if (at == std::string::npos) return "";
        const auto start = at + name.size() + 2;
        if (name == "error") return line.substr(start);
        return line.substr(start, line.find(' ', start) - start);
    };
    if (const auto status = field("status"); !status.empty()) reply.status = std::atoi(status.c_str());
    if (const auto ms = field("ms"); !ms.empty()) reply.ms = std::strtod(ms.c_str(), nullptr);
    reply.installment = field("installment");
    reply.error = field("error");
    return reply;
}

// The library host program (library_host.cpp) on a test host, fed its
// commands through a FIFO; each command's reply is read from its output.
class LibraryHost {
public:
    LibraryHost(const TestNetwork& network, const std::string& host, const std::string& uri)
        : commands_path_(folder_ / "commands") {
        if (::mkfifo(commands_path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        process_ = std::make_unique<HostProcess>(
            network, host,
            std::vector<std::string>{KUVRA_LIBRARY_HOST, uri, (folder_ / "trace").string(), commands_path_.string()},
            folder_ / "output");
        // Open for writing once the host has it open for reading.
        wait_until(
            [&] {
                commands_ = ::open(commands_path_.c_str(), O_WRONLY | O_NONBLOCK);
                return commands_ >= 0 || !process_->running();
            },
            60s);
        if (commands_ < 0) throw std::runtime_error("the library host did not start: " + process_->output());
        ::fcntl(commands_, F_SETFL, 0);
    }
    ~LibraryHost() {
        if (commands_ >= 0) ::close(commands_);
    }

    // Sends `command`, and returns its reply once printed; a reply not
    // printed within `backstop` fails the test, with the host's output.
    Reply send(const std::string& command, std::chrono::milliseconds backstop = 60s) {
        const std::string line = command + "\n";
        if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the library host");
        ++sent_;
        const auto sent_at = Clock::now();
        std::vector<std::string> lines;
        const bool replied = wait_until(
            [&] {
                lines = complete_lines(process_->output());
                return lines.size() >= sent_ || !process_->running();
            },
            backstop);
        waited_ = Clock::now() - sent_at;
        if (!replied || lines.size() < sent_) {
            ADD_FAILURE() << "no reply to '" << command << "' within "
                          << std::chrono::duration_cast<std::chrono::seconds>(backstop).count()
                          << " s; the host printed:\n"
                          << process_->output();
            return {};
        }
        return parse_reply(lines[sent_ - 1]);
    }
    // How long the last send() waited for its reply.
    std::chrono::duration<double> waited() const { return waited_; }
    std::string output() const { return process_->output(); }

private:
    TemporaryFolder folder_;
    std::filesystem::path commands_path_;
    std::unique_ptr<HostProcess> process_;
    int commands_ = -1;
    std::size_t sent_ = 0;
    std::chrono::duration<double> waited_{};
};

struct CutCase;
void PrintTo(const CutCase& c, std::ostream* out);

struct CutCase {
    const char* id;
    const char* name;
    const char* uri_parameters;
    bool in_view;
    // When the calls come after the cut: at once; once the host's kernel
    // has sent its third keepalive probe on the idle connection unanswered
    // (9 s into the silence with the default keepalives); once the kernel
    // gave up on it.
    enum class After { cut, probes, loss } after;
    // What the first call's error says happened: the connection lost, and
    // what connecting again waited for.
    const char* says;
    // The most a call on the cut network may take, in seconds: the bound
    // of the URI, or the default one, with room for a busy machine.
    double bound_seconds;
};

constexpr const char* kShortBound = "connect_timeout=2&tcp_user_timeout=2000&keepalives_idle=1";

using After = CutCase::After;
const CutCase cut_cases[] = {
    {"BetweenCallsShortBound", "between calls, 3 s bound from the URI", kShortBound, false, After::cut, "was lost (",
     3 + 5},
    {"InsideAViewShortBound", "inside a view, 3 s bound from the URI", kShortBound, true, After::cut,
     "Connection timed out", 3 + 5},
    {"BetweenCallsDefaultBound", "between calls, the default bound of 15 s", "", false, After::cut, "was lost (",
     15 + 5},
    // The server has been silent for 9 s: the connection is lost 10 s
    // (tcp_user_timeout) into the silence, not 10 s after the call's own
    // send; the connect then waits its connect_timeout, 5 s.
    {"AfterTheIdleConnectionWasProbed", "the idle connection probed unanswered: what is left of 10 s, then 5 s", "",
     false, After::probes, "; connecting again: no answer from the server within 5 s", 1 + 5 + 5},
    // The connection is known lost at once: what is waited for is the
    // connect, for its connect_timeout of 5 s.
    {"AfterTheIdleConnectionWasLost", "after the idle connection was lost, the connect timeout of 5 s", "", false,
     After::loss, "; connecting again: no answer from the server within 5 s", 5 + 5},
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class LibraryCallCut : public NetworkTest, public ::testing::WithParamInterface<CutCase> {
protected:
    static void SetUpTestSuite() {
        std::string unavailable;
        const TestNetwork* network = TestNetwork::shared(unavailable);
        if (network == nullptr) return;
        loans_ = new shared::LoanDatabase(kLoans, network->server());
        // The installments a run of the program gives on these loans: what
        // the host's calls must give too.
        const auto run = shared::run_kuvra({"run", loans_->uri(), "--threads", "2"});
        if (run.status != 0) throw std::runtime_error("kuvra run failed: " + run.output);
        want_ = new auto(loans_->installments());
        // Loans with a scheduled payment, so that each call has rows to
        // read: the first in key order, then the last, then one in between.
        // A view may serve a call from the payments it fetched ahead of the
        // first loan; the last is hundreds of payments on, so that its call
        // must read from the server.
        shared::Sql& sql = loans_->sql();
        const std::string loan_line =
            "SELECT m.KEY_A || ' ' || m.KEY_B || ' ' || CMP_CODE || ' ' || m.DATE || ' ' || m.Valor || ' ' || "
            "PLAZO || ' ' || AMORTIZACION || ' ' || I || ' ' || Per_I || ' ' || PER_GR_K || ' ' || "
            "CASE WHEN CALENDAR = '' THEN '-' ELSE CALENDAR END FROM MSP m "
            "WHERE EXISTS (SELECT 1 FROM LIB l WHERE l.KEY_A = m.KEY_A AND l.KEY_B = m.KEY_B) ";
        picked_.push_back(sql.value(loan_line + "ORDER BY m.KEY_A, m.KEY_B LIMIT 1"));
        picked_.push_back(sql.value(loan_line + "ORDER BY m.KEY_A DESC, m.KEY_B DESC LIMIT 1"));
        picked_.push_back(sql.value(loan_line + "ORDER BY m.KEY_A, m.KEY_B OFFSET " + std::to_string(kLoans / 8) +
                                    " LIMIT 1"));
    }
    static void TearDownTestSuite() {
        delete want_;
        delete loans_;
        want_ = nullptr;
        loans_ = nullptr;
    }

    std::string database_name() const {
        const std::string& uri = loans_->uri();  // postgresql://USER@/NAME?host=…
        const auto start = uri.find("@/") + 2;
        return uri.substr(start, uri.find('?', start) - start);
    }
    // The installment a run gives the loan of `loan_line`, as a double.
    static double wanted(const std::string& loan_line) {
        const auto key_end = loan_line.find(' ', loan_line.find(' ') + 1);
        std::string key = loan_line.substr(0, key_end);
        key[key.find(' ')] = '/';
        return std::strtod(want_->at(key).c_str(), nullptr);
    }

    static constexpr int kLoans = 2000;
    static inline shared::LoanDatabase* loans_ = nullptr;
    static inline std::map<std::string, std::string>* want_ = nullptr;
    static inline std::vector<std::string> picked_;
};

// A call that read everything and gave the right installment.
void expect_right_call(const Reply& reply, double want, const std::string& what) {
    EXPECT_EQ(reply.error, "") << what << ": " << reply.line;
    EXPECT_EQ(std::strtod(reply.installment.c_str(), nullptr), want) << what << ": " << reply.line;
}

TEST_P(LibraryCallCut, ReturnsWithinTheBoundSaysWhyAndIsRightAfterHealing) {
    const CutCase& c = GetParam();
    std::printf("%s\n", c.name);
    const std::string uri = network().host_uri(database_name(), c.uri_parameters);
    const std::string host = network().host(1);
    const auto bound = std::chrono::milliseconds(static_cast<long long>(c.bound_seconds * 1000));
    LibraryHost library(network(), host, uri);

    ASSERT_EQ(library.send("open").status, 0) << library.output();
    if (c.in_view) {
        ASSERT_EQ(library.send("begin").status, 0) << library.output();
    }
    expect_right_call(library.send("call " + picked_[0]), wanted(picked_[0]), "before the cut");

    {
        Partition cut(network(), host);
        if (c.after == After::probes) {
            ASSERT_TRUE(wait_until(
                [&] {
                    const auto connections = network().connections_to_server(host);
                    return connections.size() == 1 && connections[0] >= 3;
                },
                60s))
                << "the host's kernel never probed the idle connection three times";
        } else if (c.after == After::loss) {
            ASSERT_TRUE(wait_until([&] { return network().connections_to_server(host).empty(); }, 60s))
                << "the host's kernel never gave up on the idle connection";
        }
        // The first call finds the connection dead; the second, still cut
        // off, may try to connect afresh: both within the bound.
        bool first = true;
        for (const char* which : {"first call on the cut network", "second call on the cut network"}) {
            const Reply reply = library.send("call " + picked_[1], bound + 30s);
            ASSERT_TRUE(reply.replied) << which << " never returned";
            EXPECT_LT(library.waited().count(), c.bound_seconds) << which << ": " << reply.line;
            EXPECT_NE(reply.error, "") << which << " says nothing, so a host would take its installment: "
                                       << reply.line;
            if (std::exchange(first, false)) {
                EXPECT_NE(reply.error.find(c.says), std::string::npos) << which << " does not say '" << c.says
                                                                      << "': " << reply.line;
            }
            EXPECT_EQ(reply.error.find(network().server().admin_password()), std::string::npos)
                << which << " shows the password: " << reply.error;
            std::printf("%s: %s\n", which, reply.line.c_str());
        }
    }

    if (c.in_view) {
        // The view's connection is gone: it reads nothing until it ends.
        const Reply in_lost_view = library.send("call " + picked_[1], bound + 30s);
        EXPECT_NE(in_lost_view.error, "") << "a call in the view whose connection was lost: " << in_lost_view.line;
        library.send("end");
        ASSERT_EQ(library.send("begin", bound + 30s).status, 0) << library.output();
    }
    expect_right_call(library.send("call " + picked_[1], bound + 30s), wanted(picked_[1]), "after healing");
    expect_right_call(library.send("call " + picked_[2]), wanted(picked_[2]), "a further call after healing");
    expect_right_call(library.send("call " + picked_[0]), wanted(picked_[0]), "the first loan again");
    if (c.in_view) library.send("end");
}

INSTANTIATE_TEST_SUITE_P(Cuts, LibraryCallCut, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.id); });

// A host binding while its link is cut: kuvra_open() gives up within the
// connect timeout (5 s by default, 2 s from the URI) and says why; once
// healed, the same host binds.
struct OpenCase {
    const char* id;
    const char* uri_parameters;
    double bound_seconds;  // connect_timeout, with 5 s for a busy machine
};

const OpenCase open_cases[] = {
    {"ConnectTimeoutFromTheURI", "connect_timeout=2", 2 + 5},
    {"DefaultConnectTimeout", "", 5 + 5},
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.id; }

class LibraryOpenCut : public NetworkTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(LibraryOpenCut, GivesUpWithinTheConnectTimeoutAndBindsAfterHealing) {
    const OpenCase& c = GetParam();
    ScratchPgDatabase database(network().server());
    database.create_schema();
    const std::string host = network().host(1);
    LibraryHost library(network(), host, network().host_uri(database.name(), c.uri_parameters));
    const auto backstop = std::chrono::milliseconds(static_cast<long long>(c.bound_seconds * 1000)) + 30s;
    {
        Partition cut(network(), host);
        const Reply reply = library.send("open", backstop);
        ASSERT_TRUE(reply.replied) << "kuvra_open() on a cut network never returned";
        std::printf("open on the cut network: %s\n", reply.line.c_str());
        EXPECT_LT(library.waited().count(), c.bound_seconds) << reply.line;
        EXPECT_NE(reply.status, 0) << reply.line;
        EXPECT_NE(reply.error, "") << reply.line;
        EXPECT_EQ(reply.error.find(network().server().admin_password()), std::string::npos) << reply.error;
    }
    const Reply healed = library.send("open", backstop);
    EXPECT_EQ(healed.status, 0) << healed.line;
    EXPECT_EQ(healed.error, "") << healed.line;
}

INSTANTIATE_TEST_SUITE_P(Cuts, LibraryOpenCut, ::testing::ValuesIn(open_cases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace kuvra_test::network
