/*
** kuvra.hpp: the C API of kuvra.h for C++ hosts, header-only (C++20).
**
** It adds nothing the C API lacks; it makes four things safer to write:
**
**   kuvra::binding       the calling thread's kuvra_open() ... kuvra_close(),
**                        released when the object goes out of scope;
**   kuvra::view          kuvra_begin() ... kuvra_end(), likewise;
**   kuvra::forced_trace  kuvra_force_trace(1) ... kuvra_force_trace(0),
**                        likewise;
**   kuvra::loan          typed getters and setters of the loan record's
**                        fields, in place of byte copies at the KUVRA_MSP_*
**                        offsets.
**
** A failed kuvra_open(), kuvra_begin() or kuvra_force_trace() throws
** kuvra::error with the text of kuvra_error() and its kuvra_error_kind().
** Like the C API, every object
** acts on the thread that made it: create and destroy a binding, a view or
** a forced trace on one thread, and hold at most one binding and one forced
** trace per thread at a time (a second kuvra_open() releases the first
** binding, and the first object's end would then release the second).
**
**   kuvra::binding bound("loans.db", "/var/tmp/kuvra-trace-1.txt");
**   kuvra::loan loan;                     // this thread's loan record
**   loan.clear().set_key_a("L-0001").set_amount(1200000) ... ;
**   kuvra::calculate();
**   double installment = loan.installment();
*/
#ifndef KUVRA_HPP
#define KUVRA_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "kuvra.hpp needs C++20 (for example -std=c++20); C hosts include kuvra.h"
#endif

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kuvra.h"

namespace kuvra {

/*
** A call of the library that failed: what() is the thread's kuvra_error(),
** kind() its kuvra_error_kind() (KUVRA_ERROR_*), both as they were when the
** call failed.
*/
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    error(const char* text, int kind) : std::runtime_error(text), kind_(kind) {}
    int kind() const noexcept { return kind_; }

    /* The calling thread's last error, as kuvra_error() and kuvra_error_kind() give it now. */
    static error last() { return error(kuvra_error(), kuvra_error_kind()); }

private:
    int kind_ = KUVRA_ERROR_READ;
};

/*
** The calling thread bound to a database and a trace file, as by
** kuvra_open(); the destructor calls kuvra_close(). Throws kuvra::error
** when kuvra_open() fails. The strings are copied by the library.
*/
class binding {
public:
    binding(const char* database, const char* trace_file) {
        if (kuvra_open(database, trace_file) != 0) throw error::last();
    }
    binding(const std::string& database, const std::string& trace_file)
        : binding(database.c_str(), trace_file.c_str()) {}
    // Over rows held in memory, as by kuvra_open_rows(): copied, so that
    // `rows` may go once this returns.
    binding(const kuvra_rows& rows, const std::string& trace_file) {
        if (kuvra_open_rows(&rows, trace_file.c_str()) != 0) throw error::last();
    }
    ~binding() { kuvra_close(); }

    binding(const binding&) = delete;
    binding& operator=(const binding&) = delete;
};

/*
** A view on the bound thread's database, as by kuvra_begin(): the calls
** made while it lives share one read transaction. The destructor calls
** kuvra_end(). Throws kuvra::error when kuvra_begin() fails (an unbound
** thread, a view already open, a database that cannot be read).
*/
class view {
public:
    view() {
        if (kuvra_begin() != 0) throw error::last();
    }
    ~view() { kuvra_end(); }

    view(const view&) = delete;
    view& operator=(const view&) = delete;
};

/*
** The bound thread's trace forced on, as by kuvra_force_trace(1): while the
** object lives, the thread's KUVRA() calls write their trace lines whatever
** the concept's "MSP:Debug" says. The destructor calls kuvra_force_trace(0).
** Throws kuvra::error on an unbound thread. The binding's end ends the
** forcing too, so the object may outlive it.
*/
class forced_trace {
public:
    forced_trace() {
        if (kuvra_force_trace(1) != 0) throw error::last();
    }
    ~forced_trace() { kuvra_force_trace(0); }

    forced_trace(const forced_trace&) = delete;
    forced_trace& operator=(const forced_trace&) = delete;
};

/*
** Computes the installment of the loan in the calling thread's loan record.
** True when the call read everything it needed; false when it could not
** read the database (kuvra_error() says why), and then the installment it
** wrote must not be saved.
*/
inline bool calculate() {
    KUVRA();
    return kuvra_error()[0] == '\0';
}

/*
** Typed access to a loan record of KUVRA_MSP_SIZE bytes: by default the
** calling thread's own (kuvra_record(KUVRA_MSP)), which only that thread
** may use. The object holds a pointer and copies nothing; bytes are read
** and written at the header's offsets in explicit little-endian order, so
** no field needs to be aligned.
**
** Texts are written cut to the field's size less one byte and padded with
** zero bytes; they are read up to their zero byte, or the whole field when
** it has none. Dates are stored as day, month and the year's low 16 bits.
** Every setter returns the record, so that settings can be chained.
*/
class loan {
public:
    loan() : bytes_(kuvra_record(KUVRA_MSP)) {}
    explicit loan(unsigned char* record) : bytes_(record) {}

