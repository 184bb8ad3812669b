/*
** kuvra: installment calculation for loans repaid by periodic installments.
**
** A host loads libkuvra.so, binds each thread that will calculate to a
** database and a trace file with kuvra_open(), fills that thread's loan
** record (kuvra_record(KUVRA_MSP)), calls KUVRA() and reads the installment
** back from the same record at offset KUVRA_MSP_Cuota.
**
** Every function acts on the calling thread only. Each thread has its own
** four record buffers, its own database connection and its own trace file,
** and no two threads share anything but the database (the SQLite file or
** the PostgreSQL server): KUVRA() takes no lock (kuvra_open() and
** kuvra_close() briefly lock the process's list of bound trace files). Nothing here is safe to call from a signal
** handler.
**
** Record fields are packed little-endian with no alignment gaps: texts are
** zero-terminated within their size (a text of size n holds n-1 bytes at
** the most), LONG fields are signed 32-bit integers, REAL fields IEEE 754
** doubles, and dates four bytes: day, month, then the year as a 16-bit
** number. Copy fields in and out with memcpy; a REAL may start at an odd
** offset.
*/
#ifndef KUVRA_H
#define KUVRA_H

#include <stddef.h>

#include "kuvra_version.h" /* KUVRA_VERSION, KUVRA_VERSION_NUMBER */

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the functions the library exports; the rest of it stays hidden. */
#if defined(__GNUC__)
#define KUVRA_API __attribute__((visibility("default")))
#else
#define KUVRA_API
#endif

/* ---- Version ------------------------------------------------------------- */

/*
** The version of the running library, "MAJOR.MINOR.PATCH" as in
** KUVRA_VERSION. A host compares the two at start to learn whether the
** library it loaded is the one whose header it was compiled with:
**
**   if (strcmp(kuvra_libversion(), KUVRA_VERSION) != 0) ... refuse to run
**
** The text is owned by the library, never NULL and never changes. Any
** thread may call this at any time, bound or not.
*/
KUVRA_API const char *kuvra_libversion(void);

/* ---- Record buffers ---------------------------------------------------- */

/* Record numbers for kuvra_record() and kuvra_record_size(). */
#define KUVRA_MSP 0 /* the loan: filled by the host, Cuota written back  */
#define KUVRA_CMP 1 /* the concept configuration last loaded            */
#define KUVRA_LIB 2 /* the scheduled payment last read                  */
#define KUVRA_RRU 3 /* the trace line last written                      */

/* The loan record. Bytes not named here belong to the host and are never
** read or changed by the calculation. */
#define KUVRA_MSP_SIZE 200
#define KUVRA_MSP_KEY_A 0 /* text: first part of the loan key */
#define KUVRA_MSP_KEY_A_SIZE 21
#define KUVRA_MSP_KEY_B 21 /* text: second part of the loan key */
#define KUVRA_MSP_KEY_B_SIZE 52
#define KUVRA_MSP_CMP_CODE 73 /* text: code of the concept configuration */
#define KUVRA_MSP_CMP_CODE_SIZE 5
#define KUVRA_MSP_DATE 78 /* date: reference date of the loan */
#define KUVRA_MSP_Valor 82 /* REAL: loan amount */
#define KUVRA_MSP_PLAZO 106 /* LONG: term in days */
#define KUVRA_MSP_AMORTIZACION 110 /* LONG: days per installment period */
#define KUVRA_MSP_I 129 /* REAL: interest rate in percent */
#define KUVRA_MSP_Per_I 145 /* LONG: days per interest period */
#define KUVRA_MSP_PER_GR_K 149 /* LONG: grace period in days */
#define KUVRA_MSP_Cuota 167 /* REAL: the installment; the only field written */
#define KUVRA_MSP_CALENDAR 185 /* text: "J" actual days, else 30/360 */
#define KUVRA_MSP_CALENDAR_SIZE 15

/* The concept configuration. */
#define KUVRA_CMP_SIZE 56
#define KUVRA_CMP_CODE 0
#define KUVRA_CMP_CODE_SIZE 5
#define KUVRA_CMP_CPTO_K 36 /* text: concept of the installment settings */
#define KUVRA_CMP_CPTO_K_SIZE 10
#define KUVRA_CMP_CPTO_I 46 /* text: concept of the interest settings */
#define KUVRA_CMP_CPTO_I_SIZE 10

