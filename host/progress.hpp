// A one-line progress bar on standard error: loans done, loans per second
// and the time left, redrawn in place.
#pragma once

#include <chrono>
#include <cstdint>

namespace kuvra::host {

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t total) : total_(total) {}
    void draw(std::uint64_t done, std::chrono::steady_clock::duration elapsed);
    // Clears the line.
    void finish();

private:
    std::uint64_t total_;
    bool drawn_ = false;
};

}  // namespace kuvra::host
