// The keyed scan of scheduled payments, inside and outside a view: whatever
// order the loans come in, each positioning must return exactly the rows of
// LIB from the loan's key on, in key order, as a fresh query would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datamodule/data_module.h"

namespace kuvra::datamodule {
namespace {

namespace LIB = records::LIB;

struct Row {
    std::string key_a, key_b, date;
    double valor;
    friend bool operator==(const Row&, const Row&) = default;
};

class PaymentScan : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("kuvra-scan-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        database_ = (folder_ / "loans.db").string();
        std::ifstream schema_file(KUVRA_SCHEMA_FILE);
        std::stringstream schema;
        schema << schema_file.rdbuf();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Loans L00..L29 under KEY_B "A"; loan i has i % 4 payments, and
        // loan 7 has twelve, more than a short walk forward covers.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int loan = 0; loan < 30; ++loan) {
            const int payments = loan == 7 ? 12 : loan % 4;
            for (int p = 0; p < payments; ++p) {
                std::ostringstream insert;
                insert << "INSERT INTO LIB VALUES ('L" << (loan < 10 ? "0" : "") << loan << "', 'A', '2026-"
                       << (p < 9 ? "0" : "") << (p + 1) << "-15', " << (loan * 100 + p) << ", 'X')";
                ASSERT_EQ(sqlite3_exec(db, insert.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            }
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_TRUE(data_.bind(database_.c_str(), (folder_ / "trace").c_str())) << data_.error.text;
    }

    void TearDown() override {
        data_.release();
        std::filesystem::remove_all(folder_);
    }

    // Every row that reading on from the loan's key returns, up to `limit`.
    std::vector<Row> scan_from(const std::string& key_a, const std::string& key_b, std::size_t limit) {
        records::clear(data_.LIB, records::Fill::Lowest);
        LIB::KEY_A.set(data_.LIB, key_a);
        LIB::KEY_B.set(data_.LIB, key_b);
        data_.position_lib();
        std::vector<Row> rows;
        while (rows.size() < limit && data_.next_lib()) {
            rows.push_back({std::string(LIB::KEY_A.get(data_.LIB)), std::string(LIB::KEY_B.get(data_.LIB)),
                            records::format_date_text(LIB::DATE.get(data_.LIB)), LIB::Valor.get(data_.LIB)});
        }
        return rows;
    }

    // The same rows from a fresh query.
    // Trailing spaces of a loan's key do not count.
    std::vector<Row> expected_from(std::string key_a, const std::string& key_b, std::size_t limit) {
        key_a.erase(key_a.find_last_not_of(' ') + 1);
        sqlite3* db = nullptr;
        sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT KEY_A, KEY_B, DATE, Valor FROM LIB WHERE (KEY_A, KEY_B) >= (?, ?)"
                           " ORDER BY KEY_A, KEY_B, DATE, rowid LIMIT ?",
                           -1, &query, nullptr);
        sqlite3_bind_text(query, 1, key_a.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(query, 2, key_b.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(query, 3, static_cast<sqlite3_int64>(limit));
        std::vector<Row> rows;
        while (sqlite3_step(query) == SQLITE_ROW) {
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(query, 1)),
                            reinterpret_cast<const char*>(sqlite3_column_text(query, 2)),
                            sqlite3_column_double(query, 3)});
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        return rows;
    }

    void expect_scans(const std::vector<std::string>& loans, std::size_t limit) {
        for (const std::string& loan : loans) {
            ASSERT_EQ(scan_from(loan, "A", limit), expected_from(loan, "A", limit)) << "loan " << loan;
        }
    }

    std::filesystem::path folder_;
    std::string database_;
    ThreadData data_;
};

// Loan orders that exercise serving from the cursor, walking forward a
// little, seeking after a long jump or backwards, the same loan twice and
// the end of the table; each read on until one row past the loan (as a
// scan does) or much further.
const std::vector<std::vector<std::string>> kLoanOrders = {
    {"L00", "L01", "L02", "L03", "L04", "L05", "L06", "L07", "L08", "L09", "L10"},
    {"L01", "L03", "L05", "L09", "L13", "L29", "L30"},
    {"L05", "L05", "L04", "L06", "L02", "L07", "L08"},
    {"L29", "L30", "L31", "L00", "L28", "L29"},
    {"K", "L00 ", "L0", "L07", "L07A", "L08", "M"},
    {"L00", "L20", "L21", "L06", "L07", "L27"},
};

TEST_F(PaymentScan, InsideAViewReturnsWhatAFreshQueryReturns) {
    for (const auto& loans : kLoanOrders) {
        for (std::size_t limit : {std::size_t{1}, std::size_t{4}, std::size_t{14}, std::size_t{100}}) {
            ASSERT_TRUE(data_.begin_view()) << data_.error.text;
            expect_scans(loans, limit);
            data_.end_view();
        }
    }
}

TEST_F(PaymentScan, OutsideAViewReturnsWhatAFreshQueryReturns) {
    for (const auto& loans : kLoanOrders) {
        for (const std::string& loan : loans) {
            ThreadData::CallScope call(data_);
            ASSERT_EQ(scan_from(loan, "A", 14), expected_from(loan, "A", 14)) << "loan " << loan;
        }
    }
}

TEST_F(PaymentScan, ReadingPastTheLastRowKeepsFailing) {
    ASSERT_TRUE(data_.begin_view());
    EXPECT_TRUE(scan_from("L99", "A", 10).empty());
    EXPECT_FALSE(data_.next_lib());
    EXPECT_FALSE(data_.next_lib());
    data_.end_view();
}

}  // namespace
}  // namespace kuvra::datamodule
