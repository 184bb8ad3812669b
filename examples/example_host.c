/*
** A minimal host in C: checks that the library it runs with is the one its
** header came from, binds its thread to a database and a trace file, fills
** the loan record, calls KUVRA, checks that the call read everything it
** needed and prints the installment.
**
**   example_host DATABASE TRACE_FILE
**
** The loan is the demo database's typical one (kuvra demo): key
** "DEMO"/"TYPICAL", concept code "STD", 1200000 at 24 percent nominal a
** year, a 360-day term of 30-day installment and interest periods, 30/360,
** dated 2024-01-15. On the demo database, with its scheduled payment of
** 300000 on 2024-07-15, it prints "installment: 88282".
**
** Build it against an installed kuvra with
**   cc example_host.c $(pkg-config --cflags --libs kuvra) -Wl,-rpath,$(pkg-config --variable=libdir kuvra) -o example_host
**   (the rpath: the installed library lies in no folder the loader searches)
** or with the CMakeLists.txt beside it (find_package(kuvra)).
*/
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kuvra.h"

/* Record fields are packed little-endian at the header's offsets: every
** value is copied byte by byte, so that no field needs to be aligned. */
static void put_text(unsigned char *record, size_t offset, size_t size, const char *text) {
    size_t length = strlen(text);
    if (length > size - 1) length = size - 1;
    memset(record + offset, 0, size);
    memcpy(record + offset, text, length);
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

static void put_date(unsigned char *record, size_t offset, int day, int month, int year) {
    record[offset] = (unsigned char)day;
    record[offset + 1] = (unsigned char)month;
    record[offset + 2] = (unsigned char)(year & 0xFF);
    record[offset + 3] = (unsigned char)(year >> 8);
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
    if (strcmp(kuvra_libversion(), KUVRA_VERSION) != 0) {
        fprintf(stderr, "built with kuvra %s but running with library %s\n", KUVRA_VERSION, kuvra_libversion());
        return 1;
    }
    if (kuvra_open(argv[1], argv[2]) != 0) {
        fprintf(stderr, "%s\n", kuvra_error());
        return 1;
    }

    unsigned char *loan = kuvra_record(KUVRA_MSP);
    memset(loan, 0, KUVRA_MSP_SIZE);
    put_text(loan, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, "DEMO");
    put_text(loan, KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE, "TYPICAL");
    put_text(loan, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE, "STD");
    put_date(loan, KUVRA_MSP_DATE, 15, 1, 2024);
    put_real(loan, KUVRA_MSP_Valor, 1200000);
    put_long(loan, KUVRA_MSP_PLAZO, 360);
    put_long(loan, KUVRA_MSP_AMORTIZACION, 30);
    put_real(loan, KUVRA_MSP_I, 24);
    put_long(loan, KUVRA_MSP_Per_I, 30);
    put_long(loan, KUVRA_MSP_PER_GR_K, 0);
    put_text(loan, KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE, "");

    KUVRA();
    /* A call that could not read the database (the server gone, a right
    ** revoked) computed from part of it at most: its installment is not the
    ** loan's. The text is emptied at the start of every call. */
    if (kuvra_error()[0] != '\0') {
        fprintf(stderr, "the call could not read the database: %s\n", kuvra_error());
        kuvra_close();
        return 1;
    }
    printf("installment: %.0f\n", get_real(loan, KUVRA_MSP_Cuota));
    kuvra_close();
    return 0;
}
