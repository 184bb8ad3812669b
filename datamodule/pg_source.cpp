#include "datamodule/pg_source.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "datamodule/key_bounds.h"
#include "runtime/database_uri.h"
#include "runtime/pg_session.h"
#include "runtime/text.h"

namespace kuvra::datamodule {
namespace {

using runtime::number_text;
using runtime::one_line;

// The tables and columns the calculation reads, as they are named in
// messages; on the server they fold to lower case.
struct Column {
    const char* table;
    const char* column;
};
constexpr std::array<Column, 12> kColumnsRead{{
    {"CMP", "CODE"}, {"CMP", "CPTO_K"}, {"CMP", "CPTO_I"},
    {"SETTINGS", "CONCEPT"}, {"SETTINGS", "KEY"}, {"SETTINGS", "VALUE"},
    {"LIB", "SEQ"}, {"LIB", "KEY_A"}, {"LIB", "KEY_B"}, {"LIB", "DATE"}, {"LIB", "Valor"}, {"LIB", "MARK"},
}};

// For each column above, in that order: whether its table is missing, the
// column is missing, or the user may not read the table. Fixed text: the
// names are constants of this program.
constexpr const char* kCheckTables =
    "SELECT to_regclass(w.tab) IS NULL,"
    " NOT EXISTS (SELECT FROM pg_catalog.pg_attribute a WHERE a.attrelid = to_regclass(w.tab)"
    "             AND a.attname = w.col AND a.attnum > 0 AND NOT a.attisdropped),"
    " to_regclass(w.tab) IS NOT NULL AND NOT has_table_privilege(to_regclass(w.tab), 'SELECT')"
    " FROM (VALUES (1, 'cmp', 'code'), (2, 'cmp', 'cpto_k'), (3, 'cmp', 'cpto_i'),"
    "              (4, 'settings', 'concept'), (5, 'settings', 'key'), (6, 'settings', 'value'),"
    "              (7, 'lib', 'seq'), (8, 'lib', 'key_a'), (9, 'lib', 'key_b'), (10, 'lib', 'date'),"
    "              (11, 'lib', 'valor'), (12, 'lib', 'mark')) AS w(n, tab, col)"
    " ORDER BY w.n";

constexpr const char* kBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr const char* kCommit = "COMMIT";
// Texts arrive as the UTF-8 bytes that the embedded database holds: asked
// for with the startup of the session, not by a SET, which through a
// transaction pooler would set a server session other clients get.
constexpr runtime::OverridingKeyword kClientEncoding{"client_encoding", "UTF8"};
constexpr std::string_view kServerEncoding = "UTF8";

// How the server connection behind a session is had: the session's own
// (unset, or "session" behind a pooler that keeps a server connection for
// each client), or lent to it for one transaction at a time and then to any
// other client ("transaction"). Nothing on the wire tells a pooler from a
// server, so the host says so.
constexpr const char* kPoolingVariable = "KUVRA_PG_POOLED";

std::optional<bool> pooled_by_environment(std::string& error) {
    const char* set = std::getenv(kPoolingVariable);
    const std::string_view value = set != nullptr ? set : "";
    if (value.empty() || value == "session") return false;
    if (value == "transaction") return true;
    // Shown as typed, cut short, a control byte as '?'.
    std::string shown(value.substr(0, 64));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    error = std::string(kPoolingVariable) + " is \"" + shown + "\"";
    error += value == "statement"
                 ? ": a pooler that lends a server connection for one statement cannot hold a view's"
                   " transaction; pool by transaction and set it to \"transaction\""
                 : ": set it to \"transaction\" behind a pooler that lends a server connection for each"
                   " transaction, to \"session\" or not at all when the session keeps its own";
    return std::nullopt;
}

// A named statement missing, or there already, when the server session is
// not the connection's own: behind a transaction pooler that the host has
// not named.
std::string pooler_hint(const PGresult* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) return {};
    const std::string_view code = state;
    if (code != "26000" && code != "42P05") return {};
    return std::string(" (the server session is shared with other clients, as behind a transaction pooler: set ") +
           kPoolingVariable + "=transaction)";
}

// Whether two answers hold the same rows, byte for byte.
bool same_rows(const PGresult* a, const PGresult* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (PQntuples(a) != PQntuples(b) || PQnfields(a) != PQnfields(b)) return false;
    for (int row = 0; row < PQntuples(a); ++row) {
        for (int column = 0; column < PQnfields(a); ++column) {
            const int length = PQgetlength(a, row, column);
            if (PQgetisnull(a, row, column) != PQgetisnull(b, row, column) || length != PQgetlength(b, row, column) ||
                std::memcmp(PQgetvalue(a, row, column), PQgetvalue(b, row, column), static_cast<std::size_t>(length)) != 0) {
                return false;
            }
        }
    }
    return true;
}

using Prepared = PgStatement;
// The columns each statement answers, in binary form.
constexpr std::array<PgType, 3> kConceptColumns{PgType::Text, PgType::Text, PgType::Text};  // CODE, CPTO_K, CPTO_I
constexpr std::array<PgType, 3> kSettingColumns{PgType::Text, PgType::Text, PgType::Text};  // CONCEPT, KEY, VALUE
constexpr std::array<PgType, 1> kValueColumn{PgType::Text};
constexpr std::array<PgType, 6> kPaymentColumns{PgType::Text,   PgType::Text, PgType::Date,
                                                PgType::Float8, PgType::Text, PgType::Int8};
// The part a row answers, then the columns of the concept, the settings or
// the payments, as kCallReads says.
constexpr std::array<PgType, 7> kCallReadColumns{PgType::Int4,   PgType::Text, PgType::Text, PgType::Date,
                                                 PgType::Float8, PgType::Text, PgType::Int8};
constexpr int kCallReadParts = 4;
// For each column that kCheckTables checks: missing table, missing column,
// no right to read.
constexpr std::array<PgType, 3> kCheckColumns{PgType::Bool, PgType::Bool, PgType::Bool};
// Payments come as KEY_A, KEY_B, DATE, Valor, MARK, SEQ, in the order of
// LIB_LLAVE; SEQ keeps payments with equal keys in the order they were
// stored. Qualified names in ORDER BY sort by the columns themselves.
#define KUVRA_PAYMENT_COLUMNS \
    "lib.key_a::text, lib.key_b::text, lib.date::date, lib.valor::float8, lib.mark::text, lib.seq::int8"
#define KUVRA_PAYMENT_ORDER " ORDER BY lib.key_a, lib.key_b, lib.date, lib.seq"
constexpr Prepared kConcept{"kuvra_concept", "SELECT code::text, cpto_k::text, cpto_i::text FROM cmp WHERE code = $1",
                            kConceptColumns};
// Every setting of the concept's two concept codes, or of the empty code
// when there is no such concept (the calculation then looks its settings
// up under the empty code).
constexpr Prepared kConceptSettings{
    "kuvra_concept_settings",
    "SELECT s.concept::text, s.key::text, s.value::text FROM settings s WHERE s.concept IN ("
    " SELECT k.concept FROM cmp c CROSS JOIN LATERAL (VALUES (c.cpto_k), (c.cpto_i)) AS k(concept)"
    " WHERE c.code = $1"
    " UNION ALL SELECT ''::text COLLATE \"C\" WHERE NOT EXISTS (SELECT FROM cmp WHERE code = $1))",
    kSettingColumns};
// A view reads every concept and the settings of all their concept codes
// (and of the empty code) with its start, when there are few enough: one
// row more than it keeps tells that there are more.
constexpr Prepared kAllConcepts{"kuvra_all_concepts",
                                "SELECT code::text, cpto_k::text, cpto_i::text FROM cmp ORDER BY code LIMIT $1",
                                kConceptColumns};
constexpr Prepared kAllConceptSettings{
    "kuvra_all_concept_settings",
    "SELECT s.concept::text, s.key::text, s.value::text FROM settings s WHERE s.concept IN ("
    " SELECT c.cpto_k FROM cmp c UNION SELECT c.cpto_i FROM cmp c UNION SELECT ''::text COLLATE \"C\")"
    " LIMIT $1",
    kSettingColumns};
constexpr Prepared kSetting{"kuvra_setting", "SELECT value::text FROM settings WHERE concept = $1 AND key = $2",
                            kValueColumn};
constexpr Prepared kPaymentsFrom{"kuvra_payments_from",
                                 "SELECT " KUVRA_PAYMENT_COLUMNS " FROM lib"
                                 " WHERE (lib.key_a, lib.key_b, lib.date) >= ($1, $2, $3::date)" KUVRA_PAYMENT_ORDER
                                 " LIMIT $4",
                                 kPaymentColumns};
constexpr Prepared kPaymentsAfter{"kuvra_payments_after",
                                  "SELECT " KUVRA_PAYMENT_COLUMNS " FROM lib"
                                  " WHERE (lib.key_a, lib.key_b, lib.date, lib.seq) > ($1, $2, $3::date, $4::int8)"
                                  KUVRA_PAYMENT_ORDER " LIMIT $5",
                                  kPaymentColumns};
// A loan's payments from a date on, and the one row that follows them,
// which ends the scan.
constexpr Prepared kLoanPayments{
    "kuvra_loan_payments",
    "SELECT key_a, key_b, date, valor, mark, seq FROM ("
    " (SELECT 0 AS part, " KUVRA_PAYMENT_COLUMNS " FROM lib"
    "  WHERE lib.key_a = $1 AND lib.key_b = $2 AND lib.date >= $3::date)"
    " UNION ALL"
    " (SELECT 1, " KUVRA_PAYMENT_COLUMNS " FROM lib"
    "  WHERE (lib.key_a, lib.key_b) > ($1, $2)" KUVRA_PAYMENT_ORDER " LIMIT 1)) AS rows"
    " ORDER BY part, date, seq",
    kPaymentColumns};
// Through a transaction pooler, what a call reads first is one statement,
// which reads as of one snapshot with no transaction around it: one
// statement for the server to parse and plan (a pooled connection prepares
// none) and few messages for the pooler to pass on. Each row's part says
// which answer it belongs to: 0 the concept (CODE, CPTO_K, CPTO_I in the
// first, second and fifth columns after it), 1 the settings of its concept
// codes, or of the empty code when there is no such concept (CONCEPT, KEY,
// VALUE likewise), 2 the loan's payments from a date on and 3 the row that
// follows them (the payment columns in their order). The settings' codes
// are gathered in an array, which the server plans in a fraction of the
// time of a semi-join.
constexpr Prepared kCallReads{
    "kuvra_call_reads",
    "SELECT 0 AS part, cmp.code::text, cmp.cpto_k::text, NULL::date, NULL::float8, cmp.cpto_i::text, NULL::int8"
    " FROM cmp WHERE cmp.code = $1"
    " UNION ALL SELECT 1, s.concept::text, s.key::text, NULL, NULL, s.value::text, NULL FROM settings s"
    " WHERE s.concept = ANY (COALESCE((SELECT array_agg(k.code) FROM cmp c, unnest(ARRAY[c.cpto_k, c.cpto_i]) AS k(code)"
    "                                  WHERE c.code = $1), ARRAY[''::text COLLATE \"C\"]))"
    " UNION ALL SELECT 2, " KUVRA_PAYMENT_COLUMNS " FROM lib"
    "  WHERE lib.key_a = $2 AND lib.key_b = $3 AND lib.date >= $4::date"
    " UNION ALL (SELECT 3, " KUVRA_PAYMENT_COLUMNS " FROM lib"
    "  WHERE (lib.key_a, lib.key_b) > ($2, $3)" KUVRA_PAYMENT_ORDER " LIMIT 1)"
    " ORDER BY 1, 4, 7",
    kCallReadColumns};
// The same reads as the server-side function kuvra_call_reads
// (schema_pg.sql), where a database has it: the server plans the
// function's query once for each of its sessions, and a pooled statement
// that names it is little to parse and plan.
constexpr Prepared kCallReadsFunction{"kuvra_call_reads_function",
                                      "SELECT * FROM kuvra_call_reads($1, $2, $3, $4::date)", kCallReadColumns};
// Whether the database has that function, answering the columns the reads
// expect (its arguments, then its result's: text, text, text, date, then
// integer, text, text, date, double precision, text, bigint), and the user
// may run it. A function of that name that answers anything else is not
// called.
constexpr const char* kCheckCallReadsFunction =
    "SELECT coalesce((SELECT p.proretset AND p.proallargtypes = ARRAY[25, 25, 25, 1082, 23, 25, 25, 1082, 701, 25, 20]"
    "::pg_catalog.oid[] AND has_function_privilege(p.oid, 'EXECUTE') FROM pg_catalog.pg_proc p"
    " WHERE p.oid = to_regprocedure('kuvra_call_reads(text, text, text, date)')), false)";
constexpr std::array<PgType, 1> kCheckFunctionColumns{PgType::Bool};
#undef KUVRA_PAYMENT_COLUMNS
#undef KUVRA_PAYMENT_ORDER
constexpr std::array<Prepared, 8> kPrepared{kConcept,      kConceptSettings, kAllConcepts,   kAllConceptSettings,
                                            kSetting,      kPaymentsFrom,    kPaymentsAfter, kLoanPayments};

// Rows a payment fetch asks for: outside a view a call needs its loan's
// rows only; a view's fetches grow, so that a short view reads little and a
// long one few times.
constexpr long long kCallFetchRows = 64;
constexpr long long kFirstViewFetchRows = 64;
constexpr long long kLargestFetchRows = 32768;
// The most concepts, and settings of theirs, that a view reads with its start.
constexpr long long kViewConceptRows = 64;
constexpr long long kViewSettingRows = 1024;

enum PaymentColumn { kKeyA, kKeyB, kDate, kValor, kMark, kSeq };

}  // namespace

