/*
 * Reads and writes typed fields inside fixed-size byte records and converts stored dates to and
 * from text. Each field accessor works at its own offset in a record the caller owns, and numbers
 * pass through the two little-endian helpers, so neither host byte order nor alignment matters.
 * The accessors do not check that the record is long enough, so the caller must pass one that
 * covers the field. Whole-record clears and the date text functions build on the same layouts.
 */
#include "records/records.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include "runtime/dates.h"

namespace kuvra::records {
namespace {

template <typename Unsigned>
Unsigned load_little_endian(ConstBytes record, std::size_t offset) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        // The cast comes before the shift so that high bytes of a 64-bit value are not lost; bytes
        // 34 12 (hex) load as 0x1234.
        value |= static_cast<Unsigned>(record[offset + i]) << (8 * i);
    }
    return value;
}

template <typename Unsigned>
void store_little_endian(Bytes record, std::size_t offset, Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

std::int64_t StoredDate::DayNumber() const { return runtime::day_number(day, month, year); }

std::string_view CStringField::get(ConstBytes record) const {
    const auto* first = reinterpret_cast<const char*>(record.data() + offset);
    // The search is bounded by the field size, so a text that fills the field without a zero byte
    // is returned whole.
    const void* terminator = std::memchr(first, 0, size);
    const std::size_t length =
        terminator ? static_cast<std::size_t>(static_cast<const char*>(terminator) - first) : size;
    // The view points into the record, so it lasts no longer than those bytes and changes when
    // they do.
    return {first, length};
}

void CStringField::set(Bytes record, std::string_view text) const {
    // The size must be at least 1, as the unsigned subtraction would wrap at 0. With size 4,
    // "ABCDE" is stored as "ABC" and a zero byte.
    const std::size_t length = std::min(text.size(), size - 1);
    if (length > 0) std::memcpy(record.data() + offset, text.data(), length);
    // Bytes after the terminator keep their earlier content.
    record[offset + length] = 0;
}

std::int32_t LongField::get(ConstBytes record) const {
    return std::bit_cast<std::int32_t>(load_little_endian<std::uint32_t>(record, offset));
}

void LongField::set(Bytes record, std::int32_t value) const {
    store_little_endian(record, offset, std::bit_cast<std::uint32_t>(value));
}

double RealField::get(ConstBytes record) const {
    return std::bit_cast<double>(load_little_endian<std::uint64_t>(record, offset));
}

void RealField::set(Bytes record, double value) const {
    store_little_endian(record, offset, std::bit_cast<std::uint64_t>(value));
}

StoredDate DateField::get(ConstBytes record) const {
    return {record[offset], record[offset + 1], load_little_endian<std::uint16_t>(record, offset + 2)};
}

void DateField::set(Bytes record, StoredDate value) const {
    record[offset] = value.day;
    record[offset + 1] = value.month;
    store_little_endian(record, offset + 2, value.year);
}

void clear(CmpRecord& record, Fill) {
    // Every field of the concept record is text: blank and lowest are both
    // all zero bytes.
    record.fill(0);
}

void clear(LibRecord& record, Fill fill) {
    record.fill(0);
    if (fill == Fill::Lowest) {
        // An all-zero double is 0.0, which sorts above negative amounts, so this field needs its
        // own value after the fill.
        LIB::Valor.set(record, std::numeric_limits<double>::lowest());
    }
}

void assign(RruRecord& record, std::string_view text) {
    const std::size_t length = std::min(text.size(), record.size());
    std::memcpy(record.data(), text.data(), length);
    std::fill(record.begin() + static_cast<std::ptrdiff_t>(length), record.end(), ' ');
}

namespace {
// Digits only, so that no sign, space or other text passes for a number.
bool parse_digits(std::string_view text, unsigned& value) {
    // An empty text gives 0 and succeeds; callers pass two or four digits, so the value cannot
    // overflow.
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

void append_padded(std::string& out, unsigned value, std::size_t width) {
    std::array<char, 8> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    const auto length = static_cast<std::size_t>(end - digits.data());
    // The width is a minimum: 7 at width 2 gives "07", while year 12345 keeps its five digits.
    if (length < width) out.append(width - length, '0');
    out.append(digits.data(), end);
}
}  // namespace

StoredDate parse_date_text(std::string_view text) {
    unsigned year = 0, month = 0, day = 0;
    // The length is tested first, which makes the indexing and substrings after it valid.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        !parse_digits(text.substr(0, 4), year) || !parse_digits(text.substr(5, 2), month) ||
        !parse_digits(text.substr(8, 2), day)) {
        return {};
    }
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                           std::chrono::month{month}, std::chrono::day{day}};
    // Rejects days the month lacks, such as 2023-02-29, and guarantees that the narrowing casts
    // below lose nothing.
    if (!date.ok()) return {};
    return {static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(month),
            static_cast<std::uint16_t>(year)};
}

// No calendar check is made: an all-zero date gives "0000-00-00", which parse_date_text turns back
// into all zeros.
std::string format_date_text(StoredDate date) {
    std::string text;
    append_padded(text, date.year, 4);
    text += '-';
    append_padded(text, date.month, 2);
    text += '-';
    append_padded(text, date.day, 2);
    return text;
}

}  // namespace kuvra::records
