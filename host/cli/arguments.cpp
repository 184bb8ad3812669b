#include "cli/arguments.hpp"

#include <filesystem>
#include <limits>
#include <thread>

#include "base/errors.hpp"
#include "runtime/database_uri.h"
#include "base/text.hpp"

namespace kuvra::host {

std::vector<std::string_view> typed_uris(std::string_view argument) {
    std::vector<std::string_view> uris;
    std::size_t begins = argument.size();
    for (std::size_t at = argument.size(); at-- > 0;) {
        if (!runtime::is_postgres_uri(argument.substr(at))) continue;
        uris.insert(uris.begin(), argument.substr(at, begins - at));
        begins = at;
    }
    return uris;
}

std::string quoted_value(std::string_view text) { return in_quotes(shown_argument(text)); }

std::string shown_argument(std::string_view argument) {
    const std::vector<std::string_view> uris = typed_uris(argument);
    if (uris.empty()) return std::string(argument);
    // The text before the first URI as typed, each URI as shown.
    std::string shown(argument.substr(0, static_cast<std::size_t>(uris.front().data() - argument.data())));
    for (const std::string_view uri : uris) shown += runtime::shown_database(uri);
    return shown;
}

unsigned threads_value(const std::optional<std::string>& text) {
    if (!text) {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores ? (cores < max_threads ? cores : max_threads) : 1;
    }
    const auto value = parse_whole(*text, 1, max_threads);
    if (!value) {
        throw UsageError("--threads: " + quoted_value(*text) + " is not a whole number from 1 to " +
                         std::to_string(max_threads));
    }
    return static_cast<unsigned>(*value);
}

std::chrono::milliseconds wait_value(const std::optional<std::string>& text) {
    if (!text) return std::chrono::milliseconds(10000);
    const auto seconds = parse_real(*text);
    if (!seconds || *seconds < 0 || *seconds > 86400) {
        throw UsageError("--wait: " + quoted_value(*text) + " is not a number of seconds from 0 to 86400");
    }
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000 + 0.5));
}

double lease_value(const std::optional<std::string>& text) {
    if (!text) return 30;
    const auto seconds = parse_real(*text);
    if (!seconds || !(*seconds >= min_lease_seconds) || *seconds > 86400) {
        // Shorter, and a lease runs out between the heartbeats that renew
        // it (a third of it apart, each a round trip to the server): the
        // processes would take each other's chunks over without end.
        throw UsageError("--lease: " + quoted_value(*text) + " is not a number of seconds from 1 to 86400");
    }
    return *seconds;
}

std::int64_t chunk_size_value(const std::optional<std::string>& text) {
    if (!text) return 10000;
    const auto value = parse_whole(*text, 1, 100000000);
    if (!value) throw UsageError("--chunk-size: " + quoted_value(*text) + " is not a whole number from 1 to 100000000");
    return *value;
}

void refuse_mistyped_uri(std::string_view name, const std::string& argument) {
    if (!runtime::is_mistyped_postgres_uri(argument)) return;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(argument, error))) return;
    throw UsageError(std::string(name) + ": " + in_quotes(runtime::shown_mistyped_uri(argument)) +
                     " is not a postgresql:// URI");
}

const std::string& database_argument(std::string_view name, const std::string& text) {
    if (text.empty()) throw UsageError(std::string(name) + ": the file name is empty");
    refuse_mistyped_uri(name, text);
    return text;
}

double real_value(std::string_view flag, std::string_view text) {
    const auto value = parse_real(text);
    if (!value) throw UsageError(std::string(flag) + ": " + quoted_value(text) + " is not a number");
    return *value;
}

namespace {

// `text` read as a whole number from `minimum` to `maximum`; UsageError
// naming the bounds `shown_minimum` and `maximum` when it is not one.
std::int32_t whole_value(std::string_view flag, std::string_view text, std::int32_t minimum, std::int32_t maximum,
                         std::int32_t shown_minimum) {
    const auto value = parse_whole(text, minimum, maximum);
    if (!value) {
        throw UsageError(std::string(flag) + ": " + quoted_value(text) + " is not a whole number from " +
                         std::to_string(shown_minimum) + " to " + std::to_string(maximum));
    }
    return static_cast<std::int32_t>(*value);
}

}  // namespace

std::int32_t long_value(std::string_view flag, std::string_view text, std::int32_t minimum, std::int32_t maximum) {
    return whole_value(flag, text, minimum, maximum, minimum);
}

std::int32_t days_value(std::string_view flag, std::string_view text, std::int32_t fewest) {
    return whole_value(flag, text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                       fewest);
}

std::chrono::year_month_day date_value(std::string_view flag, std::string_view text) {
    const auto value = parse_date(text);
    if (!value) throw UsageError(std::string(flag) + ": " + quoted_value(text) + " is not a valid calendar date (YYYY-MM-DD)");
    return *value;
}

}  // namespace kuvra::host
