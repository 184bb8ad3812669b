// Filling and reading record fields the way a host does: byte copies at the
// header's offsets, little-endian, with no assumption about alignment (the
// loan's rate starts at an odd offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kuvra_test {

// A text cut to size - 1 bytes and ended by a zero byte.
void put_text(unsigned char* record, std::size_t offset, std::size_t size, const std::string& text);
void put_long(unsigned char* record, std::size_t offset, std::int32_t value);
void put_real(unsigned char* record, std::size_t offset, double value);

// The text up to its zero byte, or all `size` bytes when it has none.
std::string get_text(const unsigned char* record, std::size_t offset, std::size_t size);
double get_real(const unsigned char* record, std::size_t offset);

}  // namespace kuvra_test
