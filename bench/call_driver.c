/*
** Makes N calls of KUVRA() on one bound thread, through the shared library
** as a host does, for counting the system calls that the calls cost: run
** it under strace once with N = 0 and once with N > 0 and subtract.
**
**   kuvra_call_driver DATABASE TRACE_FILE N view|plain [KEY_A [LOANS]]
**
** "view" makes the N calls inside one view, "plain" outside any. The loan is
** the typical one (1200000 at 24 percent nominal, 360-day term, 30-day
** periods, dated 15 January 2024, concept PR01, key KEY_A/LOAN-01; KEY_A is
** CLIENT-7 unless given). With LOANS, the calls take LOANS loans in key
** order, KEY_A followed by 00000, 00001, ..., and then start again.
** DATABASE may be a PostgreSQL URI. Prints the last installment; a call
** that could not read the database ends it with status 1.
*/
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kuvra.h"

static void put_text(unsigned char *record, size_t offset, size_t size, const char *text) {
    size_t length = strlen(text);
    if (length > size - 1) length = size - 1;
    memset(record + offset, 0, size);
    memcpy(record + offset, text, length);
}

static void put_long(unsigned char *record, size_t offset, int32_t value) {
    uint32_t bits = (uint32_t)value;
    for (int i = 0; i < 4; ++i) record[offset + (size_t)i] = (unsigned char)(bits >> (8 * i));
}

static void put_real(unsigned char *record, size_t offset, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) record[offset + (size_t)i] = (unsigned char)(bits >> (8 * i));
}

int main(int argc, char **argv) {
    if (argc < 5 || (strcmp(argv[4], "view") != 0 && strcmp(argv[4], "plain") != 0)) {
        fprintf(stderr, "usage: %s DATABASE TRACE_FILE N view|plain [KEY_A]\n", argv[0]);
        return 2;
    }
    const long calls = strtol(argv[3], NULL, 10);
    const int in_view = strcmp(argv[4], "view") == 0;
    if (kuvra_open(argv[1], argv[2]) != 0) {
        fprintf(stderr, "kuvra_open: %s\n", kuvra_error());
        return 1;
    }
    unsigned char *msp = kuvra_record(KUVRA_MSP);
    put_text(msp, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, argc > 5 ? argv[5] : "CLIENT-7");
    put_text(msp, KUVRA_MSP_KEY_B, KUVRA_MSP_KEY_B_SIZE, "LOAN-01");
    put_text(msp, KUVRA_MSP_CMP_CODE, KUVRA_MSP_CMP_CODE_SIZE, "PR01");
    msp[KUVRA_MSP_DATE] = 15;
    msp[KUVRA_MSP_DATE + 1] = 1;
    msp[KUVRA_MSP_DATE + 2] = 2024 & 0xff;
    msp[KUVRA_MSP_DATE + 3] = 2024 >> 8;
    put_real(msp, KUVRA_MSP_Valor, 1200000.0);
    put_long(msp, KUVRA_MSP_PLAZO, 360);
    put_long(msp, KUVRA_MSP_AMORTIZACION, 30);
    put_real(msp, KUVRA_MSP_I, 24.0);
    put_long(msp, KUVRA_MSP_Per_I, 30);
    put_long(msp, KUVRA_MSP_PER_GR_K, 0);
    put_text(msp, KUVRA_MSP_CALENDAR, KUVRA_MSP_CALENDAR_SIZE, "");

    if (in_view && kuvra_begin() != 0) {
        fprintf(stderr, "kuvra_begin: %s\n", kuvra_error());
        return 1;
    }
    const long loans = argc > 6 ? strtol(argv[6], NULL, 10) : 0;
    for (long i = 0; i < calls; ++i) {
        if (loans > 0) {
            char key[48]; /* put_text cuts it to the field */
            snprintf(key, sizeof key, "%.14s%05ld", argc > 5 ? argv[5] : "CLIENT-7", i % loans);
            put_text(msp, KUVRA_MSP_KEY_A, KUVRA_MSP_KEY_A_SIZE, key);
        }
        KUVRA();
        /* A count of calls that could not read would measure nothing. */
        if (kuvra_error()[0] != '\0') {
            fprintf(stderr, "call %ld could not read the database: %s\n", i + 1, kuvra_error());
            return 1;
        }
    }
    if (in_view) kuvra_end();

    double installment;
    memcpy(&installment, msp + KUVRA_MSP_Cuota, sizeof installment);
    printf("%.0f\n", calls > 0 ? installment : 0.0);
    kuvra_close();
    return 0;
}
