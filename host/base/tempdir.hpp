// A private folder under the system's temporary folder, removed with
// everything in it when the owner goes, and on a stop signal (SIGINT,
// SIGTERM, SIGHUP) with the files its owner names beforehand.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/removed_on_signal.hpp"

namespace kuvra::host {

class TempDir {
public:
    // `held` names the files the owner will make in the folder (a
    // database's journals too), so that a stop signal removes them and then
    // the folder: a signal handler cannot list a folder, so a file not
    // named there keeps the folder when the process is stopped so.
    // DataError when the folder cannot be made.
    explicit TempDir(std::initializer_list<std::string> held = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<RemovedOnSignal> removed_on_signal_;
};

}  // namespace kuvra::host