/* One scheduled payment. */
#define KUVRA_LIB_SIZE 96
#define KUVRA_LIB_KEY_A 0
#define KUVRA_LIB_KEY_A_SIZE 21
#define KUVRA_LIB_KEY_B 21
#define KUVRA_LIB_KEY_B_SIZE 13
#define KUVRA_LIB_DATE 43 /* date: due date */
#define KUVRA_LIB_Valor 64 /* REAL: amount */
#define KUVRA_LIB_MARK 82 /* text: a blank mark leaves the payment out */
#define KUVRA_LIB_MARK_SIZE 14

/* One trace line: 1500 bytes of text padded with spaces. */
#define KUVRA_RRU_SIZE 1500

/* ---- Binding a thread ---------------------------------------------------- */

/*
** Binds the calling thread to the database `database` and to `trace_file`,
** the thread's trace file, which each KUVRA() call empties and, when the
** loan's concept asks for a trace, fills with that call's trace lines.
**
** `database` is the path of an SQLite database file, opened for reading
** only, or a PostgreSQL connection URI: an argument that begins with
** "postgresql://" or "postgres://" (host, port, database, user, sslmode and
** the other parameters libpq takes; the password from the URI,
** PGPASSWORD or the password file). On a server the thread gets a
** connection of its own; the user needs SELECT on CMP, SETTINGS and LIB.
** Each KUVRA() call outside a view reads in a read-only REPEATABLE READ
** transaction of its own. A KUVRA() call that cannot read (the server gone,
** a right revoked) reads nothing, as on an unbound thread, and leaves the
** reason in kuvra_error(); the connection is opened afresh by the next call
** or kuvra_begin() outside a view. A view whose connection is lost reads
** nothing until kuvra_end(). No error text ever shows a password.
**
** On a server no function waits without a bound, also when the network is
** cut off (every packet dropped, no reset) or the server stops answering:
** - kuvra_open() waits at most connect_timeout for the connection (5 s by
**   default; every host the URI lists together), then at most the exchange
**   bound for its check of the tables (all of it one round trip);
** - a KUVRA() call, or kuvra_begin(), waits at most the exchange bound in
**   all, 15 s by default, a reconnect included (which gets what is left of
**   that time, or connect_timeout when that is less). A call out of time
**   reads nothing more and leaves the reason in kuvra_error() ("... no
**   answer from the server within 15 s"); its connection is dropped, and the
**   next call or kuvra_begin() outside a view connects afresh. Inside a view
**   the view reads nothing until kuvra_end(), as when its connection is lost.
** The bounds come from libpq's keywords, which kuvra sets by default:
**   connect_timeout=5 keepalives=1 keepalives_idle=5 keepalives_interval=2
**   keepalives_count=3 tcp_user_timeout=10000 (milliseconds)
** The exchange bound is keepalives_idle plus tcp_user_timeout: the longest
** the kernel takes to give up on a silent server (probes after 5 s of
** silence; data or a probe unacknowledged for 10 s ends the connection).
** The library waits no longer than that for any answer, which also ends
** the wait on a server that acknowledges the packets but does not answer.
** Why these: a payroll batch asks for index lookups that a server answers in
** milliseconds; one that answers nothing for 15 s is, for the batch, gone,
** and a call had better say so than hang. 5 s for a connect leaves room for
** a loaded server's authentication and still fits a reconnect into a call.
** A URI changes any of them with the same keyword, which wins over the
** default (postgresql://host/db?tcp_user_timeout=2000&keepalives_idle=1
** makes the exchange bound 3 s), and PGCONNECT_TIMEOUT sets connect_timeout
** unless the URI does; a value of 0 (which libpq takes for "none" or the
** system's default) counts as kuvra's default. The session also asks the
** server for the same keepalives and TCP user timeout toward the library,
** so that the server ends a session whose host went away. A host name in
** the URI is resolved by the system's resolver, with its own timeouts,
** before the bound starts; an address (or hostaddr) needs no resolving.
** The library never prints the server's notices; a message with which the
** server ended a session shows in the error text of the call that finds
** the connection lost.
**
** Behind a transaction pooler (pgbouncer's pool_mode = transaction, say),
** which lends a server connection for one transaction and then to any
** other client, set the environment variable KUVRA_PG_POOLED=transaction;
** kuvra_open() reads it each time it binds a thread. The thread then keeps
** nothing on a server session past a transaction: no prepared statement
** (each goes out unnamed, parsed with its values), no SET (the encoding is
** asked for at startup; the server's keepalives and TCP user timeout toward
** the client are the pooler's own settings), and nothing is sent after an
** exchange that ends outside a transaction until its answer is read. A
** KUVRA() call outside a view reads in one exchange that leaves no
** transaction open (one statement, which reads as of one snapshot), so that
** it holds a server connection only while the server runs it; a view is
** one transaction and holds one server connection from kuvra_begin() to
** kuvra_end(). Unset, empty or "session", the server
** session is taken to be the thread's own and its statements are
** prepared once; behind a transaction pooler not named so, calls and
** kuvra_open() fail, saying that a statement is missing or there already
** and to set the variable. Any other value fails kuvra_open(). Nothing a
** pooler sends tells it from a server, so the host has to say.
** docs/pooler.md has the pooler's settings, a hot standby's and the costs.
**
** The database must hold the tables CMP, SETTINGS and LIB with their
** columns (on a server also LIB's SEQ, the order the payments were stored
** in); a missing table or column is named in the error text. The trace
** file need not exist; it is created by the first call.
** A trace path that another thread of this process holds bound (compared
** after resolving links and relative parts) is refused: two threads never
** share a trace file.
**
** A thread that is bound already is first released, as by kuvra_close().
** Both strings are copied; the caller keeps ownership of them.
**
** Returns 0 on success and empties kuvra_error(). On failure returns
** non-zero, leaves the thread unbound and leaves the reason in
** kuvra_error().
*/
KUVRA_API int kuvra_open(const char *database, const char *trace_file);

