#include "loan_record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kuvra.h"

namespace kuvra_test {

void put_date(unsigned char* record, std::size_t offset, StoredDate date) {
    record[offset] = date.day;
    record[offset + 1] = date.month;
    record[offset + 2] = static_cast<unsigned char>(date.year & 0xFF);
    record[offset + 3] = static_cast<unsigned char>(date.year >> 8);
}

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
