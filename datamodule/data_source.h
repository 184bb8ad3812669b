// The data services behind one thread's binding, whatever database holds
// the tables: read transactions, the concept fetch by code, the settings
// lookup, and a forward stream of scheduled payments in key order. The
// embedded SQLite file and a PostgreSQL server each implement it; the
// per-thread data module above it (views, the reuse of what a view has
// read, the walk of the payment stream) is the same for both.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "datamodule/failure.h"
#include "records/records.h"

namespace kuvra::datamodule {

// What a call reads first, known from the loan record before it reads
// anything: the concept code and the key the payment scan starts at. A
// server backend fetches it with the start of the transaction; a guess that
// misses costs a round trip, never a different answer.
struct FirstReads {
    std::string_view concept_code;
    std::string_view KEY_A, KEY_B, DATE;  // DATE as 'YYYY-MM-DD'
};

// What a call on `msp` will read first, as the run sequence derives it from
// the loan: its concept, and its payments from its key on (the key texts cut
// to the payment record's fields, the date at its lowest). Made only by a
// backend that fetches ahead, so that the others pay nothing for it.
class LoanFirstReads {
public:
    explicit LoanFirstReads(const records::MspRecord& msp);
    // Valid as long as this object.
    FirstReads reads() const;

private:
    records::CmpRecord concept_key_{};
    records::LibRecord scan_key_{};
    std::string lowest_date_;
};

// One scheduled payment as the stream holds it; the texts stay valid until
// the stream moves.
struct PaymentRow {
    std::string_view KEY_A, KEY_B, DATE;  // DATE as 'YYYY-MM-DD'
    double Valor = 0;
    std::string_view MARK;
};

enum class Lookup { Found, Missing, Failed };
enum class Step { Row, End, Failed };

class DataSource {
public:
    // Opens `database`: a PostgreSQL connection URI ("postgresql://" or
    // "postgres://") or else the path of an SQLite file, for reading only,
    // and checks that the tables and columns the calculation reads are
    // there. On failure returns nullptr with the reason in `error`; no
    // reason ever shows a password.
    static std::unique_ptr<DataSource> open(const char* database, Failure& error);
    virtual ~DataSource() = default;

    // Starts a read transaction, one consistent state of the tables, for
    // one call or for a view of many, and ends it. `loan` tells what the
    // (first) call will read (LoanFirstReads); at the start of a view it is
    // a guess, the loan record as the view finds it. False, with the reason in
    // `error`, when the database cannot be read: then no transaction is
    // open. A connection found broken is opened afresh here.
    enum class Span { Call, View };
    virtual bool begin_read(const records::MspRecord& loan, Span span, Failure& error) = 0;
    virtual void end_read() = 0;
    // Inside a view, at the start of each call, with the loan it computes:
    // whether the view's transaction is still there to read from.
    // False, with the reason in `error`, when it was lost with its
    // connection.
    virtual bool begin_view_call(const records::MspRecord& loan, Failure& error) = 0;

    // The concept whose CODE equals `code`, its three texts in `record`.
    virtual Lookup concept_by_code(std::string_view code, records::CmpRecord& record) = 0;
    // The VALUE stored for (concept_code, key) in `value`.
    virtual Lookup setting(std::string_view concept_code, std::string_view key, std::string& value) = 0;

    // Positions the payment stream before the first payment whose key
    // (KEY_A, KEY_B, DATE) is not below the one given; the texts need not
    // outlive the call.
    virtual void seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) = 0;
    // Moves to the next payment in key order. After End the stream stays at
    // its end; after Failed it must be sought again.
    virtual Step next_payment() = 0;
    // The payment the stream is on, after next_payment() answered Row.
    virtual const PaymentRow& payment() const = 0;
    virtual void reset_payments() = 0;
    // How many rows forward are cheaper to walk than a new seek.
    virtual int rows_cheaper_than_a_seek() const = 0;

    // Why the last Failed answer failed, and its kind.
    virtual Failure failure() const = 0;
};

}  // namespace kuvra::datamodule