void PgConnectionDeleter::operator()(PGconn* connection) const { runtime::finish_without_waiting(connection); }

std::unique_ptr<PgSource> PgSource::open(const char* uri, Failure& error) {
    auto source = std::make_unique<PgSource>();
    source->uri_ = uri;
    std::string refusal;
    const std::optional<bool> pooled = pooled_by_environment(refusal);
    if (!pooled) {
        error = {KUVRA_ERROR_SETTING, "cannot connect to \"" + runtime::shown_database(uri) + "\": " + refusal};
        return nullptr;
    }
    source->pooled_ = *pooled;
    if (!source->connect(error, std::nullopt)) return nullptr;
    return source;
}

bool PgSource::connect(Failure& error, std::optional<Clock::time_point> deadline, const std::string& lost) {
    drop_connection({}, false);
    in_transaction_ = false;
    session_end_.clear();
    std::string reason;
    connection_.reset(runtime::connect_bounded(uri_, reason, deadline.value_or(Clock::time_point::max()), kClientEncoding));
    if (!connection_) {
        // The reason says what the connect waited for: its own bound, or
        // what was left of the call's.
        reason = runtime::without_password(reason, uri_);
        const std::string shown = runtime::shown_database(uri_);
        error = lost.empty() ? Failure{KUVRA_ERROR_UNREACHABLE, "cannot connect to \"" + shown + "\": " + reason}
                             : Failure{KUVRA_ERROR_CONNECTION_LOST, "the connection to \"" + shown + "\" was lost (" +
                                                                       lost + "); connecting again: " + reason};
        return false;
    }
    // Nothing is printed; the message that ends a session is kept.
    PQsetNoticeReceiver(connection_.get(), &PgSource::keep_session_end, this);
    const runtime::ConnectionBounds bounds = runtime::connection_bounds(connection_.get());
    exchange_bound_ = bounds.exchange;
    tcp_user_timeout_ = std::chrono::milliseconds(bounds.tcp_user_timeout_milliseconds);
    deadline_ = deadline ? *deadline : Clock::now() + exchange_bound_;
    deadline_from_next_wait_ = false;
    if (!set_up_connection(error)) {
        drop_connection({}, false);
        return false;
    }
    return true;
}

