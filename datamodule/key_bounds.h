// A PostgreSQL server holds only valid UTF-8 texts and calendar dates, but a
// record key may hold any bytes, and the embedded database compares keys as
// bytes and dates as their 'YYYY-MM-DD' texts. To position the payment scan
// at the same row on the server, a record key is raised to the smallest key
// that the server can hold and that is not below it in that order: every
// stored row at or after the record key is at or after the raised key, and
// no stored row lies between them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kuvra::datamodule {

// The smallest valid UTF-8 text not below `text` in byte order, or nothing
// when every valid text is below it (a text beginning with byte 0xF5 or
// higher, say). A valid text is its own answer.
std::optional<std::string> utf8_at_or_after(std::string_view text);

// The smallest calendar date of years 1 to 9999 whose 'YYYY-MM-DD' text is
// not below `text` in byte order, as that text; "-infinity" below the first
// such date and "infinity" past the last, which the server compares with
// any date. `text` is a date text as the records write it: the year in at
// least four digits, month and day in two.
std::string date_at_or_after(std::string_view text);

// The whole payment key raised so: (KEY_A, KEY_B, DATE) in the server's
// order. Nothing when no stored key can be at or after it.
struct PaymentKey {
    std::string KEY_A, KEY_B, DATE;
};
std::optional<PaymentKey> payment_key_at_or_after(std::string_view key_a, std::string_view key_b,
                                                  std::string_view date);

// Whether `text` is valid UTF-8 with no zero byte, which a server text holds.
bool server_can_hold(std::string_view text);

}  // namespace kuvra::datamodule
