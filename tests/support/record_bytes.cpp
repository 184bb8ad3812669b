#include "record_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kuvra_test {

void put_text(unsigned char* record, std::size_t offset, std::size_t size, const std::string& text) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(record + offset, text.data(), length);
    record[offset + length] = 0;
}

void put_long(unsigned char* record, std::size_t offset, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(bits >> (8 * i));
}

void put_real(unsigned char* record, std::size_t offset, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) record[offset + i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::string get_text(const unsigned char* record, std::size_t offset, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(record + offset);
    return std::string(begin, strnlen(begin, size));
}

double get_real(const unsigned char* record, std::size_t offset) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(record[offset + i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

}  // namespace kuvra_test
