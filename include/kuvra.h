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
** and no two threads share anything but the database file: KUVRA() takes
** no lock (kuvra_open() and kuvra_close() briefly lock the process's list
** of bound trace files). Nothing here is safe to call from a signal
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

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the functions the library exports; the rest of it stays hidden. */
#if defined(__GNUC__)
#define KUVRA_API __attribute__((visibility("default")))
#else
#define KUVRA_API
#endif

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
** Releases the calling thread's binding: closes its database connection and
** its trace file (the file stays on disk) and ends a view if one is open.
** Harmless on an unbound thread. A thread's binding is also released when
** the thread ends.
*/
KUVRA_API void kuvra_close(void);

/*
** The calling thread's last error text: set by a failed kuvra_open() or
** kuvra_begin(), emptied by a successful kuvra_open(). Never NULL. The text
** is owned by the library and valid until the thread's next call of a
** kuvra_ function.
*/
KUVRA_API const char *kuvra_error(void);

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
** byte of that record changes. Reports nothing: it has no result and never
** fails. On an unbound thread it still completes, with no concept
** configuration, every setting at its default and no scheduled payment.
** After the call the thread's trace file holds this call's trace lines, or
** nothing when the concept's trace is off.
*/
KUVRA_API void KUVRA(void);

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
** database cannot be read.
*/
KUVRA_API int kuvra_begin(void);

/* Closes the calling thread's view. Harmless outside a view. */
KUVRA_API void kuvra_end(void);

#ifdef __cplusplus
}
#endif

#endif /* KUVRA_H */