/*
** Rows held in memory, for kuvra_open_rows(): what a database's CMP,
** SETTINGS and LIB tables would hold. Texts are zero-terminated; none may
** be NULL. A payment's date is a calendar date from year 1 to 9999.
*/
typedef struct kuvra_row_concept {
    const char *code;                /* CMP:CODE */
    const char *installment_concept; /* CMP:CPTO_K */
    const char *interest_concept;    /* CMP:CPTO_I */
} kuvra_row_concept;

typedef struct kuvra_row_setting {
    const char *concept_code; /* the concept code it is stored under */
    const char *key;          /* "MSP:NoBusVlrFut", ... */
    const char *value;
} kuvra_row_setting;

typedef struct kuvra_row_payment {
    const char *key_a; /* the loan's keys */
    const char *key_b;
    int year;          /* the payment's date */
    int month;
    int day;
    double amount;     /* LIB:Valor */
    const char *mark;  /* a blank mark leaves the payment out */
} kuvra_row_payment;

typedef struct kuvra_rows {
    size_t concept_count;
    const kuvra_row_concept *concepts; /* concept_count of them; may be NULL when 0 */
    size_t setting_count;
    const kuvra_row_setting *settings;
    size_t payment_count;
    const kuvra_row_payment *payments; /* in any order: calls read them in key order */
} kuvra_rows;

/*
** Binds the calling thread to rows held in memory instead of a database,
** and to the trace file `trace_file`, as kuvra_open() does: the thread's
** calls then read the concepts, settings and payments in `rows` exactly as
** they would read them from a database holding the same rows. The rows are
** copied: the caller keeps ownership of `rows` and of every text it points
** to, and may free them once this returns. kuvra_begin() and kuvra_end()
** work and read nothing more. Returns 0 on success; non-zero, with the
** reason in kuvra_error(), for NULL rows, a NULL text, a date that is not a
** calendar date or a trace file as kuvra_open() refuses it. Added in
** version 1.2.
*/
KUVRA_API int kuvra_open_rows(const kuvra_rows *rows, const char *trace_file);

/*
** Releases the calling thread's binding: closes its database connection and
** its trace file (the file stays on disk) and ends a view if one is open.
** Harmless on an unbound thread. A thread's binding is also released when
** the thread ends.
*/
KUVRA_API void kuvra_close(void);

/*
** The calling thread's last error text: set by a failed kuvra_open(),
** kuvra_begin() or kuvra_force_trace(), and by a KUVRA() call that could
** not read the database (it then read nothing); emptied by a successful
** kuvra_open() and at the start of every KUVRA() call. So right after
** KUVRA() it is empty exactly when the call read everything it needed; a
** host that saves what KUVRA() wrote checks it after every call, and saves
** nothing of a call that left a text here:
**
**   KUVRA();
**   if (kuvra_error()[0] != '\0') ... the installment is not to be saved
**
** A password of the database URI never appears in it. Never NULL. The text
** is owned by the library and valid until the thread's next call of a
** kuvra_ function.
*/
KUVRA_API const char *kuvra_error(void);

