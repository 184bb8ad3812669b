// The four record layouts that the calculation shares with the rest of the
// suite, and the stored date. Offsets are binding and fields are packed with
// no alignment gaps (a REAL may start at an odd offset), so every field is
// read and written through a typed accessor that copies its bytes
// explicitly in little-endian order; nothing ever reads past a field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "include/kuvra.h"

namespace kuvra::records {

using Bytes = std::span<unsigned char>;
using ConstBytes = std::span<const unsigned char>;

// The 4-byte date of the records: day of month, month, 16-bit year.
struct StoredDate {
    std::uint8_t day = 0;
    std::uint8_t month = 0;
    std::uint16_t year = 0;

    // Serial count of days; parts out of range roll over (see day_number).
    std::int64_t DayNumber() const;
    friend bool operator==(const StoredDate&, const StoredDate&) = default;
};

// Text of n bytes ended by a zero byte. Reads stop at the zero byte or at
// the field's end; writes keep at most n-1 bytes and add the zero byte.
struct CStringField {
    std::size_t offset;
    std::size_t size;
    std::string_view get(ConstBytes record) const;
    void set(Bytes record, std::string_view text) const;
};

// Signed 32-bit integer, little-endian.
struct LongField {
    std::size_t offset;
    static constexpr std::size_t size = 4;
    std::int32_t get(ConstBytes record) const;
    void set(Bytes record, std::int32_t value) const;
};

// IEEE 754 double, little-endian.
struct RealField {
    std::size_t offset;
    static constexpr std::size_t size = 8;
    double get(ConstBytes record) const;
    void set(Bytes record, double value) const;
};

struct DateField {
    std::size_t offset;
    static constexpr std::size_t size = 4;
    StoredDate get(ConstBytes record) const;
    void set(Bytes record, StoredDate value) const;
};

// The loan. The host fills it; the calculation writes only Cuota.
namespace MSP {
inline constexpr std::size_t SIZE = KUVRA_MSP_SIZE;
inline constexpr CStringField KEY_A{KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE};
inline constexpr CStringField KEY_B{KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE};
inline constexpr CStringField CMP_CODE{KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE};
inline constexpr DateField DATE{KUVRA_MSP_DATE};
inline constexpr RealField Valor{KUVRA_MSP_Valor};
inline constexpr LongField PLAZO{KUVRA_MSP_PLAZO};
inline constexpr LongField AMORTIZACION{KUVRA_MSP_AMORTIZACION};
inline constexpr RealField I{KUVRA_MSP_I};
inline constexpr LongField Per_I{KUVRA_MSP_Per_I};
inline constexpr LongField PER_GR_K{KUVRA_MSP_PER_GR_K};
inline constexpr RealField Cuota{KUVRA_MSP_Cuota};
inline constexpr CStringField CALENDAR{KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE};
}  // namespace MSP

// The concept configuration, keyed by CODE.
namespace CMP {
inline constexpr std::size_t SIZE = KUVRA_CMP_SIZE;
inline constexpr CStringField CODE{KUVRA_CMP_CODE, KUVRA_CMP_CODE_SIZE};
inline constexpr CStringField CPTO_K{KUVRA_CMP_CPTO_K, KUVRA_CMP_CPTO_K_SIZE};
inline constexpr CStringField CPTO_I{KUVRA_CMP_CPTO_I, KUVRA_CMP_CPTO_I_SIZE};
}  // namespace CMP

// One scheduled payment, keyed by KEY_A, KEY_B, DATE.
namespace LIB {
inline constexpr std::size_t SIZE = KUVRA_LIB_SIZE;
inline constexpr CStringField KEY_A{KUVRA_LIB_KEY_A, KUVRA_LIB_KEY_A_SIZE};
inline constexpr CStringField KEY_B{KUVRA_LIB_KEY_B, KUVRA_LIB_KEY_B_SIZE};
inline constexpr DateField DATE{KUVRA_LIB_DATE};
inline constexpr RealField Valor{KUVRA_LIB_Valor};
inline constexpr CStringField MARK{KUVRA_LIB_MARK, KUVRA_LIB_MARK_SIZE};
}  // namespace LIB

// One trace line: a single space-padded text.
namespace RRU {
inline constexpr std::size_t SIZE = KUVRA_RRU_SIZE;
}  // namespace RRU

using MspRecord = std::array<unsigned char, MSP::SIZE>;
using CmpRecord = std::array<unsigned char, CMP::SIZE>;
using LibRecord = std::array<unsigned char, LIB::SIZE>;
using RruRecord = std::array<unsigned char, RRU::SIZE>;

// The fill of a record clear: Zero leaves every text blank and every number
// zero; Lowest puts every field at its lowest value (texts empty, numbers at
// their most negative), so that a keyed positioning that follows starts
// before every record of the key prefix.
enum class Fill { Zero, Lowest };

void clear(CmpRecord& record, Fill fill);
void clear(LibRecord& record, Fill fill);

// Assigns a text to the trace record: cut to its size, padded with spaces.
void assign(RruRecord& record, std::string_view text);

// A stored date from its 'YYYY-MM-DD' text; all zero when the text is not
// a calendar date in that form.
StoredDate parse_date_text(std::string_view text);
// The 'YYYY-MM-DD' text of a stored date, its parts as they are stored.
std::string format_date_text(StoredDate date);

// Fields must lie inside their record.
static_assert(MSP::CALENDAR.offset + MSP::CALENDAR.size <= MSP::SIZE);
static_assert(MSP::Cuota.offset + RealField::size <= MSP::CALENDAR.offset);
static_assert(CMP::CPTO_I.offset + CMP::CPTO_I.size <= CMP::SIZE);
static_assert(LIB::MARK.offset + LIB::MARK.size <= LIB::SIZE);

}  // namespace kuvra::records
