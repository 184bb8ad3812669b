// One thread's connection to a PostgreSQL server that holds the kuvra
// tables, through libpq. Every statement is prepared once per connection
// and takes its values as bound parameters; no SQL text is ever built from
// a key, a setting or the URI.
//
// Through a transaction pooler (KUVRA_PG_POOLED=transaction at open) the
// server session behind the connection is lent for one transaction at a
// time, each to whichever client asks next, so nothing may outlive a
// transaction there: no statement is prepared (each goes out as the
// unnamed statement, parsed with its values), no SET is made (the encoding
// is asked for at startup; the server's bounds toward the client are the
// pooler's business), and nothing is sent after an exchange that ends
// outside a transaction until its answer is read. A call outside a view
// reads in one exchange that leaves no transaction open (its reads of the
// loan as one statement, else BEGIN, its reads, COMMIT), so that it holds a
// server session only while the server runs it; should
// it need more (a guess that missed), it reads on in a transaction of its
// own that first checks that the tables answer what the first exchange
// read. A view is one transaction and keeps one server session throughout.
// Where the database has the server-side function kuvra_call_reads
// (schema_pg.sql), a call's one statement calls it: the server plans the
// function's query once for each of its sessions and keeps the plan for
// every client the pooler lends the session to, where the statement itself
// would be parsed and planned on every call. Whether the function is there
// is asked once, with the connection's set-up; a failure of a call read
// through it names it. A connection that finds it gone connects afresh.
//
// Round trips are what a call costs here, so statements go out in libpq's
// pipeline mode, several in one exchange:
// - A call outside a view sends the start of its REPEATABLE READ, READ ONLY
//   transaction, the loan's concept, every setting of that concept's two
//   concept codes, and the loan's payments with the one row after them, and
//   reads all of it in one round trip. Its COMMIT is sent at the end of the
//   call and its answer read with the next call's, so it costs none.
// - A view starts with the same exchange, for the loan its record holds
//   then (often the one before its first), and with it every concept and
//   the settings of their concept codes when CMP holds at most 64 and those
//   settings at most 1024 rows (else it reads each other concept with its
//   settings once, when a call first needs it), and reads the payments in
//   key order in fetches that grow to many thousand rows.
// - In a view the snapshot cannot change, so the rows a fetch returned
//   serve every scan that starts inside the stretch of LIB it covered
//   completely (from the key it started at, or the row it followed, up to
//   its last row). The fetch the scan is in and the two used last before it
//   are held: a loan called again, or out of key order, whose rows lie in
//   one of them costs no round trip; its rows are found by halves, without
//   walking. A loan outside them costs one fetch from its key (64 rows,
//   growing again as the scan goes on past them).
// - A view's scan asks for the rows after a fetch as soon as it first
//   enters it, so that in key order the next rows are on their way while
//   the calls walk these: one fetch in flight at most, its answer read
//   when the scan gets there or before any other exchange, and within the
//   deadline of the call that reads it. Rows entered again (a loan called
//   again) ask for nothing.
// A connection that breaks (the server restarted, the backend ended) fails
// the read that finds it broken; the next transaction connects afresh.
//
// No wait is without a bound (runtime/pg_session.h): the connection is
// non-blocking, and every answer is waited for by polling its socket until
// the deadline of the call (or of kuvra_begin(), or of the set-up of a new
// connection), the connection's exchange bound from the call's start. A
// connect inside a call gets the time left. A connection whose answer does
// not come in time is dropped: the read fails, saying so, and so does every
// later read of that call (or view); the next transaction connects afresh.
// The server's notices are never printed; one that ends the session (an
// administrator's, a shutdown's) is kept to say why the connection broke.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datamodule/data_source.h"
#include "datamodule/pg_answer.h"
#include "datamodule/readiness_probe.h"

namespace kuvra::datamodule {

// A statement as the connection prepares it under its name, or sends it
// unnamed through a transaction pooler, with the columns it answers.
struct PgStatement {
    const char* name;
    const char* sql;
    std::span<const PgType> columns;
};

struct PgConnectionDeleter {
    void operator()(PGconn* connection) const;
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionDeleter>;

class PgSource final : public DataSource {
public:
    // Connects with the libpq URI `uri` and checks that the tables, their
    // columns and the right to read them are there.
    static std::unique_ptr<PgSource> open(const char* uri, Failure& error);

    bool begin_read(const records::MspRecord& loan, Span span, Failure& error) override;
    void end_read() override;
    // The server ends a connection with a message (a restart, a backend
    // ended by an administrator), which makes the socket readable; an idle
    // view's socket otherwise stays silent. Watched through a readiness
    // probe, so that a call in a view costs no system call to check it.
    // A call that has to fetch its concept fetches its payments with it.
    bool begin_view_call(const records::MspRecord& loan, Failure& error) override;

