// A thread's data held in memory: the concepts, settings and scheduled
// payments a host hands over when it binds (kuvra_open_rows()), copied then,
// so that a calculation needs no database at all. It answers exactly as a
// database holding the same rows would: texts compared byte for byte, the
// payments in key order (KEY_A, KEY_B, DATE), those with the same key in the
// order they were given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datamodule/data_source.h"
#include "include/kuvra.h"

namespace kuvra::datamodule {

class MemorySource final : public DataSource {
public:
    // The rows copied; nullptr with the reason in `error` when a row has a
    // NULL text or a date that is not a calendar date.
    static std::unique_ptr<MemorySource> open(const kuvra_rows& rows, Failure& error);

    bool begin_read(const records::MspRecord&, Span, Failure&) override { return true; }
    void end_read() override {}
    bool begin_view_call(const records::MspRecord&, Failure&) override { return true; }

    Lookup concept_by_code(std::string_view code, records::CmpRecord& record) override;
    Lookup setting(std::string_view concept_code, std::string_view key, std::string& value) override;

    void seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) override;
    Step next_payment() override;
    const PaymentRow& payment() const override { return row_; }
    void reset_payments() override { next_ = payments_.size(); }
    int rows_cheaper_than_a_seek() const override { return 8; }

    // Rows in memory never fail a read.
    Failure failure() const override { return {}; }

private:
    struct Concept {
        std::string code, installment_concept, interest_concept;
    };
    struct Setting {
        std::string concept_code, key, value;
    };
    struct Payment {
        std::string key_a, key_b, date;  // date as 'YYYY-MM-DD'
        double amount = 0;
        std::string mark;
    };
    std::vector<Concept> concepts_;
    std::vector<Setting> settings_;
    std::vector<Payment> payments_;  // in key order
    std::size_t next_ = 0;           // the payment the stream moves to next
    PaymentRow row_;
};

}  // namespace kuvra::datamodule