namespace {

// The server's reason for ending the session, when `message` (a notice, or
// a statement's error) gives one: of severity FATAL (or PANIC), or, on an
// immediate shutdown, a warning of the operator's class 57P; anything else
// says nothing about the session's end.
const char* session_end_in(const PGresult* message) {
    const char* severity = PQresultErrorField(message, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(message, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(message, PG_DIAG_MESSAGE_PRIMARY);
    if (primary == nullptr) return nullptr;
    const std::string_view level = severity != nullptr ? severity : "";
    const std::string_view code = state != nullptr ? state : "";
    return level == "FATAL" || level == "PANIC" || code.starts_with("57P") ? primary : nullptr;
}

}  // namespace

void PgSource::keep_session_end(void* source, const PGresult* notice) {
    // A session that ends while no statement runs gets its reason as a
    // notice.
    if (const char* reason = session_end_in(notice)) static_cast<PgSource*>(source)->session_end_ = reason;
}

void PgSource::drop_connection(std::string reason, bool timed_out) {
    view_probe_.stop();
    connection_.reset();
    keepalive_end_ = Clock::time_point::max();
    pending_syncs_ = 0;
    fetch_in_flight_ = false;
    dropped_because_ = std::move(reason);
    timed_out_ = timed_out;
}

bool PgSource::await_result() {
    PGconn* connection = connection_.get();
    if (connection == nullptr) return false;
    if (std::exchange(deadline_from_next_wait_, false)) deadline_ = Clock::now() + exchange_bound_;
    for (;;) {
        const Clock::time_point until = std::min(deadline_, keepalive_end_);
        // A broken connection answers at once, with the error that says why.
        if (runtime::wait_for_result(connection, until) || PQstatus(connection) == CONNECTION_BAD) return true;
        if (until == deadline_) break;
        // The keepalive bound passed: the kernel tells whether the server
        // has acknowledged anything since (an answer read before, of an
        // earlier exchange, tells nothing). Lost as the kernel counts it,
        // the call has time left to connect afresh.
        keepalive_end_ = runtime::idle_connection(connection, tcp_user_timeout_).keepalive_end;
        if (keepalive_end_ <= Clock::now()) {
            drop_connection("the server acknowledged nothing for " + runtime::seconds_text(tcp_user_timeout_) +
                                " (tcp_user_timeout), its keepalive probes unanswered",
                            false);
            return false;
        }
    }
    drop_connection(runtime::no_answer_within(exchange_bound_), true);
    return false;
}

bool PgSource::set_up_connection(Failure& error) {
    PGconn* connection = connection_.get();
    const std::string shown = runtime::shown_database(uri_);
    const auto refuse = [&](const std::string& reason, kuvra_error_kinds kind = KUVRA_ERROR_UNFIT) {
        error = {kind, "database \"" + shown + "\" cannot serve the calculation: " + reason};
        return false;
    };
    // A statement of the set-up refused, or no answer in time.
    const auto refuse_with = [&](const PGresult* result) {
        if (!connection_) {
            error = {timed_out_ ? KUVRA_ERROR_NO_ANSWER : KUVRA_ERROR_CONNECTION_LOST,
                     "cannot connect to \"" + shown + "\": " + dropped_because_};
            return false;
        }
        const bool refused = result != nullptr && PQresultStatus(result) == PGRES_FATAL_ERROR;
        const char* message = refused ? PQresultErrorMessage(result) : PQerrorMessage(connection_.get());
        const std::string hint = pooler_hint(result);
        return refuse(runtime::without_password(one_line(message), uri_) + hint,
                      hint.empty() ? KUVRA_ERROR_UNFIT : KUVRA_ERROR_SESSION_LENT);
    };
    const char* encoding = PQparameterStatus(connection, "client_encoding");
    if (encoding == nullptr || encoding != kServerEncoding) {
        return refuse(std::string("the session's client_encoding is ") + (encoding != nullptr ? encoding : "unknown") +
                      ", not UTF8");
    }
    // One round trip: the server's own bounds on the session, the check of
    // the tables, and the statements prepared. Non-blocking, so that a send
    // never waits for the socket. Through a transaction pooler the server
    // session is lent for this one exchange: it gets no bounds (they would
    // hold for the pooler's connection, which other clients share) and no
    // statements (the next transaction may have another session).
    if (PQsetnonblocking(connection, 1) != 0 || PQenterPipelineMode(connection) != 1) {
        return refuse(runtime::without_password(one_line(PQerrorMessage(connection)), uri_));
    }
    bool sent = pooled_ || runtime::send_server_bounds(
                               connection, runtime::server_bounds_like(runtime::connection_bounds(connection)));
    sent = sent && PQsendQueryParams(connection, kCheckTables, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
    // Through a transaction pooler a call reads through the server-side
    // function where the database has it: decided here, once.
    sent = sent && (!pooled_ || PQsendQueryParams(connection, kCheckCallReadsFunction, 0, nullptr, nullptr, nullptr,
                                                  nullptr, 1) == 1);
    const std::size_t prepares = pooled_ ? 0 : kPrepared.size();
    for (std::size_t i = 0; i < prepares; ++i) {
        sent = sent && PQsendPrepare(connection, kPrepared[i].name, kPrepared[i].sql, 0, nullptr) == 1;
    }
    sent = sent && PQpipelineSync(connection) == 1;
    if (!sent) return refuse(runtime::without_password(one_line(PQerrorMessage(connection)), uri_));

    const PgResult bounds = pooled_ ? nullptr : take_result();
    const PgResult check = take_result();
    const PgResult function_check = pooled_ ? take_result() : nullptr;
    std::array<PgResult, kPrepared.size()> prepared;
    for (std::size_t i = 0; i < prepares; ++i) prepared[i] = take_result();
    const bool synced = take_sync();
    if (!pooled_ && PQresultStatus(bounds.get()) != PGRES_TUPLES_OK) return refuse_with(bounds.get());
    if (PQresultStatus(check.get()) != PGRES_TUPLES_OK) return refuse_with(check.get());
    std::string unlike;
    if (!check_answer(check.get(), kCheckColumns, unlike)) {
        return refuse("the server's answer to the check of the tables is not what was asked for: " + unlike);
    }
    if (PQntuples(check.get()) != static_cast<int>(kColumnsRead.size())) {
        return refuse("the server's answer to the check of the tables is not what was asked for: " +
                      std::to_string(PQntuples(check.get())) + " rows where " + std::to_string(kColumnsRead.size()) +
                      " were asked for");
    }
    for (int i = 0; i < static_cast<int>(kColumnsRead.size()); ++i) {
        const Column& read = kColumnsRead[static_cast<std::size_t>(i)];
        const auto is_true = [&](int column) { return bool_at(check.get(), i, column); };
        if (is_true(0)) return refuse(std::string("no table ") + read.table);
        if (is_true(1)) return refuse(std::string("table ") + read.table + " has no column " + read.column);
        if (is_true(2)) return refuse(std::string("the user has no right to read (SELECT) table ") + read.table);
    }
    call_reads_function_ = false;
    if (pooled_) {
        if (PQresultStatus(function_check.get()) != PGRES_TUPLES_OK) return refuse_with(function_check.get());
        if (!check_answer(function_check.get(), kCheckFunctionColumns, unlike) || PQntuples(function_check.get()) != 1) {
            return refuse("the server's answer to the check of function kuvra_call_reads is not what was asked for" +
                          (unlike.empty() ? std::string() : ": " + unlike));
        }
        call_reads_function_ = bool_at(function_check.get(), 0, 0);
    }
    for (std::size_t i = 0; i < prepares; ++i) {
        if (PQresultStatus(prepared[i].get()) != PGRES_COMMAND_OK) return refuse_with(prepared[i].get());
    }
    if (!synced) return refuse_with(nullptr);
    return true;
}

bool PgSource::failed(const char* what, const PGresult* result) {
    std::string message;
    failure_kind_ = KUVRA_ERROR_CONNECTION_LOST;
    if (!connection_) {
        message = dropped_because_.empty() ? "not connected" : dropped_because_;
        if (timed_out_) failure_kind_ = KUVRA_ERROR_NO_ANSWER;
    } else if (PQstatus(connection_.get()) == CONNECTION_BAD) {
        // What arrived before the connection broke is parsed, so that the
        // server's farewell reaches keep_session_end(); one that came while
        // a statement ran is that statement's error.
        PQisBusy(connection_.get());
        if (const char* reason = result != nullptr ? session_end_in(result) : nullptr; reason && session_end_.empty()) {
            session_end_ = reason;
        }
        // libpq adds a line for each later use of a broken connection; the
        // first says why it broke.
        message = PQerrorMessage(connection_.get());
        message = message.substr(0, message.find('\n'));
        if (!session_end_.empty() && message.find(session_end_) == std::string::npos) {
            message = session_end_ + "; " + message;  // the server said why before it closed it
        }
        if (message.empty()) message = "the connection to the server was lost";
        // Dropped with its reason: the reads after this one say the same.
        drop_connection(message, false);
    } else if (result != nullptr && PQresultStatus(result) == PGRES_FATAL_ERROR) {
        const std::string hint = pooler_hint(result);
        message = one_line(PQresultErrorMessage(result)) + hint;
        failure_kind_ = hint.empty() ? KUVRA_ERROR_READ : KUVRA_ERROR_SESSION_LENT;
    } else {
        message = PQerrorMessage(connection_.get());
        failure_kind_ = KUVRA_ERROR_READ;
    }
    if (one_line(message).empty()) message = "no answer from the server";
    failure_ = std::string("cannot read ") + what + " from \"" + runtime::shown_database(uri_) + "\": " +
               runtime::without_password(one_line(message), uri_);
    return false;
}

bool PgSource::send(const Prepared& statement, std::initializer_list<std::optional<std::string_view>> values) {
    // libpq takes text parameters ended by a zero byte.
    std::array<std::string, 8> texts;
    std::array<const char*, 8> pointers{};
    std::size_t count = 0;
    for (const auto& value : values) {
        if (value) {
            texts[count].assign(*value);
            pointers[count] = texts[count].c_str();
        }
        ++count;
    }
    // Through a transaction pooler, the unnamed statement: parsed with
    // its values, in the transaction it runs in.
    if (pooled_) {
        return PQsendQueryParams(connection_.get(), statement.sql, static_cast<int>(count), nullptr, pointers.data(),
                                 nullptr, nullptr, 1) == 1;
    }
    return PQsendQueryPrepared(connection_.get(), statement.name, static_cast<int>(count), pointers.data(), nullptr,
                               nullptr, 1) == 1;
}

PgResult PgSource::rows_of_one(bool sent, const Prepared& statement, const char* what) {
    sent = sent && PQpipelineSync(connection_.get()) == 1;
    PgResult rows;
    bool synced = false;
    if (sent && take_pending()) {
        rows = take_result();
        synced = take_sync();
    }
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK || !synced) {
        failed(what, rows.get());
        return nullptr;
    }
    if (!answered(rows.get(), statement, what)) return nullptr;
    return rows;
}

bool PgSource::answered(const PGresult* rows, const Prepared& statement, const char* what) {
    std::string unlike;
    return check_answer(rows, statement.columns, unlike) || not_as_asked(what, unlike);
}

bool PgSource::not_as_asked(const char* what, const std::string& unlike) {
    failure_kind_ = KUVRA_ERROR_READ;
    failure_ = std::string("cannot read ") + what + " from \"" + runtime::shown_database(uri_) +
               "\": the server's answer is not what was asked for: " + unlike;
    return false;
}

PgResult PgSource::take_result() {
    if (!await_result()) return nullptr;
    PgResult result(PQgetResult(connection_.get()));
    if (!result) return nullptr;
    // The null that ends this statement's answers; the next answer belongs
    // to the next statement of the pipeline.
    while (await_result()) {
        PGresult* more = PQgetResult(connection_.get());
        if (more == nullptr) break;
        PQclear(more);
    }
    return result;
}

bool PgSource::take_sync() {
    if (!await_result()) return false;
    PgResult sync(PQgetResult(connection_.get()));
    return sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
}

bool PgSource::take_pending() {
    // A fetch ahead of the stream was sent before anything else.
    if (fetch_in_flight_ && !take_fetch_in_flight()) return false;
    bool all_read = true;
    for (; pending_syncs_ > 0; --pending_syncs_) {
        take_result();  // a COMMIT or ROLLBACK: what it answered changes nothing now
        if (!take_sync()) all_read = false;
        if (PQstatus(connection_.get()) != CONNECTION_OK) return false;
    }
    return all_read;
}

void PgSource::after_failure() {
    // A transaction that failed part way is still open on the server.
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK &&
        PQsendQueryParams(connection_.get(), "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
        PQpipelineSync(connection_.get()) == 1) {
        ++pending_syncs_;
    }
}

bool PgSource::begin_read(const records::MspRecord& loan, Span span, Failure& error) {
    end_read();
    // The whole call (or start of a view), a connect included, has one bound.
    deadline_ = Clock::now() + exchange_bound_;
    deadline_from_next_wait_ = false;
    const LoanFirstReads first_reads(loan);
    const FirstReads first = first_reads.reads();
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool lost = attempt > 0;  // the connection this call had broke
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
            runtime::IdleConnection idle = runtime::idle_connection(connection_.get(), tcp_user_timeout_);
            keepalive_end_ = idle.keepalive_end;
            if (!idle.ended.empty()) {
                drop_connection(std::move(idle.ended), false);
                lost = true;
            }
        }
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            if (!connect(error, deadline_, lost ? dropped_because_ : std::string())) return false;
        }
        if (start_transaction(first, span)) {
            // Through a transaction pooler a call's transaction is over already.
            in_transaction_ = !(pooled_ && span == Span::Call);
            in_view_ = span == Span::View;
            if (in_view_) view_probe_.arm(PQsocket(connection_.get()));
            return true;
        }
        // A connection that broke since the last call (a server restarted,
        // say) is opened afresh once; any other failure is the answer, and
        // so is a server that did not answer in time: the time is spent.
        if (timed_out_) break;
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
            after_failure();
            break;
        }
    }
    error = failure().said_after("cannot start a read transaction: ");
    return false;
}