    Lookup concept_by_code(std::string_view code, records::CmpRecord& record) override;
    Lookup setting(std::string_view concept_code, std::string_view key, std::string& value) override;

    void seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) override;
    Step next_payment() override;
    const PaymentRow& payment() const override { return row_; }
    void reset_payments() override;
    // The rows already fetched cost nothing to walk; a seek is a round trip.
    int rows_cheaper_than_a_seek() const override;

    Failure failure() const override { return {failure_kind_, failure_}; }

private:
    using Clock = std::chrono::steady_clock;

    // Connects afresh, the set-up included, by `deadline` (at the latest
    // the connect bound and then the exchange bound from now). `lost`: why
    // the connection this call had was lost, which a failure then names
    // before what the connect waited for.
    bool connect(Failure& error, std::optional<Clock::time_point> deadline, const std::string& lost = {});
    bool set_up_connection(Failure& error);
    // Waits until the next PQgetResult() does not block (it may then give a
    // broken connection's error), at most until deadline_, and on a
    // connection the kernel was probing at most until keepalive_end_. False
    // when no answer came in time: the connection is then dropped, as timed
    // out past deadline_, as lost past keepalive_end_.
    bool await_result();
    // Ends the connection; the reads that find none fail with `reason`.
    void drop_connection(std::string reason, bool timed_out);
    static void keep_session_end(void* source, const PGresult* notice);
    bool start_transaction(const FirstReads& first, Span span);
    // Reads the answers of what was sent before (the last call's COMMIT).
    bool take_pending();
    PgResult take_result();
    // Ends the pipeline of `statement`, just sent (`sent` tells whether it
    // went out), and reads its rows: null, with the reason kept for
    // failure(), when it did not answer with the rows it asks for.
    PgResult rows_of_one(bool sent, const PgStatement& statement, const char* what);
    bool take_sync();
    bool failed(const char* what, const PGresult* result);
    // Whether `rows` (an answer with rows) are those `statement` asks for
    // (pg_answer.h); false, with the reason kept for failure(), when not.
    bool answered(const PGresult* rows, const PgStatement& statement, const char* what);
    // Keeps for failure() that the answer read for `what` is `unlike` what
    // was asked; false.
    bool not_as_asked(const char* what, const std::string& unlike);
    bool send(const PgStatement& statement, std::initializer_list<std::optional<std::string_view>> values);
    void after_failure();

    // A concept's answer and its settings, as one fetch returns them.
    bool store_concept(std::string_view code, const PGresult* concept_rows, const PGresult* setting_rows);
    // Every concept and the settings of their codes, as a view's start reads
    // them when there are few enough; else nothing is kept.
    void store_all_concepts(const PGresult* concept_rows, const PGresult* setting_rows);
    void store_settings(const PGresult* setting_rows);
    bool fetch_concept(std::string_view code);
    void load_row();

    // What a transaction's first exchange asks besides its start: the
    // loan's concept with its settings and the loan's payments (or those
    // from the guessed key), with the values sent.
    struct FirstQueries {
        std::optional<std::string> concept_code;  // none: sent as NULL, which no code equals
        enum class Payments { None, OfTheLoan, FromKey } payments = Payments::None;
        std::string key_a, key_b, date;
        long long rows = 0;  // FromKey: how many rows
        // Through a transaction pooler, a call's reads of its loan as one
        // statement, with no transaction around it.
        bool one_statement = false;
    };
    bool send_first_queries(const FirstQueries& queries);
    // Through a transaction pooler, what a call's first exchange answered,
    // kept until the call ends in case it reads more (the payments are the
    // held fetch in `payment_slot`, -1 for none).
    struct FirstAnswers {
        PgResult reads_in_one;  // the one statement's answer, when it was one
        PgResult concept_rows, setting_rows;
        int payment_slot = -1;
        const PGresult* payment_rows = nullptr;
        bool kept = false;
    };
    FirstQueries first_queries_;
    FirstAnswers first_answers_;
    // Before a read of a call outside a view whose first exchange committed
    // already: a transaction again, in which the first exchange's queries
    // answer what they answered then. False, with the reason kept for
    // failure(), when it cannot be had.
    bool snapshot_for_more_reads(const char* what);

    // Through a transaction pooler, the statement that reads a call's loan
    // in one: the server-side function where the database has it, else
    // the statement itself.
    const PgStatement& one_statement_reads() const;