/*
** The kinds of failure kuvra_error_kind() tells apart: what a host branches
** on (try again, reconnect, fix the database, give the library a session
** of its own) without reading kuvra_error()'s text, whose wording may
** change. A later minor version may add kinds: a host treats a value it
** does not know as KUVRA_ERROR_READ. Added in version 1.3.
*/
typedef enum kuvra_error_kinds {
    KUVRA_ERROR_NONE = 0,        /* kuvra_error() is empty: nothing failed */
    KUVRA_ERROR_ARGUMENT = 1,    /* an argument refused: a NULL or empty database or trace file, rows
                                 ** with a NULL text or a date that is not a calendar date */
    KUVRA_ERROR_STATE = 2,       /* not what the thread can do now: it is not bound, or is in a view
                                 ** already */
    KUVRA_ERROR_TRACE_FILE = 3,  /* the trace file cannot be resolved, or another thread holds it bound */
    KUVRA_ERROR_SETTING = 4,     /* the process's setting KUVRA_PG_POOLED holds a value the library cannot
                                 ** act on */
    KUVRA_ERROR_UNREACHABLE = 5, /* the database cannot be opened: no such file, no server answering
                                 ** within connect_timeout, the login refused */
    KUVRA_ERROR_UNFIT = 6,       /* reached, the database cannot serve the calculation: a table or column
                                 ** missing, no right to read one, the session's encoding, a statement of
                                 ** the session's set-up refused */
    KUVRA_ERROR_CONNECTION_LOST = 7, /* the server connection broke (the server restarted or ended the
                                 ** session, the network reset) and could not be opened again in the
                                 ** call's time, or a view's connection broke */
    KUVRA_ERROR_NO_ANSWER = 8,   /* the server answered nothing within the exchange bound */
    KUVRA_ERROR_SESSION_LENT = 9, /* the server session is shared with other clients, as behind a
                                 ** transaction pooler that KUVRA_PG_POOLED does not name */
    KUVRA_ERROR_CHANGED = 10,    /* through a transaction pooler, the tables changed while the call read
                                 ** them: calling again reads them afresh */
    KUVRA_ERROR_READ = 11        /* a read failed otherwise: refused by the database (a lock not granted
                                 ** in time, a right revoked), an answer that is not what was asked
                                 ** for, memory short */
} kuvra_error_kinds;

/*
** The kind of the calling thread's last error, one of KUVRA_ERROR_*: set
** and emptied together with kuvra_error(), so that it is KUVRA_ERROR_NONE
** exactly when kuvra_error() is empty. A failure with several causes has the
** kind of the one that ended the call (a connection lost and then refused
** on reconnecting is KUVRA_ERROR_CONNECTION_LOST). Any thread may call it,
** bound or not; it reads the calling thread's state only. Added in version
** 1.3: a host that calls it is refused at load time by an older library
** (the symbol's version node is KUVRA_1.3).
*/
KUVRA_API int kuvra_error_kind(void);

/* ---- Records --------------------------------------------------------------- */

/*
** The calling thread's record buffer number `file` (KUVRA_MSP, KUVRA_CMP,
** KUVRA_LIB or KUVRA_RRU), in the layout described above, or NULL for any
** other number. The buffer is owned by the library, belongs to the calling
** thread, exists whether or not the thread is bound, and stays valid until
** the thread ends. Other threads must not touch it.
*/
KUVRA_API unsigned char *kuvra_record(int file);

/* The size in bytes of record buffer `file`, or 0 for an unknown number. */
KUVRA_API size_t kuvra_record_size(int file);

/* ---- Calculation ------------------------------------------------------------- */

/*
** Computes the installment of the loan in the calling thread's KUVRA_MSP
** record and writes it into the REAL field at KUVRA_MSP_Cuota; no other
** byte of that record changes. It has no result and always completes; a
** call that could not read the database (the server gone or silent past the
** bound described at kuvra_open(), a view whose connection was lost)
** computes from what it could read and says so in
** kuvra_error(), which every call empties first. On an unbound thread it still completes, with no concept
** configuration, every setting at its default and no scheduled payment.
** After the call the thread's trace file holds this call's trace lines, or
** nothing when the concept's trace is off and kuvra_force_trace() has not
** forced it on.
*/
KUVRA_API void KUVRA(void);