bool PgSource::send_first_queries(const FirstQueries& queries) {
    const std::optional<std::string_view> code = queries.concept_code;
    if (queries.one_statement) return send(one_statement_reads(), {code, queries.key_a, queries.key_b, queries.date});
    // The concept is read first, which takes the transaction's snapshot.
    bool sent = send(kConcept, {code}) && send(kConceptSettings, {code});
    switch (queries.payments) {
        case FirstQueries::Payments::None:
            break;
        case FirstQueries::Payments::OfTheLoan:
            sent = sent && send(kLoanPayments, {queries.key_a, queries.key_b, queries.date});
            break;
        case FirstQueries::Payments::FromKey:
            sent = sent && send(kPaymentsFrom, {queries.key_a, queries.key_b, queries.date, number_text(queries.rows)});
            break;
    }
    return sent;
}

const PgStatement& PgSource::one_statement_reads() const {
    return call_reads_function_ ? kCallReadsFunction : kCallReads;
}

bool PgSource::start_transaction(const FirstReads& first, Span span) {
    // A call fetches its loan's payments and the row after them; a view
    // starts its stream of payments from the guessed key.
    const bool view = span == Span::View;
    // Through a transaction pooler, a call outside a view commits in the
    // same exchange: the server session is lent only while the server runs
    // it. The pooler lends it to another client at the end of any exchange
    // outside a transaction, so what was sent before (the last view's
    // COMMIT, a ROLLBACK) is answered before anything more goes out.
    const bool commit_with_reads = pooled_ && !view;
    if (pooled_ && !take_pending()) return failed("the database", nullptr);
    FirstQueries queries;
    if (server_can_hold(first.concept_code)) queries.concept_code = std::string(first.concept_code);  // else no concept matches
    std::optional<PaymentKey> from;
    if (!view && server_can_hold(first.KEY_A) && server_can_hold(first.KEY_B)) {
        queries.payments = FirstQueries::Payments::OfTheLoan;
        queries.key_a = first.KEY_A;
        queries.key_b = first.KEY_B;
        queries.date = date_at_or_after(first.DATE);
    } else if ((from = payment_key_at_or_after(first.KEY_A, first.KEY_B, first.DATE))) {
        queries.payments = FirstQueries::Payments::FromKey;
        queries.key_a = std::move(from->KEY_A);
        queries.key_b = std::move(from->KEY_B);
        queries.date = std::move(from->DATE);
        queries.rows = view ? kFirstViewFetchRows : kCallFetchRows;
    }
    // The loan's reads as one statement need no transaction around them.
    queries.one_statement = commit_with_reads && queries.payments == FirstQueries::Payments::OfTheLoan;
    const bool in_a_transaction = !queries.one_statement;
    // A failure says which way the call read.
    const char* what = queries.one_statement && call_reads_function_ ? "the database (through function kuvra_call_reads)"
                                                                     : "the database";
    PGconn* connection = connection_.get();
    bool sent = (!in_a_transaction || PQsendQueryParams(connection, kBegin, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1) &&
                send_first_queries(queries);
    if (view) {
        sent = sent && send(kAllConcepts, {number_text(kViewConceptRows + 1)}) &&
               send(kAllConceptSettings, {number_text(kViewSettingRows + 1)});
    }
    const bool commit = commit_with_reads && in_a_transaction;
    if (commit) sent = sent && PQsendQueryParams(connection, kCommit, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
    sent = sent && PQpipelineSync(connection) == 1;
    if (!sent) return failed(what, nullptr);
    if (!take_pending()) return failed(what, nullptr);

    const bool payments = queries.payments != FirstQueries::Payments::None;
    const PgResult begun = in_a_transaction ? take_result() : nullptr;
    std::array<PgResult, 5> answers;
    const std::size_t sent_answers = queries.one_statement ? 1 : 2 + (payments ? 1 : 0) + (view ? 2 : 0);
    for (std::size_t i = 0; i < sent_answers; ++i) answers[i] = take_result();
    const PgResult committed = commit ? take_result() : nullptr;
    const bool synced = take_sync();
    if (in_a_transaction && PQresultStatus(begun.get()) != PGRES_COMMAND_OK) return failed(what, begun.get());
    for (std::size_t i = 0; i < sent_answers; ++i) {
        const PGresult* answer = answers[i].get();
        if (PQresultStatus(answer) == PGRES_TUPLES_OK) continue;
        failed(what, answer);
        // The function gone since the connection's set-up (dropped, or the
        // database put back to an older copy): the connection is made
        // afresh, whose set-up decides again how a call reads.
        const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
        if (queries.one_statement && call_reads_function_ && state != nullptr && std::string_view(state) == "42883") {
            drop_connection(failure_, false);
        }
        return false;
    }
    if (commit && PQresultStatus(committed.get()) != PGRES_COMMAND_OK) return failed(what, committed.get());
    if (!synced) return failed(what, nullptr);
    // Each answer as its statement asks for it, in the order they were sent.
    std::array<const Prepared*, 5> asked{&one_statement_reads()};
    if (!queries.one_statement) {
        std::size_t next = 0;
        asked[next++] = &kConcept;
        asked[next++] = &kConceptSettings;
        if (payments) asked[next++] = queries.payments == FirstQueries::Payments::OfTheLoan ? &kLoanPayments : &kPaymentsFrom;
        if (view) {
            asked[next++] = &kAllConcepts;
            asked[next++] = &kAllConceptSettings;
        }
    }
    for (std::size_t i = 0; i < sent_answers; ++i) {
        if (!answered(answers[i].get(), *asked[i], what)) return false;
    }
    PgResult reads_in_one;
    if (queries.one_statement) {
        std::string unlike;
        if (!check_parts(answers[0].get(), kCallReadParts, unlike)) return not_as_asked(what, unlike);
        reads_in_one = std::move(answers[0]);
        answers[0] = rows_of_parts(reads_in_one.get(), 0, 0, {1, 2, 5});
        answers[1] = rows_of_parts(reads_in_one.get(), 1, 1, {1, 2, 5});
        answers[2] = rows_of_parts(reads_in_one.get(), 2, 3, {1, 2, 3, 4, 5, 6});
        if (!answers[0] || !answers[1] || !answers[2]) {
            failure_kind_ = KUVRA_ERROR_READ;
            failure_ = std::string("cannot read ") + what + " from \"" + runtime::shown_database(uri_) + "\": out of memory";
            return false;
        }
    }
    const std::size_t expected = 2 + (payments ? 1 : 0) + (view ? 2 : 0);

    store_concept(first.concept_code, answers[0].get(), answers[1].get());
    if (view) store_all_concepts(answers[expected - 2].get(), answers[expected - 1].get());
    PaymentCut cut{{std::string(first.KEY_A), std::string(first.KEY_B), std::string(first.DATE)}, std::nullopt};
    int payment_slot = -1;
    if (queries.payments == FirstQueries::Payments::OfTheLoan) {
        // Complete when no row follows the loan's.
        const int rows = PQntuples(answers[2].get());
        const bool row_after = rows > 0 && (text_at(answers[2].get(), rows - 1, kKeyA) != first.KEY_A ||
                                            text_at(answers[2].get(), rows - 1, kKeyB) != first.KEY_B);
        payment_slot = hold_payments(std::move(answers[2]), std::move(cut), !row_after);
    } else if (payments) {
        const bool complete = PQntuples(answers[2].get()) < queries.rows;
        payment_slot = hold_payments(std::move(answers[2]), std::move(cut), complete);
    } else {
        hold_payments(nullptr, std::move(cut), true);  // no stored key is at or after the loan's
    }
    if (commit_with_reads) {
        // Kept for a read the first exchange did not foresee.
        first_queries_ = std::move(queries);
        first_answers_.reads_in_one = std::move(reads_in_one);
        first_answers_.concept_rows = std::move(answers[0]);
        first_answers_.setting_rows = std::move(answers[1]);
        first_answers_.payment_slot = payment_slot;
        first_answers_.payment_rows = payment_slot >= 0 ? held_[static_cast<std::size_t>(payment_slot)].rows.get() : nullptr;
        first_answers_.kept = true;
    }
    return true;
}

bool PgSource::snapshot_for_more_reads(const char* what) {
    if (!pooled_ || in_transaction_ || !first_answers_.kept) return true;
    // The call's first exchange committed its transaction, and the pooler
    // may have lent the server session to others since. This read and the
    // call's later ones read in a new transaction, kept until the call ends,
    // which first asks again what the first exchange asked: when it answers
    // the same, everything the call reads is as of this one state of the
    // tables. When it does not, the tables changed during the call, which
    // then reads nothing more.
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) return failed(what, nullptr);
    if (!take_pending()) return failed(what, nullptr);
    PGconn* connection = connection_.get();
    const bool sent = PQsendQueryParams(connection, kBegin, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
                      send_first_queries(first_queries_) && PQpipelineSync(connection) == 1;
    if (!sent) return failed(what, nullptr);
    const PgResult begun = take_result();
    std::array<PgResult, 3> again;
    const bool one_statement = first_queries_.one_statement;
    const std::size_t expected = one_statement ? 1 : first_queries_.payments == FirstQueries::Payments::None ? 2 : 3;
    for (std::size_t i = 0; i < expected; ++i) again[i] = take_result();
    const bool synced = take_sync();
    in_transaction_ = PQresultStatus(begun.get()) == PGRES_COMMAND_OK;
    // Whatever failed, the transaction is let go of; a later read asks again.
    const auto give_up = [&](const PGresult* result) {
        failed(what, result);
        if (in_transaction_) after_failure();
        in_transaction_ = false;
        return false;
    };
    if (!in_transaction_) return give_up(begun.get());
    for (std::size_t i = 0; i < expected; ++i) {
        if (PQresultStatus(again[i].get()) != PGRES_TUPLES_OK) return give_up(again[i].get());
    }
    if (!synced) return give_up(nullptr);
    const FirstAnswers& first = first_answers_;
    const bool payments_held = first.payment_slot < 0 ||
                               held_[static_cast<std::size_t>(first.payment_slot)].rows.get() == first.payment_rows;
    const bool same = one_statement ? same_rows(again[0].get(), first.reads_in_one.get())
                                    : payments_held && same_rows(again[0].get(), first.concept_rows.get()) &&
                                          same_rows(again[1].get(), first.setting_rows.get()) &&
                                          (expected < 3 || same_rows(again[2].get(), first.payment_rows));
    if (!same) {
        give_up(nullptr);
        failure_kind_ = KUVRA_ERROR_CHANGED;
        failure_ = std::string("cannot read ") + what + " from \"" + runtime::shown_database(uri_) +
                   "\": the tables changed while the call read them (through a transaction pooler, a read after the"
                   " call's first exchange is a transaction of its own)";
        return false;
    }
    first_answers_ = FirstAnswers{};
    return true;
}

void PgSource::end_read() {
    reset_payments();
    concepts_.clear();
    settings_.clear();
    all_concepts_known_ = false;
    first_answers_ = FirstAnswers{};
    drop_held_payments();
    // A fetch still on its way is read, and let go of, with the next exchange.
    if (std::exchange(fetch_in_flight_, false)) ++pending_syncs_;
    view_call_key_.reset();
    in_view_ = false;
    if (!in_transaction_) return;
    in_transaction_ = false;
    // The answer is read with the next exchange: committing costs no wait.
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK &&
        PQsendQueryParams(connection_.get(), "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
        PQpipelineSync(connection_.get()) == 1) {
        ++pending_syncs_;
    }
}

bool PgSource::begin_view_call(const records::MspRecord& loan, Failure& error) {
    const LoanFirstReads first_reads(loan);
    const FirstReads first = first_reads.reads();
    view_call_key_ = PaymentKeyText{std::string(first.KEY_A), std::string(first.KEY_B), std::string(first.DATE)};
    deadline_from_next_wait_ = true;  // this call's bound starts when it first waits
    if (!view_probe_.maybe_readable()) return true;
    // Something arrived, or the probe cannot tell: the answer of an
    // exchange of this view, or the server's farewell.
    // A farewell is a message and then the end of the stream, which a
    // second read finds (one read may return the message alone).
    PGconn* connection = connection_.get();
    bool open = connection != nullptr;
    for (int read = 0; open && read < 2; ++read) {
        open = PQconsumeInput(connection) == 1 && PQstatus(connection) == CONNECTION_OK;
    }
    if (open) {
        view_probe_.arm(PQsocket(connection));
        return true;
    }
    failed("the view", nullptr);
    error = {failure_kind_, "the view's transaction is lost: " + failure_ +
                                "; end the view, and the next call or view connects afresh"};
    return false;
}

bool PgSource::store_concept(std::string_view code, const PGresult* concept_rows, const PGresult* setting_rows) {
    std::optional<records::CmpRecord> concept_record;
    std::array<std::string, 2> concept_codes{"", ""};
    std::size_t codes = 1;
    if (PQntuples(concept_rows) > 0) {
        records::CmpRecord record{};
        records::CMP::CODE.set(record, text_at(concept_rows, 0, 0));
        records::CMP::CPTO_K.set(record, text_at(concept_rows, 0, 1));
        records::CMP::CPTO_I.set(record, text_at(concept_rows, 0, 2));
        concept_record = record;
        concept_codes = {std::string(text_at(concept_rows, 0, 1)), std::string(text_at(concept_rows, 0, 2))};
        codes = 2;
    }
    concepts_.emplace(std::string(code), concept_record);
    // The settings of these concept codes are all known from here on.
    for (std::size_t i = 0; i < codes; ++i) settings_.try_emplace(concept_codes[i]);
    store_settings(setting_rows);
    return true;
}

void PgSource::store_all_concepts(const PGresult* concept_rows, const PGresult* setting_rows) {
    // More than the start of a view reads: each concept is read when a call needs it.
    if (PQntuples(concept_rows) > kViewConceptRows || PQntuples(setting_rows) > kViewSettingRows) return;
    for (int row = 0; row < PQntuples(concept_rows); ++row) {
        records::CmpRecord record{};
        records::CMP::CODE.set(record, text_at(concept_rows, row, 0));
        records::CMP::CPTO_K.set(record, text_at(concept_rows, row, 1));
        records::CMP::CPTO_I.set(record, text_at(concept_rows, row, 2));
        concepts_.emplace(std::string(text_at(concept_rows, row, 0)), record);
        settings_.try_emplace(std::string(text_at(concept_rows, row, 1)));
        settings_.try_emplace(std::string(text_at(concept_rows, row, 2)));
    }
    // A code that is no concept's has its settings looked up under the empty code.
    settings_.try_emplace(std::string());
    store_settings(setting_rows);
    all_concepts_known_ = true;
}

void PgSource::store_settings(const PGresult* setting_rows) {
    for (int row = 0; row < PQntuples(setting_rows); ++row) {
        const auto known = settings_.find(text_at(setting_rows, row, 0));
        if (known == settings_.end()) continue;
        auto& answers = known->second;
        const std::string_view key = text_at(setting_rows, row, 1);
        const bool listed = std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.first == key; });
        if (!listed) answers.emplace_back(std::string(key), std::string(text_at(setting_rows, row, 2)));
    }
}