    unsigned char* data() const { return bytes_; }

    /* Every byte zero, the host's own bytes included. */
    loan& clear() {
        std::memset(bytes_, 0, KUVRA_MSP_SIZE);
        return *this;
    }

    std::string_view key_a() const { return text(KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE); }
    loan& set_key_a(std::string_view value) { return set_text(KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, value); }

    std::string_view key_b() const { return text(KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE); }
    loan& set_key_b(std::string_view value) { return set_text(KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE, value); }

    /* The code of the loan's concept configuration (a CMP row). */
    std::string_view concept_code() const { return text(KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE); }
    loan& set_concept_code(std::string_view value) {
        return set_text(KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE, value);
    }

    /* The loan's reference date; a stored date need not exist (ok() false). */
    std::chrono::year_month_day date() const {
        return std::chrono::year{static_cast<int>(little_endian<std::uint16_t>(KUVRA_MSP_DATE + 2))} /
               std::chrono::month{bytes_[KUVRA_MSP_DATE + 1]} / std::chrono::day{bytes_[KUVRA_MSP_DATE]};
    }
    loan& set_date(std::chrono::year_month_day value) {
        bytes_[KUVRA_MSP_DATE] = static_cast<unsigned char>(static_cast<unsigned>(value.day()));
        bytes_[KUVRA_MSP_DATE + 1] = static_cast<unsigned char>(static_cast<unsigned>(value.month()));
        put_little_endian(KUVRA_MSP_DATE + 2, static_cast<std::uint16_t>(static_cast<int>(value.year())));
        return *this;
    }

    double amount() const { return real(KUVRA_MSP_Valor); }
    loan& set_amount(double value) { return set_real(KUVRA_MSP_Valor, value); }

    /* The term in days. */
    std::int32_t term() const { return whole(KUVRA_MSP_PLAZO); }
    loan& set_term(std::int32_t days) { return set_whole(KUVRA_MSP_PLAZO, days); }

    /* Days per installment period. */
    std::int32_t period() const { return whole(KUVRA_MSP_AMORTIZACION); }
    loan& set_period(std::int32_t days) { return set_whole(KUVRA_MSP_AMORTIZACION, days); }

    /* The interest rate in percent a year. */
    double rate() const { return real(KUVRA_MSP_I); }
    loan& set_rate(double percent) { return set_real(KUVRA_MSP_I, percent); }

    /* Days per interest period. */
    std::int32_t interest_period() const { return whole(KUVRA_MSP_Per_I); }
    loan& set_interest_period(std::int32_t days) { return set_whole(KUVRA_MSP_Per_I, days); }

    /* The grace period in days. */
    std::int32_t grace() const { return whole(KUVRA_MSP_PER_GR_K); }
    loan& set_grace(std::int32_t days) { return set_whole(KUVRA_MSP_PER_GR_K, days); }

    /* "J" for actual days in a 365-day year; anything else is 30/360. */
    std::string_view calendar() const { return text(KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE); }
    loan& set_calendar(std::string_view value) {
        return set_text(KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE, value);
    }

    /* The installment, the one field the calculation writes. */
    double installment() const { return real(KUVRA_MSP_Cuota); }
    loan& set_installment(double value) { return set_real(KUVRA_MSP_Cuota, value); }

private:
    std::string_view text(std::size_t offset, std::size_t size) const {
        const char* start = reinterpret_cast<const char*>(bytes_ + offset);
        const void* end = std::memchr(start, 0, size);
        return {start, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - start) : size};
    }
    loan& set_text(std::size_t offset, std::size_t size, std::string_view value) {
        const std::size_t length = value.size() < size - 1 ? value.size() : size - 1;
        std::memset(bytes_ + offset, 0, size);
        if (length > 0) std::memcpy(bytes_ + offset, value.data(), length);
        return *this;
    }

    std::int32_t whole(std::size_t offset) const {
        return static_cast<std::int32_t>(little_endian<std::uint32_t>(offset));
    }
    loan& set_whole(std::size_t offset, std::int32_t value) {
        put_little_endian(offset, static_cast<std::uint32_t>(value));
        return *this;
    }

    double real(std::size_t offset) const { return std::bit_cast<double>(little_endian<std::uint64_t>(offset)); }
    loan& set_real(std::size_t offset, double value) {
        put_little_endian(offset, std::bit_cast<std::uint64_t>(value));
        return *this;
    }

    template <typename Unsigned>
    Unsigned little_endian(std::size_t offset) const {
        Unsigned value = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            value = static_cast<Unsigned>(value | static_cast<Unsigned>(bytes_[offset + i]) << (8 * i));
        }
        return value;
    }
    template <typename Unsigned>
    void put_little_endian(std::size_t offset, Unsigned value) {
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            bytes_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
        }
    }

    unsigned char* bytes_;
};

}  // namespace kuvra

#endif /* KUVRA_HPP */
