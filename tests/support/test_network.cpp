#include "test_network.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

namespace kuvra_test::network {
namespace {

std::map<std::string, std::string> assignments(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace

const TestNetwork* TestNetwork::shared(std::string& unavailable) {
    static const std::filesystem::path state = KUVRA_NETWORK_STATE_DIR;
    static const std::string why_not = [] {
        std::string reason = read_file(state / "unavailable");
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        return reason;
    }();
    unavailable = why_not;
    if (!why_not.empty()) return nullptr;
    static const TestNetwork* network = [] {
        if (!std::filesystem::exists(state / "network"))
            throw std::runtime_error("no test network: " + (state / "network").string() +
                                     " is missing (the test command makes it; run the tests through ctest)");
        auto* made = new TestNetwork;
        made->state_ = state;
        const auto values = assignments(state / "network");
        made->db_address_ = values.at("KUVRA_NET_DB_ADDRESS");
        made->hosts_ = std::atoi(values.at("KUVRA_NET_HOSTS").c_str());
        made->server_ = PgCluster::attach(state);
        return made;
    }();
    return network;
}

std::string TestNetwork::host_uri(const std::string& database, const std::string& parameters) const {
    std::string uri = "postgresql://kuvra_admin:" + server_->admin_password() + "@" + db_address_ + ":" +
                      std::to_string(server_->port()) + "/" + database;
    if (!parameters.empty()) uri += "?" + parameters;
    return uri;
}

std::string TestNetwork::host_address(int number) const {
    // scripts/test-network: host hN is the subnet's 10 + N.
    return db_address_.substr(0, db_address_.rfind('.') + 1) + std::to_string(10 + number);
}

std::vector<std::string> TestNetwork::on_host(const std::string& host, const std::vector<std::string>& command) const {
    const auto values = assignments(state_ / "network");
    std::string key = "KUVRA_NET_NS_";
    for (char c : host) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto found = values.find(key);
    if (found == values.end()) throw std::runtime_error("the test network has no host " + host);
    // env finds ip on PATH and, like ip, replaces itself with the program.
    std::vector<std::string> line{"/usr/bin/env", "ip", "netns", "exec", found->second};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

void TestNetwork::script(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{KUVRA_NETWORK_SCRIPT};
    command.push_back(arguments.front());
    command.push_back(state_.string());
    command.insert(command.end(), arguments.begin() + 1, arguments.end());
    const ChildOutcome outcome = run_child(command);
    if (outcome.status != 0) throw std::runtime_error("'" + command_text(command) + "' failed: " + outcome.err);
}

void TestNetwork::cut(const std::string& host) const { script({"cut", host}); }
void TestNetwork::heal(const std::string& host) const { script({"heal", host}); }
void TestNetwork::delay(const std::string& host, const std::string& link_delay) const { script({"delay", host, link_delay}); }
void TestNetwork::undelay(const std::string& host) const { script({"undelay", host}); }

double TestNetwork::round_trip_ms(const std::string& host) const {
    const std::vector<std::string> command{KUVRA_NETWORK_SCRIPT, "rtt", state_.string(), host};
    const ChildOutcome outcome = run_child(command);
    if (outcome.status != 0 || outcome.out.empty())
        throw std::runtime_error("'" + command_text(command) + "' failed: " + outcome.err);
    return std::strtod(outcome.out.c_str(), nullptr);
}

std::vector<int> TestNetwork::connections_to_server(const std::string& host) const {
    const std::vector<std::string> command =
        on_host(host, {"ss", "-H", "-t", "-n", "-o", "state", "established", "dst",
                       db_address_ + ":" + std::to_string(server_->port())});
    const ChildOutcome outcome = run_child(command);
    if (outcome.status != 0) throw std::runtime_error("'" + command_text(command) + "' failed: " + outcome.err);
    // A line a connection; an idle one ends "timer:(keepalive,WHEN,PROBES)".
    std::vector<int> connections;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        const auto timer = line.find("timer:(keepalive,");
        const auto probes = line.rfind(',');
        connections.push_back(timer != std::string::npos && probes > timer ? std::atoi(line.c_str() + probes + 1) : 0);
    }
    return connections;
}

Partition::Partition(const TestNetwork& network, std::string host) : network_(network), host_(std::move(host)) {
    network_.cut(host_);
}

Partition::~Partition() {
    try {
        heal();
    } catch (...) {
    }
}

void Partition::heal() {
    if (!cut_) return;
    cut_ = false;
    network_.heal(host_);
}

Delay::Delay(const TestNetwork& network, std::string host, const std::string& link_delay)
    : network_(network), host_(std::move(host)) {
    network_.delay(host_, link_delay);
}

Delay::~Delay() {
    try {
        network_.undelay(host_);
    } catch (...) {
    }
}

HostProcess::HostProcess(const TestNetwork& network, const std::string& host, const std::vector<std::string>& command,
                         const std::filesystem::path& output)
    // `ip netns exec` replaces itself with the program: the pid is the
    // program's own.
    : BackgroundChild(network.on_host(host, command), output) {}

}  // namespace kuvra_test::network