bool PgSource::fetch_concept(std::string_view code) {
    if (!snapshot_for_more_reads("table CMP")) return false;
    // In a view, the call's payments go with its concept: one round trip.
    std::optional<PaymentKey> from;
    const std::optional<PaymentKeyText> call_key = std::exchange(view_call_key_, std::nullopt);
    if (in_view_ && call_key && !held_serving({call_key->KEY_A, call_key->KEY_B, call_key->DATE, std::nullopt})) {
        from = payment_key_at_or_after(call_key->KEY_A, call_key->KEY_B, call_key->DATE);
    }
    const bool sent = send(kConcept, {code}) && send(kConceptSettings, {code}) &&
                      (!from || send(kPaymentsFrom, {from->KEY_A, from->KEY_B, from->DATE,
                                                          number_text(kFirstViewFetchRows)})) &&
                      PQpipelineSync(connection_.get()) == 1;
    if (!sent || !take_pending()) return failed("table CMP", nullptr);
    const PgResult concept_rows = take_result();
    const PgResult setting_rows = take_result();
    PgResult payment_rows = from ? take_result() : nullptr;
    const bool synced = take_sync();
    if (PQresultStatus(concept_rows.get()) != PGRES_TUPLES_OK) return failed("table CMP", concept_rows.get());
    if (PQresultStatus(setting_rows.get()) != PGRES_TUPLES_OK) return failed("table SETTINGS", setting_rows.get());
    if (from && PQresultStatus(payment_rows.get()) != PGRES_TUPLES_OK) return failed("table LIB", payment_rows.get());
    if (!synced) return failed("table CMP", nullptr);
    if (!answered(concept_rows.get(), kConcept, "table CMP") ||
        !answered(setting_rows.get(), kConceptSettings, "table SETTINGS") ||
        (from && !answered(payment_rows.get(), kPaymentsFrom, "table LIB"))) {
        return false;
    }
    if (from) {
        const bool complete = PQntuples(payment_rows.get()) < kFirstViewFetchRows;
        hold_payments(std::move(payment_rows), PaymentCut{*call_key, std::nullopt}, complete);
    }
    return store_concept(code, concept_rows.get(), setting_rows.get());
}

