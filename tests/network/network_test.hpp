// What the network tests share: the test network, or a skip with the reason
// it could not be made here; a process's output followed line by line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_network.h"

namespace kuvra_test::network {

// A test on the test network. Skips when the network cannot be made here
// (not root, no CAP_NET_ADMIN); fails when it should have been made and
// was not.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string unavailable;
        network_ = TestNetwork::shared(unavailable);
        if (network_ == nullptr) GTEST_SKIP() << "no test network: " << unavailable;
    }
    const TestNetwork& network() const { return *network_; }

private:
    const TestNetwork* network_ = nullptr;
};

// The lines of a text, without their ends; a last line without its end is
// left out (the program is still writing it).
inline std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Waits until `done` holds, checking every few milliseconds, for at most
// `backstop`. Returns whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds backstop) {
    const auto deadline = std::chrono::steady_clock::now() + backstop;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A count from the environment (for running a scenario more times), or
// `fallback` when it is not set.
inline int count_from_environment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

}  // namespace kuvra_test::network
