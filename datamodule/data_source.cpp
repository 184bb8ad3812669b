#include "datamodule/data_source.h"

#include "datamodule/pg_source.h"
#include "datamodule/sqlite_source.h"
#include "runtime/database_uri.h"
#include "runtime/text.h"

namespace kuvra::datamodule {

std::unique_ptr<DataSource> DataSource::open(const char* database, Failure& error) {
    if (runtime::is_postgres_uri(database)) return PgSource::open(database, error);
    return SqliteSource::open(database, error);
}

LoanFirstReads::LoanFirstReads(const records::MspRecord& msp) {
    records::CMP::CODE.set(concept_key_, records::MSP::CMP_CODE.get(msp));
    records::clear(scan_key_, records::Fill::Lowest);
    records::LIB::KEY_A.set(scan_key_, records::MSP::KEY_A.get(msp));
    records::LIB::KEY_B.set(scan_key_, records::MSP::KEY_B.get(msp));
    lowest_date_ = records::format_date_text(records::LIB::DATE.get(scan_key_));
}

FirstReads LoanFirstReads::reads() const {
    return {records::CMP::CODE.get(concept_key_), runtime::trim_trailing_spaces(records::LIB::KEY_A.get(scan_key_)),
            runtime::trim_trailing_spaces(records::LIB::KEY_B.get(scan_key_)), lowest_date_};
}

}  // namespace kuvra::datamodule