Lookup PgSource::concept_by_code(std::string_view code, records::CmpRecord& record) {
    auto known = concepts_.find(code);
    if (known == concepts_.end()) {
        if (!server_can_hold(code) || all_concepts_known_) return Lookup::Missing;
        if (!fetch_concept(code)) return Lookup::Failed;
        known = concepts_.find(code);
    }
    if (!known->second) return Lookup::Missing;
    record = *known->second;
    return Lookup::Found;
}

Lookup PgSource::setting(std::string_view concept_code, std::string_view key, std::string& value) {
    if (const auto known = settings_.find(concept_code); known != settings_.end()) {
        for (const auto& [answered_key, answer] : known->second) {
            if (answered_key == key) {
                value = answer;
                return Lookup::Found;
            }
        }
        return Lookup::Missing;
    }
    if (!server_can_hold(concept_code) || !server_can_hold(key)) return Lookup::Missing;
    if (!snapshot_for_more_reads("table SETTINGS")) return Lookup::Failed;
    const PgResult answer = rows_of_one(send(kSetting, {concept_code, key}), kSetting, "table SETTINGS");
    if (!answer) return Lookup::Failed;
    if (PQntuples(answer.get()) == 0) return Lookup::Missing;
    value.assign(text_at(answer.get(), 0, 0));
    return Lookup::Found;
}