    PgConnection connection_;
    // Whether the server session is lent for one transaction at a time (a
    // transaction pooler), from KUVRA_PG_POOLED at open.
    bool pooled_ = false;
    // Through a transaction pooler: whether the database has the function
    // kuvra_call_reads, as the connection's set-up found it.
    bool call_reads_function_ = false;
    // How long a call (or the start of a view, or a new connection's set-up)
    // may wait in all, as the connection's options give it, and the deadline
    // of the exchanges now under way. In a view the deadline is taken at the
    // first wait of a call, so that a call served from what the view holds
    // reads no clock.
    std::chrono::milliseconds exchange_bound_{15000};
    Clock::time_point deadline_ = Clock::time_point::max();
    bool deadline_from_next_wait_ = false;
    // A call that starts on a connection whose server the kernel's
    // keepalives probe unanswered counts it lost when the kernel would have
    // (runtime::idle_connection), not a TCP user timeout after its own
    // send. Max: no such bound.
    std::chrono::milliseconds tcp_user_timeout_{10000};
    Clock::time_point keepalive_end_ = Clock::time_point::max();
    // Why the connection was dropped, for the reads that find none.
    std::string dropped_because_;
    bool timed_out_ = false;  // dropped because no answer came in time
    // The server's message that ended the session, from its notices.
    std::string session_end_;
    // Declared after the connection so that it stops first: a poll left
    // armed would keep the closed socket open.
    ReadinessProbe view_probe_;
    std::string uri_;  // kept to show in messages, with its password masked
    std::string failure_;
    kuvra_error_kinds failure_kind_ = KUVRA_ERROR_NONE;
    int pending_syncs_ = 0;  // pipelines sent whose answers are not read yet
    bool in_transaction_ = false;  // a transaction is open on the server session
    bool in_view_ = false;

    // What this transaction has read of the concepts and settings: the
    // settings of a concept code are all there once it is listed.
    std::map<std::string, std::optional<records::CmpRecord>, std::less<>> concepts_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> settings_;
    bool all_concepts_known_ = false;  // a code not in concepts_ is no concept's

    // Payment rows this transaction has fetched, each with the stretch of
    // LIB it covers completely: every stored row from the cut it starts at
    // (the key a fetch from a key starts at, or the row a fetch after a row
    // follows) up to its last row, or to the end when `complete`. A view's
    // snapshot cannot change, so a scan that starts or goes on inside such a
    // stretch is served from its rows, whatever the order of the calls.
    struct PaymentKeyText {
        std::string KEY_A, KEY_B, DATE;
        bool operator==(const PaymentKeyText&) const = default;
    };
    // Before the first row whose key is not below `key` or, with `after_seq`,
    // just after the row (key, seq).
    struct PaymentCut {
        PaymentKeyText key;
        std::optional<std::int64_t> after_seq;
    };
    struct FetchedPayments {
        PgResult rows;
        int count = 0;
        PaymentCut from;
        bool complete = false;
        bool held = false;
        bool entered = false;  // the stream has been in it
        std::uint64_t last_used = 0;  // when the stream last entered it
    };
    // The fetch the stream is in and the two used last before it (the one
    // before in key order, or a call's rows fetched with its concept).
    static constexpr std::size_t kHeldFetches = 3;
    std::array<FetchedPayments, kHeldFetches> held_;
    std::uint64_t uses_ = 0;
    // Keeps `rows` in the slot used longest ago, never the stream's own (the
    // row it is on stays valid); the slot's index.
    int hold_payments(PgResult rows, PaymentCut from, bool complete);
    // The held fetch that serves a scan from a cut, and the row there.
    struct CutView {
        std::string_view KEY_A, KEY_B, DATE;
        std::optional<std::int64_t> after_seq;
    };
    std::optional<std::pair<int, int>> held_serving(const CutView& cut) const;
    void enter_held(int slot, int row);
    void drop_held_payments();
    // Moves the stream to the rows after its fetch: held, or fetched now.
    bool go_on_after_stream();
    long long next_fetch_rows(const FetchedPayments& fetch) const;
    // In a view, the rows after those the stream has entered for the first
    // time are asked for at once: one fetch on its way at most, whose answer
    // is read before any other exchange's, within the call's deadline.
    bool fetch_in_flight_ = false;
    struct FetchOnItsWay {
        PaymentCut from;
        long long rows = 0;  // asked for
    } in_flight_;
    bool take_fetch_in_flight();

    // In a view: the key the call's scan starts at, until it is fetched.
    std::optional<PaymentKeyText> view_call_key_;

    // The payment stream: the held fetch it is in and the row it is on.
    int stream_ = -1;  // none: the stream is empty
    int position_ = -1;
    bool at_end_ = true;
    bool seek_failed_ = false;
    std::string date_text_;
    PaymentRow row_;
};

}  // namespace kuvra::datamodule
