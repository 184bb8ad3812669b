/*
** A minimal host: loads libkuvra.so as the suite's host application does,
** binds its thread to a database and a trace file, fills the loan record,
** calls KUVRA and prints the installment.
**
**   example_host DATABASE TRACE_FILE
**
** The loan is 1200000 at 24 percent nominal a year, a 360-day term of
** 30-day installment and interest periods, 30/360, dated 2026-01-15, loan
** key "L-0001"/"A", concept code "STD".
*/
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kuvra.h"

typedef int (*open_fn)(const char *, const char *);
typedef const char *(*error_fn)(void);
typedef unsigned char *(*record_fn)(int);
typedef void (*void_fn)(void);

static void put_text(unsigned char *record, size_t offset, size_t size, const char *text) {
    size_t length = strlen(text);
    if (length > size - 1) length = size - 1;
    memcpy(record + offset, text, length);
    record[offset + length] = 0;
}

static void put_long(unsigned char *record, size_t offset, int32_t value) {
    uint32_t bits = (uint32_t)value;
    for (int i = 0; i < 4; ++i) record[offset + i] = (unsigned char)(bits >> (8 * i));
}

static void put_real(unsigned char *record, size_t offset, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) record[offset + i] = (unsigned char)(bits >> (8 * i));
}

static double get_real(const unsigned char *record, size_t offset) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= (uint64_t)record[offset + i] << (8 * i);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DATABASE TRACE_FILE\n", argv[0]);
        return 2;
    }
    void *library = dlopen(KUVRA_LIBRARY_PATH, RTLD_NOW);
    if (!library) {
        fprintf(stderr, "cannot load the library: %s\n", dlerror());
        return 1;
    }
    open_fn open = (open_fn)dlsym(library, "kuvra_open");
    error_fn error = (error_fn)dlsym(library, "kuvra_error");
    record_fn record = (record_fn)dlsym(library, "kuvra_record");
    void_fn calculate = (void_fn)dlsym(library, "KUVRA");
    void_fn close = (void_fn)dlsym(library, "kuvra_close");
    if (!open || !error || !record || !calculate || !close) {
        fprintf(stderr, "the library lacks its C API\n");
        return 1;
    }

    if (open(argv[1], argv[2]) != 0) {
        fprintf(stderr, "%s\n", error());
        return 1;
    }
    unsigned char *loan = record(KUVRA_MSP);
    memset(loan, 0, KUVRA_MSP_SIZE);
    put_text(loan, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, "L-0001");
    put_text(loan, KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE, "A");
    put_text(loan, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE, "STD");
    loan[KUVRA_MSP_DATE] = 15;     /* day */
    loan[KUVRA_MSP_DATE + 1] = 1;  /* month */
    loan[KUVRA_MSP_DATE + 2] = 2026 & 0xFF;
    loan[KUVRA_MSP_DATE + 3] = 2026 >> 8;
    put_real(loan, KUVRA_MSP_Valor, 1200000);
    put_long(loan, KUVRA_MSP_PLAZO, 360);
    put_long(loan, KUVRA_MSP_AMORTIZACION, 30);
    put_real(loan, KUVRA_MSP_I, 24);
    put_long(loan, KUVRA_MSP_Per_I, 30);
    put_long(loan, KUVRA_MSP_PER_GR_K, 0);
    put_text(loan, KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE, "");

    calculate();
    printf("installment: %.0f\n", get_real(loan, KUVRA_MSP_Cuota));
    close();
    return 0;
}