int PgSource::hold_payments(PgResult rows, PaymentCut from, bool complete) {
    int slot = -1;
    for (int i = 0; i < static_cast<int>(held_.size()); ++i) {
        const FetchedPayments& fetch = held_[static_cast<std::size_t>(i)];
        if (i == stream_) continue;
        if (!fetch.held) {
            slot = i;
            break;
        }
        if (slot < 0 || fetch.last_used < held_[static_cast<std::size_t>(slot)].last_used) slot = i;
    }
    FetchedPayments& fetch = held_[static_cast<std::size_t>(slot)];
    fetch.count = rows ? PQntuples(rows.get()) : 0;
    fetch.rows = std::move(rows);
    fetch.from = std::move(from);
    fetch.complete = complete;
    fetch.held = true;
    fetch.entered = false;
    fetch.last_used = ++uses_;
    return slot;
}

std::optional<std::pair<int, int>> PgSource::held_serving(const CutView& cut) const {
    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    using Pair = std::pair<std::string_view, std::string_view>;
    const Key wanted{cut.KEY_A, cut.KEY_B, cut.DATE};
    // The stream's own fetch first: a loan called again is most often there.
    for (int turn = -1; turn < static_cast<int>(held_.size()); ++turn) {
        const int slot = turn < 0 ? stream_ : turn;
        if (slot < 0 || (turn >= 0 && slot == stream_)) continue;
        const FetchedPayments& fetch = held_[static_cast<std::size_t>(slot)];
        if (!fetch.held) continue;
        const Key from{fetch.from.key.KEY_A, fetch.from.key.KEY_B, fetch.from.key.DATE};
        if (cut.after_seq) {
            // The rows after a row: only the fetch made from that very row.
            if (fetch.from.after_seq == cut.after_seq && from == wanted) return std::pair{slot, 0};
            continue;
        }
        // A fetch after a row holds none of the rows with that row's key
        // before it; a fetch from a key holds every row from that key on.
        if (fetch.from.after_seq ? !(from < wanted) : !(from <= wanted)) continue;
        // The first row not below the wanted key: the loan's rows are found
        // by halves, its dates compared one by one as the texts they are.
        const PGresult* rows = fetch.rows.get();
        const Pair wanted_loan{cut.KEY_A, cut.KEY_B};
        int at = 0;
        for (int count = fetch.count; count > 0;) {
            const int half = count / 2;
            if (Pair{text_at(rows, at + half, kKeyA), text_at(rows, at + half, kKeyB)} < wanted_loan) {
                at += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        for (std::string row_date; at < fetch.count; ++at) {
            date_at(rows, at, kDate, row_date);
            if (Key{text_at(rows, at, kKeyA), text_at(rows, at, kKeyB), row_date} >= wanted) break;
        }
        if (at < fetch.count || fetch.complete) return std::pair{slot, at};
    }
    return std::nullopt;
}

void PgSource::enter_held(int slot, int row) {
    stream_ = slot;
    position_ = row - 1;
    at_end_ = false;
    FetchedPayments& fetch = held_[static_cast<std::size_t>(slot)];
    fetch.last_used = ++uses_;
    // A view that enters rows for the first time most often walks on past
    // them: the rows after them are asked for now, and read when the stream
    // gets there (or before the next exchange). Rows entered again, by a
    // loan called again, ask for nothing.
    if (std::exchange(fetch.entered, true) || !in_view_ || fetch.complete || fetch.count == 0 || fetch_in_flight_) {
        return;
    }
    const PGresult* rows = fetch.rows.get();
    const int last = fetch.count - 1;
    std::string last_date;
    date_at(rows, last, kDate, last_date);
    const std::string_view key_a = text_at(rows, last, kKeyA);
    const std::string_view key_b = text_at(rows, last, kKeyB);
    const std::int64_t last_seq = bigint_at(rows, last, kSeq);
    if (held_serving({key_a, key_b, last_date, last_seq})) return;
    const long long limit = next_fetch_rows(fetch);
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) return;
    if (!send(kPaymentsAfter, {key_a, key_b, last_date, number_text(last_seq), number_text(limit)})) return;
    // Sent: its answer is read before any other, whatever happens next.
    fetch_in_flight_ = true;
    in_flight_.from = PaymentCut{{std::string(key_a), std::string(key_b), last_date}, last_seq};
    in_flight_.rows = limit;
    if (PQpipelineSync(connection_.get()) != 1) {
        drop_connection(one_line(PQerrorMessage(connection_.get())), false);  // the answer would never come
    }
}

long long PgSource::next_fetch_rows(const FetchedPayments& fetch) const {
    // Each fetch in a row asks for more, so that a short view reads little
    // and a long one few times.
    return std::clamp(fetch.count * 4LL, in_view_ ? kFirstViewFetchRows : kCallFetchRows, kLargestFetchRows);
}

bool PgSource::take_fetch_in_flight() {
    fetch_in_flight_ = false;
    PgResult rows = take_result();
    const bool synced = take_sync();
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK || !synced) return failed("table LIB", rows.get());
    if (!answered(rows.get(), kPaymentsAfter, "table LIB")) return false;
    const bool complete = PQntuples(rows.get()) < in_flight_.rows;
    hold_payments(std::move(rows), std::move(in_flight_.from), complete);
    return true;
}

