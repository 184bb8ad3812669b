#include "runtime/database_uri.h"

#include <vector>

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

struct Span {
    std::size_t start, length;
};

// Where the URI writes a password: after the user part's first ':', and as
// the value of every "password=" parameter of the query part. In the order
// they appear.
std::vector<Span> password_spans(std::string_view database) {
    std::vector<Span> spans;
    const std::size_t authority = scheme_length(database);
    if (authority == 0) return spans;
    // The authority ends at the first '/', '?' or '#'; its user part ends at
    // its last '@', and a password follows the user part's first ':'.
    std::size_t authority_end = database.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = database.size();
    const std::size_t at_sign = database.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at_sign != std::string_view::npos && at_sign >= authority) {
        const std::size_t colon = database.find(':', authority);
        if (colon < at_sign) spans.push_back({colon + 1, at_sign - colon - 1});
    }
    const std::size_t query = database.find('?', authority_end);
    if (query == std::string_view::npos) return spans;
    std::size_t at = query + 1;
    while (at < database.size()) {
        std::size_t end = database.find('&', at);
        if (end == std::string_view::npos) end = database.size();
        const std::string_view parameter = database.substr(at, end - at);
        if (starts_with_ascii_nocase(parameter, "password=")) {
            const std::size_t value = at + std::string_view("password=").size();
            spans.push_back({value, end - value});
        }
        at = end + 1;
    }
    return spans;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text with its %XX escapes decoded, as the connection reads it.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
    }
}

}  // namespace

bool is_postgres_uri(std::string_view database) { return scheme_length(database) != 0; }

std::string shown_database(std::string_view database) {
    std::string shown(database);
    const std::vector<Span> spans = password_spans(database);
    // From the last to the first, so that the earlier offsets still hold.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        shown.replace(span->start, span->length, kMask);
    }
    return shown;
}

std::string without_password(std::string text, std::string_view database) {
    for (const Span& span : password_spans(database)) {
        const std::string_view written = database.substr(span.start, span.length);
        replace_all(text, written);
        replace_all(text, percent_decoded(written));
    }
    return text;
}

}  // namespace kuvra::runtime
