/*
 * Writes and reads typed fields at byte offsets of a raw record. Numbers are assembled byte by
 * byte, least significant first, so the layout does not depend on the host's byte order or on
 * alignment. Loan::write_fields uses these helpers to lay out a whole loan.
 */
#include "loan_record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kuvra.h"

namespace kuvra_test {

void put_text(unsigned char* record, std::size_t offset, std::size_t size, const std::string& text) {
    // One byte is kept for the terminator, so a 5-byte field stores "PR01X" as "PR01". The size
    // must be at least 1, because 0 - 1 would wrap.
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(record + offset, text.data(), length);
    record[offset + length] = 0;
}

void put_long(unsigned char* record, std::size_t offset, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    // 360 is 0x168 and is stored as 68 01 00 00; going through unsigned keeps the shifts well
    // defined for negative values.
    for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(bits >> (8 * i));
}

void put_real(unsigned char* record, std::size_t offset, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    unsigned char bytes[8];
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    std::memcpy(record + offset, bytes, sizeof bytes);
}

void put_date(unsigned char* record, std::size_t offset, StoredDate date) {
    record[offset] = date.day;
    record[offset + 1] = date.month;
    // The year takes two bytes, low one first: 2024 is 0x07E8, stored as E8 07.
    record[offset + 2] = static_cast<unsigned char>(date.year & 0xFF);
    record[offset + 3] = static_cast<unsigned char>(date.year >> 8);
}

std::string get_text(const unsigned char* record, std::size_t offset, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(record + offset);
    // Stops at the first zero byte or at the field's end, so an unterminated text is not read past
    // its field.
    return std::string(begin, strnlen(begin, size));
}

double get_real(const unsigned char* record, std::size_t offset) {
    unsigned char bytes[8];
    std::memcpy(bytes, record + offset, sizeof bytes);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

// Leaves the installment and the bytes after each terminator as they were.
void Loan::write_fields(unsigned char* loan_record) const {
    put_text(loan_record, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, key_a);
    put_text(loan_record, KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE, key_b);
    put_text(loan_record, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE, concept_code);
    put_date(loan_record, KUVRA_MSP_DATE, date);
    put_real(loan_record, KUVRA_MSP_Valor, amount);
    put_long(loan_record, KUVRA_MSP_PLAZO, term_days);
    put_long(loan_record, KUVRA_MSP_AMORTIZACION, installment_days);
    put_real(loan_record, KUVRA_MSP_I, rate_percent);
    put_long(loan_record, KUVRA_MSP_Per_I, interest_period_days);
    put_long(loan_record, KUVRA_MSP_PER_GR_K, grace_days);
    put_text(loan_record, KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE, calendar);
}

}  // namespace kuvra_test
