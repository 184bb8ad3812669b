// The two kinds of failure the program reports, each with the exit status it
// ends with, and the statuses of work done with loans held for review or not
// confirmed on the standbys. Messages are one line, without the program name
// in front.
#pragma once

#include <stdexcept>
#include <string>

namespace kuvra::host {

inline constexpr int exit_ok = 0;
inline constexpr int exit_data_error = 1;
inline constexpr int exit_usage_error = 2;
// Done, with loans held for review: every other loan was saved, and the
// loans whose terms break the rule or whose installment a payroll cannot
// deduct kept what they had (base/loan_rule.hpp).
inline constexpr int exit_held_for_review = 3;
// `kuvra run URI --confirm-standbys`: the run is done on the primary, but
// its end was not seen replayed by every standby streaming from it within
// --wait (or none streamed, or their positions could not be read).
inline constexpr int exit_standbys_unconfirmed = 4;

// The command line cannot be acted on as given: an unknown flag, a missing
// or malformed value, a FILE that names no file.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// A file's content, a lock or the system stood in the way of the work.
class DataError : public std::runtime_error {
public:
    explicit DataError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kuvra::host
