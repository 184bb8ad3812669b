// Reading the values of flags and arguments. Each function names the flag
// in its UsageError, with the value given and what was expected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::host {

inline constexpr unsigned max_threads = 1024;

// --threads: 1 to max_threads; none given: the machine's cores.
unsigned threads_value(const std::optional<std::string>& text);
// --wait SECONDS: how long a locked database is waited for; none given: 10 s.
std::chrono::milliseconds wait_value(const std::optional<std::string>& text);

// --lease SECONDS: at least min_lease_seconds, at most a day; none given: 30 s.
inline constexpr double min_lease_seconds = 1;
double lease_value(const std::optional<std::string>& text);
// --chunk-size N: 1 to 100,000,000 loans; none given: 10,000.
std::int64_t chunk_size_value(const std::optional<std::string>& text);

// A command-line argument as a message may quote it: each part of it that
// reads as a connection URI (the whole argument, the value of "--flag=URI",
// each of two URIs typed in one argument) as shown, its password masked;
// the rest as typed.
std::string shown_argument(std::string_view argument);
// The parts of the argument that read as connection URIs: each from where
// one begins to where the next begins, or to the end; none for an
// argument without one.
std::vector<std::string_view> typed_uris(std::string_view argument);
// A flag's value as its message quotes it: in quotes (see in_quotes), a URI
// typed by mistake for a number or a date shown without its password.
std::string quoted_value(std::string_view text);

// A FILE argument (SOURCE, TARGET) named `name` that is no URI and no file
// but reads as a URI mistyped ("postgres:/x", "postgresql:x",
// "postgressql://x"): UsageError "<name>: '<argument>' is not a
// postgresql:// URI", its password masked, rather than a file not found or
// a file made by that name. A file of that name is the file meant.
void refuse_mistyped_uri(std::string_view name, const std::string& argument);

// A FILE argument (SOURCE, TARGET) as typed: UsageError naming it when it
// is empty, which names no file, or a URI mistyped (refuse_mistyped_uri).
const std::string& database_argument(std::string_view name, const std::string& text);

double real_value(std::string_view flag, std::string_view text);
std::int32_t long_value(std::string_view flag, std::string_view text, std::int32_t minimum, std::int32_t maximum);
// A loan's term in days as calc takes it (--term, --period,
// --interest-period, --grace): any whole number its record holds (32 bits),
// so that 0 or one below is the loan rule's to refuse in its own words;
// anything else (too large, a fraction, not a number) names the days a loan
// can have, from `fewest` to the record's most.
std::int32_t days_value(std::string_view flag, std::string_view text, std::int32_t fewest);
std::chrono::year_month_day date_value(std::string_view flag, std::string_view text);

}  // namespace kuvra::host
