#include "runtime/database_uri.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace kuvra::runtime {
namespace {

constexpr std::string_view kMask = "***";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower_ascii(text[i]) != prefix[i]) return false;
    }
    return true;
}

std::size_t scheme_length(std::string_view database) {
    for (std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")})
        if (starts_with_ascii_nocase(database, scheme)) return scheme.size();
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text with its %XX escapes decoded, as the connection reads it; an
// escape that does not decode is kept as written.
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

bool decodes_cleanly(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size()) return false;
        if (hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
        // The client library refuses a NUL.
        if (text[i + 1] == '0' && text[i + 2] == '0') return false;
        i += 2;
    }
    return true;
}

// Whether a query parameter's name names the password, or might: it
// decodes to "password" in any case and with blanks around it (the client
// library refuses all but the exact name, but such a URI is still shown),
// or it has an escape that does not decode.
bool names_a_password(std::string_view name) {
    if (!decodes_cleanly(name)) return true;
    std::string decoded = percent_decoded(name);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!decoded.empty() && blank(decoded.back())) decoded.pop_back();
    std::size_t first = 0;
    while (first < decoded.size() && blank(decoded[first])) ++first;
    const std::string_view trimmed = std::string_view(decoded).substr(first);
    return trimmed.size() == 8 && starts_with_ascii_nocase(trimmed, "password");
}

struct Span {
    std::size_t start, length;
    std::size_t end() const { return start + length; }
};

// The values of the query parameters, from `query` (just after a '?') on,
// whose names name a password. A parameter ends at '&', its name at its
// first '='.
void add_password_parameters(std::string_view database, std::size_t query, std::vector<Span>& spans) {
    std::size_t at = query;
    while (at < database.size()) {
        std::size_t end = database.find('&', at);
        if (end == std::string_view::npos) end = database.size();
        const std::size_t equals = database.find('=', at);
        if (equals < end && names_a_password(database.substr(at, equals - at))) {
            spans.push_back({equals + 1, end - equals - 1});
        }
        at = end + 1;
    }
}

// Where the URI writes a password as a URI is commonly read: the authority
// ends at the first '/', '?' or '#', its user part at its last '@', and the
// query starts at the first '?' after the authority. The password follows
// the user part's first ':'.
std::vector<Span> spans_as_commonly_read(std::string_view database) {
    std::vector<Span> spans;
    const std::size_t authority = scheme_length(database);
    if (authority == 0) return spans;
    std::size_t authority_end = database.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = database.size();
    const std::size_t last_at = database.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (last_at != std::string_view::npos && last_at >= authority) {
        const std::size_t colon = database.find(':', authority);
        if (colon < last_at) spans.push_back({colon + 1, last_at - colon - 1});
    }
    if (const std::size_t query = database.find('?', authority_end); query != std::string_view::npos) {
        add_password_parameters(database, query + 1, spans);
    }
    return spans;
}

// Where the client library's query part starts (just after its '?'), its
// hosts starting at `hosts`: a comma-separated list of hosts, each with an
// optional port, a host in brackets holding anything up to its ']', then an
// optional '/' and database name. npos: none.
std::size_t query_after_hosts(std::string_view database, std::size_t hosts) {
    std::size_t at = hosts;
    while (at < database.size()) {
        if (database[at] == '[') {
            at = database.find(']', at);
            if (at == std::string_view::npos) return at;
        }
        at = database.find_first_of(",/?", at);
        if (at == std::string_view::npos) return at;
        if (database[at] == '?') return at + 1;
        if (database[at] == '/') {
            const std::size_t query = database.find('?', at);
            return query == std::string_view::npos ? query : query + 1;
        }
        ++at;
    }
    return std::string_view::npos;
}

// Where the URI writes a password as the client library reads it, which
// can differ: the user part ends at the first '@' before any '/' (even
// after a '?' or '#'), and the query starts at the first '?' after the
// hosts that follow it.
std::vector<Span> spans_as_the_client_library_reads(std::string_view database) {
    std::vector<Span> spans;
    const std::size_t authority = scheme_length(database);
    if (authority == 0) return spans;
    std::size_t hosts = authority;
    if (const std::size_t user_end = database.find_first_of("@/", authority);
        user_end != std::string_view::npos && database[user_end] == '@') {
        const std::size_t colon = database.find(':', authority);
        if (colon < user_end) spans.push_back({colon + 1, user_end - colon - 1});
        hosts = user_end + 1;
    }
    if (const std::size_t query = query_after_hosts(database, hosts); query != std::string_view::npos) {
        add_password_parameters(database, query, spans);
    }
    return spans;
}

