#include "datamodule/key_bounds.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

namespace kuvra::datamodule {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The length of the valid UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t valid_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x01 && lead <= 0x7F) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

char32_t decode(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// Code points without the surrogates, numbered 1, 2, ... in their order.
constexpr char32_t kCharacterCount = kLastCodePoint - 0x800;
char32_t nth_character(char32_t n) { return n < 0xD800 ? n : n + 0x800; }

// UTF-8 keeps the order of code points in the order of bytes, so the
// smallest character whose encoding is above `rest` (a text that starts
// with no valid character) is found by bisection over the code points.
std::optional<char32_t> first_character_above(std::string_view rest) {
    char32_t low = 1, high = kCharacterCount + 1;  // the answer's number lies in [low, high]
    while (low < high) {
        const char32_t middle = low + (high - low) / 2;
        if (encode(nth_character(middle)) > rest) high = middle;
        else low = middle + 1;
    }
    if (low > kCharacterCount) return std::nullopt;
    return nth_character(low);
}

// The smallest valid text above every text that begins with `prefix`.
std::optional<std::string> past_every_text_beginning_with(std::string prefix, std::vector<std::size_t> starts) {
    while (!starts.empty()) {
        const std::size_t last = starts.back();
        starts.pop_back();
        char32_t c = decode(std::string_view(prefix).substr(last));
        prefix.resize(last);
        if (c == kLastCodePoint) continue;
        ++c;
        if (is_surrogate(c)) c = 0xE000;
        return prefix + encode(c);
    }
    return std::nullopt;
}

unsigned digits_value(std::string_view digits, bool& ok) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = error == std::errc() && end == digits.data() + digits.size();
    return value;
}

std::string date_text(std::chrono::year_month_day date) {
    std::array<char, 16> text{};
    const auto put = [&](int value, int width, char* at) {
        for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    };
    put(static_cast<int>(date.year()), 4, text.data());
    text[4] = '-';
    put(static_cast<int>(static_cast<unsigned>(date.month())), 2, text.data() + 5);
    text[7] = '-';
    put(static_cast<int>(static_cast<unsigned>(date.day())), 2, text.data() + 8);
    return std::string(text.data(), 10);
}

}  // namespace

bool server_can_hold(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::optional<std::string> utf8_at_or_after(std::string_view text) {
    std::vector<std::size_t> starts;  // where each valid character of the prefix starts
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = valid_sequence_length(text, at);
        if (length == 0) break;
        starts.push_back(at);
        at += length;
    }
    if (at == text.size()) return std::string(text);
    std::string prefix(text.substr(0, at));
    // A zero byte sorts below every character: the prefix alone plus the
    // smallest character is the answer.
    if (const auto above = first_character_above(text.substr(at))) return prefix + encode(*above);
    return past_every_text_beginning_with(std::move(prefix), std::move(starts));
}

std::string date_at_or_after(std::string_view text) {
    using namespace std::chrono;
    const std::size_t first_dash = text.find('-');
    bool ok_year = false, ok_month = false, ok_day = false;
    if (first_dash == std::string_view::npos || text.size() != first_dash + 6) return "-infinity";
    unsigned year = digits_value(text.substr(0, first_dash), ok_year);
    const unsigned month = digits_value(text.substr(first_dash + 1, 2), ok_month);
    const unsigned day = digits_value(text.substr(first_dash + 4, 2), ok_day);
    if (!ok_year || !ok_month || !ok_day) return "-infinity";
    if (first_dash > 4) {
        // Five digits or more: the text lies after every date of the year
        // its first four digits spell, and before the next year.
        year = digits_value(text.substr(0, 4), ok_year) + 1;
        if (year > 9999) return "infinity";
        return date_text(std::chrono::year{static_cast<int>(year)} / January / 1d);
    }
    if (year == 0) return "-infinity";
    const std::chrono::year y{static_cast<int>(year)};
    year_month_day date = y / January / 1d;  // month 0 lies before the year's first day
    if (month > 12) {
        date = (y + years{1}) / January / 1d;
    } else if (month > 0) {
        const year_month_day_last last = y / std::chrono::month{month} / std::chrono::last;
        if (day == 0) date = y / std::chrono::month{month} / 1d;
        else if (day > static_cast<unsigned>(last.day())) date = year_month_day{sys_days{last} + days{1}};
        else date = y / std::chrono::month{month} / std::chrono::day{day};
    }
    if (date.year() > std::chrono::year{9999}) return "infinity";
    return date_text(date);
}

std::optional<PaymentKey> payment_key_at_or_after(std::string_view key_a, std::string_view key_b,
                                                  std::string_view date) {
    auto a = utf8_at_or_after(key_a);
    if (!a) return std::nullopt;
    if (*a != key_a) return PaymentKey{std::move(*a), "", "-infinity"};
    auto b = utf8_at_or_after(key_b);
    // Past every KEY_B of this KEY_A: the next KEY_A, the smallest text
    // above KEY_A that a server holds (a zero byte it cannot).
    if (!b) return PaymentKey{std::string(key_a) + '\x01', "", "-infinity"};
    if (*b != key_b) return PaymentKey{std::string(key_a), std::move(*b), "-infinity"};
    return PaymentKey{std::string(key_a), std::string(key_b), date_at_or_after(date)};
}

}  // namespace kuvra::datamodule
