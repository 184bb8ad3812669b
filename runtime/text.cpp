#include "runtime/text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kuvra::runtime {

std::string_view trim_trailing_spaces(std::string_view text) {
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool reads_as(std::string_view text, std::string_view expected) {
    const std::string_view trimmed = trim_trailing_spaces(text);
    if (trimmed.size() != expected.size()) return false;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (upper_ascii(trimmed[i]) != expected[i]) return false;
    }
    return true;
}

int digit_value(char c) { return (c >= '0' && c <= '9') ? c - '0' : 0; }

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_spaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return trim_trailing_spaces(text.substr(first));
}
}  // namespace

std::uint8_t numeric_low_byte(std::string_view text) {
    std::string_view number = trim_spaces(text);
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    const auto point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    if (whole.empty()) return 0;
    for (char c : whole) {
        if (!is_digit(c)) return 0;
    }
    if (point != std::string_view::npos) {
        const std::string_view fraction = number.substr(point + 1);
        if (fraction.empty()) return 0;
        for (char c : fraction) {
            if (!is_digit(c)) return 0;
        }
    }
    // The whole number modulo 256, digit by digit, so that no length of
    // text can overflow.
    unsigned residue = 0;
    for (char c : whole) residue = (residue * 10 + static_cast<unsigned>(c - '0')) % 256;
    if (negative) residue = (256 - residue) % 256;
    return static_cast<std::uint8_t>(residue);
}

void append_real(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return;
    }
    if (value == 0.0) {
        out += '0';
        return;
    }
    // Shortest round-trip digits in scientific form, then laid out
    // positionally: "d.ddde-xx" holds every digit and the exponent apart.
    std::array<char, 32> text;
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::scientific);
    std::string_view scientific(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // The first digit stands for 10^exponent.
    const int integer_digits = exponent + 1;
    if (integer_digits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-integer_digits), '0');
        out += digits;
    } else if (static_cast<std::size_t>(integer_digits) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(integer_digits) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(integer_digits));
        out += '.';
        out.append(digits, static_cast<std::size_t>(integer_digits));
    }
}

void append_long(std::string& out, std::int32_t value) {
    std::array<char, 16> text;
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    out.append(text.data(), result.ptr);
}

std::string number_text(long long value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return std::string(digits.data(), end);
}

std::string one_line(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto ends_a_clause = [](char c) { return c == '.' || c == '?' || c == '!' || c == ':' || c == ';' || c == ','; };
    std::string line;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(at, end - at);
        while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) {
            if (!line.empty()) {
                const bool new_sentence = piece.front() >= 'A' && piece.front() <= 'Z' && !ends_a_clause(line.back());
                line += new_sentence ? ". " : " ";
            }
            for (char c : piece) line += c == '\t' ? ' ' : c;
        }
        at = end + 1;
    }
    return line;
}

}  // namespace kuvra::runtime