/*
** Forces the trace on for the calling thread: with `on` non-zero, each of
** the thread's later KUVRA() calls fills the trace file with its trace
** lines whatever the loan's concept sets for "MSP:Debug", the same lines
** that concept would give with its trace on. With `on` 0 the calls trace
** again as their concept says. Nothing else that a call computes, reads or
** writes changes, and other threads are not affected. The trace stays
** forced, inside and outside views, until kuvra_force_trace(0),
** kuvra_close() or the thread's next kuvra_open() (which first releases the
** binding), or the thread's end. A host explains one loan this way on its
** own thread, with no other database:
**
**   kuvra_force_trace(1);
**   KUVRA();          ... the trace file holds the loan's trace lines
**   kuvra_force_trace(0);
**
** Returns 0 on success. Turning the trace on needs a bound thread: on an
** unbound thread kuvra_force_trace(1) returns non-zero, forces nothing and
** leaves the reason in kuvra_error(). Turning it off always succeeds and is
** harmless on an unbound thread. A call that succeeds leaves kuvra_error()
** as it was.
**
** Since version 1.1: a host that calls it is refused at load time by a
** library of version 1.0 (the symbol's version node is KUVRA_1.1).
*/
KUVRA_API int kuvra_force_trace(int on);

/* ---- Amortization schedule ------------------------------------------------ */

/* The kind of a schedule row. */
#define KUVRA_ROW_GRACE 1       /* end of the grace period: its interest, no principal */
#define KUVRA_ROW_INSTALLMENT 2 /* a regular installment, or the last one */
#define KUVRA_ROW_PAYMENT 3     /* a scheduled payment the installment counted */

/*
** One row of a schedule. Amounts are in the loan's units; every row's
** interest is a whole number. Always paid = interest + principal and
** closing = opening - principal; a payment row pays the scheduled
** payment's amount, unless it is the last row.
*/
typedef struct kuvra_schedule_row {
    int number;       /* 1 for the first row, then in date order */
    int kind;         /* KUVRA_ROW_GRACE, KUVRA_ROW_INSTALLMENT or KUVRA_ROW_PAYMENT */
    int year;         /* the row's date */
    int month;
    int day;
    double opening;   /* the balance before the row */
    double interest;  /* accrued since the previous row (the loan's date for the first) */
    double principal; /* what the row repays of the balance */
    double paid;      /* interest + principal */
    double closing;   /* opening - principal; 0 after the last row */
} kuvra_schedule_row;

/*
** The schedule of a loan: its balance projected at the period rate of the
** call that gave its installment, row by row, from the same working values
** (period rate, number of installments, day count, counted scheduled
** payments and installment). The principal of the rows sums to the loan
** amount and the last row closes the balance at exactly 0.
*/
typedef struct kuvra_schedule {
    int available;      /* 1: the rows follow; 0: there is no schedule, `note` says why */
    const char *note;   /* never NULL: why there is no schedule, or why the last row
                        ** differs from a regular one (rounding, or what else) */
    size_t row_count;   /* 0 when not available */
    const kuvra_schedule_row *rows; /* row_count rows; NULL when row_count is 0 */
    double installment;      /* the regular installment, as KUVRA() wrote it */
    double period_rate;      /* the period rate, as a fraction (0.02 is 2 %) */
    double installments;     /* the number of installments, with its fraction */
    int actual_days;         /* 1: actual calendar days; 0: 30/360 */
    double last_difference;  /* the last row's paid less what such a row pays
                             ** regularly (the installment, or the payment's amount) */
    double rounding_bound;   /* the most that the rounding of the installment and of
                             ** the rows' interest can add up to: ((1+w)^n - 1)/w units */
    int beyond_rounding;     /* 1 when |last_difference| exceeds rounding_bound */
} kuvra_schedule;

/*
** The amortization schedule of the calling thread's last KUVRA() call,
** computed when first asked for (a call itself only keeps the values it
** needs). There is no schedule, with `available` 0 and the reason in
** `note`, before the thread's first call or when the installment is not a
** positive finite number, the period or the count of installments is not
** above 0, the grace period is negative, the loan date is not a calendar
** date, there would be more than 100000 installments, or amounts grow
** beyond 10^20.
**
** Never NULL. The schedule, its rows and its note are owned by the library
** and belong to the calling thread; they stay valid and unchanged until the
** thread's next KUVRA() call or the thread's end. Asking again before then
** returns the same schedule. Other threads must not touch it.
*/
KUVRA_API const kuvra_schedule *kuvra_last_schedule(void);

/* ---- What the last call decided ------------------------------------------ */