void PgSource::drop_held_payments() {
    for (FetchedPayments& fetch : held_) fetch = FetchedPayments{};
    stream_ = -1;
}

void PgSource::seek_payments(std::string_view key_a, std::string_view key_b, std::string_view date) {
    seek_failed_ = false;
    // Rows fetched before hold every stored row of the stretch they cover:
    // a key in one of them is served from there.
    for (bool taken = false;; taken = true) {
        if (const auto served = held_serving({key_a, key_b, date, std::nullopt})) {
            enter_held(served->first, served->second);
            return;
        }
        // The rows on their way may be the ones wanted.
        if (taken || !fetch_in_flight_) break;
        if (!take_fetch_in_flight()) {
            stream_ = -1;
            seek_failed_ = true;
            at_end_ = true;
            return;
        }
    }
    stream_ = -1;
    position_ = -1;
    at_end_ = false;
    const std::optional<PaymentKey> from = payment_key_at_or_after(key_a, key_b, date);
    if (!from) return;  // no stored key is at or after this one: the stream is empty
    if (!snapshot_for_more_reads("table LIB")) {
        seek_failed_ = true;
        at_end_ = true;
        return;
    }
    const long long limit = in_view_ ? kFirstViewFetchRows : kCallFetchRows;
    PgResult rows = rows_of_one(
        send(kPaymentsFrom, {from->KEY_A, from->KEY_B, from->DATE, number_text(limit)}), kPaymentsFrom, "table LIB");
    if (!rows) {
        seek_failed_ = true;
        at_end_ = true;
        return;
    }
    const bool complete = PQntuples(rows.get()) < limit;
    PaymentCut cut{{std::string(key_a), std::string(key_b), std::string(date)}, std::nullopt};
    enter_held(hold_payments(std::move(rows), std::move(cut), complete), 0);
}

bool PgSource::go_on_after_stream() {
    const FetchedPayments& fetch = held_[static_cast<std::size_t>(stream_)];
    const PGresult* rows = fetch.rows.get();
    const int last = fetch.count - 1;
    std::string last_date;
    date_at(rows, last, kDate, last_date);
    const std::string_view key_a = text_at(rows, last, kKeyA);
    const std::string_view key_b = text_at(rows, last, kKeyB);
    const std::int64_t last_seq = bigint_at(rows, last, kSeq);
    // The rows after these, when they were asked for ahead.
    if (fetch_in_flight_ && !take_fetch_in_flight()) return false;
    if (const auto served = held_serving({key_a, key_b, last_date, last_seq})) {
        enter_held(served->first, served->second);
        return true;
    }
    const long long limit = next_fetch_rows(fetch);
    if (!snapshot_for_more_reads("table LIB")) return false;
    PgResult next = rows_of_one(send(kPaymentsAfter, {key_a, key_b, last_date, number_text(last_seq),
                                                           number_text(limit)}),
                                kPaymentsAfter, "table LIB");
    if (!next) return false;
    const bool complete = PQntuples(next.get()) < limit;
    // The stream's own rows stay held: `key_a` and `key_b` stay valid.
    PaymentCut cut{{std::string(key_a), std::string(key_b), last_date}, last_seq};
    enter_held(hold_payments(std::move(next), std::move(cut), complete), 0);
    return true;
}

Step PgSource::next_payment() {
    if (std::exchange(seek_failed_, false)) return Step::Failed;
    if (at_end_) return Step::End;
    if (stream_ >= 0) {
        const FetchedPayments& fetch = held_[static_cast<std::size_t>(stream_)];
        if (position_ + 1 >= fetch.count && !fetch.complete && !go_on_after_stream()) {
            stream_ = -1;
            at_end_ = true;
            return Step::Failed;
        }
    }
    if (stream_ < 0 || position_ + 1 >= held_[static_cast<std::size_t>(stream_)].count) {
        at_end_ = true;
        return Step::End;
    }
    ++position_;
    load_row();
    return Step::Row;
}

void PgSource::load_row() {
    const PGresult* rows = held_[static_cast<std::size_t>(stream_)].rows.get();
    date_at(rows, position_, kDate, date_text_);
    row_ = {text_at(rows, position_, kKeyA), text_at(rows, position_, kKeyB), date_text_,
            real_at(rows, position_, kValor), text_at(rows, position_, kMark)};
}

void PgSource::reset_payments() {
    // The rows fetched stay held until the transaction ends.
    stream_ = -1;
    position_ = -1;
    at_end_ = true;
    seek_failed_ = false;
}

int PgSource::rows_cheaper_than_a_seek() const {
    if (at_end_ || stream_ < 0) return 0;
    return std::max(0, held_[static_cast<std::size_t>(stream_)].count - position_ - 1);
}

}  // namespace kuvra::datamodule
