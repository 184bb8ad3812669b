// Text handling and number-to-text conversion as the calculation's runtime
// supplies it. Texts are bytes: upper-casing is ASCII only and every cut
// counts bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kuvra::runtime {

std::string_view trim_trailing_spaces(std::string_view text);

// The text without trailing spaces, ASCII upper-cased, equals `expected`
// (which is upper case already).
bool reads_as(std::string_view text, std::string_view expected);

char upper_ascii(char c);

// The numeric value of a setting text, taken as a whole number (fraction
// dropped toward zero), reduced to its low 8 bits as two's complement does:
// "1" is 1, "-1" is 255, "256" is 0. The text, without leading and trailing
// spaces, must be an optional sign, digits, and optionally a point and
// digits; anything else is not a number and has the value 0.
std::uint8_t numeric_low_byte(std::string_view text);

// The digit value of one character; 0 for a character that is not a digit.
int digit_value(char c);

// Appends a double as plain positional decimal text: its shortest
// round-trip digits, no exponent, a leading "0" before the point, a point
// only when there is a fraction, "-" for negative values, "0" for either
// zero, and "nan", "inf" or "-inf" when it is not finite.
void append_real(std::string& out, double value);

// Appends a signed 32-bit integer as decimal digits.
void append_long(std::string& out, std::int32_t value);

// A whole number as decimal digits.
std::string number_text(long long value);

// A message on one line. Client libraries write a message of two sentences
// on two lines, the first without its full stop ("...failed: Connection
// refused" then "\tIs the server running on that host...?"), and wrap a
// long sentence onto an indented line ("terminated abnormally" then
// "\tbefore or while..."). Each line end, with the blanks around it, becomes
// ". " where a new sentence starts (the next line begins with a capital
// letter and the line before ends in no punctuation), and a space
// elsewhere; tabs become spaces, and the blanks at either end go.
std::string one_line(std::string_view text);

}  // namespace kuvra::runtime