/* What a call made of one scheduled payment of the loan. */
#define KUVRA_PAYMENT_COUNTED 1      /* discounted to the loan's date and deducted */
#define KUVRA_PAYMENT_UNMARKED 2     /* left out: its mark is blank */
#define KUVRA_PAYMENT_NOT_POSITIVE 3 /* passed over: its amount is not above 0 (or is no number) */

/* One scheduled payment of the loan, as the call met it. */
typedef struct kuvra_call_payment {
    int year;             /* the payment's date, as stored */
    int month;
    int day;
    double amount;        /* LIB:Valor */
    int verdict;          /* KUVRA_PAYMENT_COUNTED, _UNMARKED or _NOT_POSITIVE */
    double days;          /* counted: the days from the loan's date, in the loan's day count; else 0 */
    double present_value; /* counted: what it deducts from the amount (whole units); else 0 */
} kuvra_call_payment;

/* One of the six settings, as the call looked it up. */
typedef struct kuvra_call_setting {
    const char *key;     /* "MSP:NoBusVlrFut", "MSP:Debug", "MSP:VlrFutNor", "MSP:CuotaFija",
                         ** "MSP:TipInt" or "MSP:NPer" */
    const char *concept_code; /* the concept code it was looked up under (CMP:CPTO_K or CPTO_I; "" when the
                         ** loan's concept was not found) */
    const char *answer;  /* what the lookup answered, up to its first zero byte ("No" when nothing is stored) */
} kuvra_call_setting;

/*
** The figures of a call, as the calculation decided them: a host that
** explains or checks an installment reads them here rather than working
** them out again.
*/
typedef struct kuvra_call {
    int complete;            /* 1: the figures below are of the thread's last KUVRA() call;
                             ** 0: no call has run on the thread yet, and the rest is 0 */
    int concept_found;       /* 1: the loan's CMP_CODE named a concept; 0: none did, and the
                             ** settings were looked up under empty concept codes */
    int payments_searched;   /* 1: the concept let the call search the scheduled payments */
    int face_value;          /* 1: counted payments are taken at face value */
    int equal_split;         /* 1: the installment is the amount in equal parts */
    int effective_rate;      /* 1: the rate is an effective annual rate; 0: a nominal one */
    int periods_per_year;    /* of an effective rate, 1 to 9; 0 with a nominal rate */
    int trace_setting;       /* "MSP:Debug" read as a whole number, its low 8 bits: nonzero turns the
                             ** trace on (kuvra_force_trace() aside) */
    kuvra_call_setting settings[6]; /* in the order they were looked up */
    double days_per_year;    /* 360 (30/360) or 365 (actual days) */
    double installments;     /* the number of installments, with its fraction (a 0 became 1) */
    double period_rate;      /* the period rate, as a fraction (0.02 is 2 %) */
    double factor;           /* the installment factor */
    double present_value;    /* of the counted scheduled payments, summed */
    double amount_to_amortise; /* the amount less that present value */
    double installment;      /* as KUVRA() wrote it into MSP:Cuota */
    size_t payment_count;    /* the loan's payments the call met, when it searched them */
    const kuvra_call_payment *payments; /* payment_count of them in key order; NULL when none */
} kuvra_call;

/*
** The figures of the calling thread's last KUVRA() call. Cheap: what a call
** keeps of itself anyway, laid out when asked for.
**
** Never NULL. The figures and their payments are owned by the library and
** belong to the calling thread; they stay valid and unchanged until the
** thread's next KUVRA() call or the thread's end. Other threads must not
** touch them. Added in version 1.2.
*/
KUVRA_API const kuvra_call *kuvra_last_call(void);

/* ---- Views across calls ---------------------------------------------------- */

/*
** Opens a view: until kuvra_end(), the calling thread's KUVRA() calls share
** one read transaction, and so one consistent state of the database, which
** lets a batch of calls pay for locking once. Whatever the calculation has
** read inside a view stays valid until kuvra_end() and may be reused.
** Outside a view each KUVRA() call takes a read transaction of its own.
**
** Returns 0 on success; non-zero, with the reason in kuvra_error(), on an
** unbound thread, on a thread that is in a view already, or when the
** database cannot be read (on a server: within the bound described at
** kuvra_open()).
*/
KUVRA_API int kuvra_begin(void);

/* Closes the calling thread's view. Harmless outside a view. */
KUVRA_API void kuvra_end(void);

#ifdef __cplusplus
}
#endif

#endif /* KUVRA_H */