// Both readings' spans, in order, overlapping ones joined.
std::vector<Span> password_spans(std::string_view database) {
    std::vector<Span> spans = spans_as_commonly_read(database);
    const std::vector<Span> more = spans_as_the_client_library_reads(database);
    spans.insert(spans.end(), more.begin(), more.end());
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.length > b.length;
    });
    std::vector<Span> joined;
    for (const Span& span : spans) {
        if (!joined.empty() && (span.start < joined.back().end() || span.start == joined.back().start)) {
            joined.back().length = std::max(joined.back().end(), span.end()) - joined.back().start;
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

std::string masked_spans(std::string_view database, const std::vector<Span>& spans) {
    std::string shown(database);
    // From the last to the first, so that the earlier offsets still hold.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        shown.replace(span->start, span->length, kMask);
    }
    return shown;
}

// What the client library's parser makes of `database`: whether it parses,
// and the password it reads (empty: none).
struct ParsedPassword {
    bool parses = false;
    std::string password;
};

ParsedPassword parsed_password(const std::string& database) {
    ParsedPassword parsed;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(database.c_str(), &error);
    PQfreemem(error);
    if (options == nullptr) return parsed;
    parsed.parses = true;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (option->val && std::string_view(option->keyword) == "password") parsed.password = option->val;
    }
    PQconninfoFree(options);
    return parsed;
}

void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
    }
}

}  // namespace

bool is_postgres_uri(std::string_view database) { return scheme_length(database) != 0; }

namespace {

// The length of a mistyped URI's scheme with its ':' and up to two '/';
// 0: not one.
std::size_t mistyped_scheme_length(std::string_view database) {
    if (is_postgres_uri(database)) return 0;
    const std::size_t colon = database.find(':');
    if (colon == std::string_view::npos || !starts_with_ascii_nocase(database, "postg")) return 0;
    for (char c : database.substr(0, colon)) {
        if (lower_ascii(c) < 'a' || lower_ascii(c) > 'z') return 0;
    }
    std::size_t length = colon + 1;
    for (int slash = 0; slash < 2 && length < database.size() && database[length] == '/'; ++slash) ++length;
    return length;
}

}  // namespace

bool is_mistyped_postgres_uri(std::string_view database) { return mistyped_scheme_length(database) != 0; }

std::string shown_mistyped_uri(std::string_view database) {
    const std::size_t typed = mistyped_scheme_length(database);
    if (typed == 0) return std::string(database);
    constexpr std::string_view meant = "postgresql://";
    const std::string shown = shown_database(std::string(meant) + std::string(database.substr(typed)));
    return std::string(database.substr(0, typed)) + shown.substr(meant.size());
}

std::string shown_database(std::string_view database) {
    if (!is_postgres_uri(database)) return std::string(database);
    const std::string shown = masked_spans(database, password_spans(database));
    const ParsedPassword original = parsed_password(std::string(database));
    if (!original.parses || original.password.empty() || original.password == kMask) return shown;
    // The client library has the last word on what the password is. Where
    // the two readings of the URI overlap, masking both can give it another
    // URI, with a piece of the password left; masking only what it reads
    // keeps the URI's structure.
    const auto masks_the_password = [](const std::string& uri) {
        const ParsedPassword left = parsed_password(uri);
        return left.parses && (left.password.empty() || left.password == kMask);
    };
    if (masks_the_password(shown)) return shown;
    std::string as_read = masked_spans(database, spans_as_the_client_library_reads(database));
    if (masks_the_password(as_read)) return as_read;
    return std::string(database.substr(0, scheme_length(database))) + std::string(kMask);
}

std::string without_password(std::string text, std::string_view database) {
    if (!is_postgres_uri(database)) return text;
    std::vector<std::string> secrets;
    for (const Span& span : password_spans(database)) {
        const std::string_view written = database.substr(span.start, span.length);
        secrets.emplace_back(written);
        secrets.push_back(percent_decoded(written));
    }
    secrets.push_back(parsed_password(std::string(database)).password);
    if (const char* environment = std::getenv("PGPASSWORD")) secrets.emplace_back(environment);
    // The longest first, so that a secret that holds another is masked
    // whole rather than around the shorter one's mask.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) replace_all(text, secret);
    return text;
}

}  // namespace kuvra::runtime
