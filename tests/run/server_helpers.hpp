// What the tests of the run layer on the suite's PostgreSQL server share: a
// database of their own, filled through db/'s interface with loans ready for
// a shared run, and the test's own statements on it.
#pragma once

#include <chrono>
#include <string>

#include "db/database.hpp"
#include "pg_cluster.h"

namespace kuvra::host {

inline constexpr std::chrono::milliseconds kTestWait{10000};

class ServerDatabase {
public:
    // `loans` loans L00, L01, ... of one concept, none with an installment.
    explicit ServerDatabase(int loans) {
        fill_database(server_.uri(), kTestWait, false, {}, [&](Database&, RowWriter& writer) {
            writer.add(Concept{"PR01", "CUOTAS", "TASAS"});
            for (int i = 0; i < loans; ++i) {
                Loan loan;
                loan.key_a = "L" + std::string(i < 10 ? "0" : "") + std::to_string(i);
                loan.key_b = "B";
                loan.concept_code = "PR01";
                loan.date = std::chrono::year{2026} / 1 / 15;
                loan.amount = 1000.0 * (i + 1);
                loan.term = 360;
                loan.period = 30;
                loan.rate = 12;
                loan.interest_period = 30;
                writer.add(loan);
            }
        });
    }

    const std::string& uri() const { return uri_; }

    // The first column of the first row ("" for none or NULL); throws when
    // the statements fail.
    std::string value(const std::string& sql) const { return kuvra_test::pg_first_value(uri_, sql); }

private:
    kuvra_test::ScratchPgDatabase server_;
    std::string uri_ = server_.uri();
};

}  // namespace kuvra::host
