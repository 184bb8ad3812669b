#include "runtime/database_uri.h"

namespace kuvra::runtime {
namespace {

constexpr std::string_view kMask = "***";

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::size_t scheme_length(std::string_view database) {
    for (std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")})
        if (starts_with_ascii_nocase(database, scheme)) return scheme.size();
    return 0;
}

// Masks the value of every "password=" parameter of the query part.
void mask_password_parameters(std::string& shown, std::size_t query_start) {
    std::size_t at = query_start;
    while (at < shown.size()) {
        std::size_t end = shown.find('&', at);
        if (end == std::string::npos) end = shown.size();
        const std::string_view parameter(shown.data() + at, end - at);
        if (starts_with_ascii_nocase(parameter, "password=")) {
            const std::size_t value = at + std::string_view("password=").size();
            shown.replace(value, end - value, kMask);
            end = value + kMask.size();
        }
        at = end + 1;
    }
}

}  // namespace

bool is_postgres_uri(std::string_view database) { return scheme_length(database) != 0; }

std::string shown_database(std::string_view database) {
    const std::size_t authority = scheme_length(database);
    if (authority == 0) return std::string(database);
    std::string shown(database);
    // The authority ends at the first '/', '?' or '#'; its user part ends at
    // its last '@', and a password follows the user part's first ':'.
    std::size_t authority_end = shown.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) authority_end = shown.size();
    const std::size_t at_sign = shown.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at_sign != std::string::npos && at_sign >= authority) {
        const std::size_t colon = shown.find(':', authority);
        if (colon < at_sign) {
            shown.replace(colon + 1, at_sign - colon - 1, kMask);
            authority_end += kMask.size() - (at_sign - colon - 1);
        }
    }
    const std::size_t query = shown.find('?', authority_end);
    if (query != std::string::npos) mask_password_parameters(shown, query + 1);
    return shown;
}

}  // namespace kuvra::runtime
