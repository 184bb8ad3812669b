// One thread's read-only connection to the embedded database, with the
// prepared statements that the calculation's data services run. Every
// statement takes its keys as bound parameters; nothing is built from text.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "datamodule/data_source.h"

namespace kuvra::datamodule {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

class SqliteSource final : public DataSource {
public:
    // Opens `path` read-only and prepares every statement, which checks that
    // the tables and columns the calculation reads are there. On failure
    // returns nullptr and leaves the reason in `error`.
    static std::unique_ptr<SqliteSource> open(const char* path, Failure& error);

    // The read lock is taken at the start, not at the first read: the
    // transaction then reads one state of the data from its start, and a
    // lock held by another process is waited for once, here. False when the
    // database cannot be read (a lock held past the wait, a file that is no
    // database any more). The first reads are not needed in advance here.
    bool begin_read(const records::MspRecord& loan, Span span, Failure& error) override;
    void end_read() override;
    // A file's transaction stays as long as the connection does.
    bool begin_view_call(const records::MspRecord&, Failure&) override { return true; }

    Lookup concept_by_code(std::string_view code, records::CmpRecord& record) override;
    Lookup setting(std::string_view concept_code, std::string_view key, std::string& value) override;

    void seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) override;
    Step next_payment() override;
    const PaymentRow& payment() const override { return row_; }
    void reset_payments() override;
    // Each step is a B-tree step; a seek descends the tree afresh.
    int rows_cheaper_than_a_seek() const override { return 8; }

    Failure failure() const override;

private:
    Connection connection_;
    Statement begin_;
    Statement commit_;
    Statement snapshot_;
    Statement concept_by_code_;
    Statement setting_;
    Statement payments_from_key_;
    // The seek key, bound to the statement for as long as it steps.
    std::string seek_key_a_, seek_key_b_, seek_date_;
    bool at_end_ = false;
    PaymentRow row_;
};

}  // namespace kuvra::datamodule
