#include "db/pg/pg_params.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/text.hpp"

namespace kuvra::host::pg {

Params& Params::add(std::string_view text) {
    values_.emplace_back(std::string(text));
    return *this;
}

Params& Params::add(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    values_.emplace_back(std::string(buffer, end));
    return *this;
}

Params& Params::add(std::int64_t value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    values_.emplace_back(std::string(buffer, end));
    return *this;
}

Params& Params::add(const std::optional<double>& value) { return value ? add(*value) : add_null(); }

Params& Params::add_null() {
    values_.emplace_back(std::nullopt);
    return *this;
}

std::vector<const char*> Params::pointers() const {
    std::vector<const char*> pointers;
    pointers.reserve(values_.size());
    for (const auto& value : values_) pointers.push_back(value ? value->c_str() : nullptr);
    return pointers;
}

void append_copy_text(std::string& line, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': line += "\\\\"; break;
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
        }
    }
}

namespace {

// Network byte order, as the server's binary forms are.
void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace

void BinaryArray::expect(Element element) const {
    if (element != element_) throw std::logic_error("an element of another type added to an array");
}

void BinaryArray::put_length(std::int32_t length) {
    put_big_endian(elements_, static_cast<std::uint32_t>(length), 4);
    ++count_;
}

BinaryArray& BinaryArray::add(std::int32_t value) {
    expect(Element::integer);
    put_length(4);
    put_big_endian(elements_, static_cast<std::uint32_t>(value), 4);
    return *this;
}

BinaryArray& BinaryArray::add(std::string_view text) {
    expect(Element::text);
    put_length(static_cast<std::int32_t>(text.size()));
    elements_.append(text);
    return *this;
}

BinaryArray& BinaryArray::add(double value) {
    expect(Element::float8);
    put_length(8);
    put_big_endian(elements_, std::bit_cast<std::uint64_t>(value), 8);
    return *this;
}

BinaryArray& BinaryArray::add(std::chrono::year_month_day date) {
    expect(Element::date);
    // Days from 2000-01-01, the server's own date.
    using namespace std::chrono;
    const auto days = (sys_days(date) - sys_days(year(2000) / January / 1)).count();
    put_length(4);
    put_big_endian(elements_, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)), 4);
    return *this;
}

BinaryArray& BinaryArray::add_null() {
    put_big_endian(elements_, static_cast<std::uint32_t>(-1), 4);
    ++count_;
    nulls_ = true;
    return *this;
}

std::string BinaryArray::bytes() const {
    // Dimensions, whether any element is NULL, the element type, then the
    // one dimension's length and lower bound; an empty array has none.
    std::string out;
    put_big_endian(out, count_ > 0 ? 1 : 0, 4);
    put_big_endian(out, nulls_ ? 1 : 0, 4);
    put_big_endian(out, static_cast<std::uint32_t>(element_), 4);
    if (count_ > 0) {
        put_big_endian(out, static_cast<std::uint32_t>(count_), 4);
        put_big_endian(out, 1, 4);
    }
    out += elements_;
    return out;
}

}  // namespace kuvra::host::pg
