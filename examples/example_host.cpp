// The C example host again, in C++ over kuvra.hpp: the same checks, the
// same loan and the same output, with the thread's binding held by an
// object and the record's fields set by name.
//
//   example_host_cpp DATABASE TRACE_FILE
//
// On the demo database (kuvra demo) it prints "installment: 88282".
// Build it against an installed kuvra with
//   c++ -std=c++20 example_host.cpp $(pkg-config --cflags --libs kuvra) -Wl,-rpath,$(pkg-config --variable=libdir kuvra) -o example_host_cpp
//   (the rpath: the installed library lies in no folder the loader searches)
// or with the CMakeLists.txt beside it (find_package(kuvra)).
#include <chrono>
#include <cstdio>
#include <string_view>

#include "kuvra.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATABASE TRACE_FILE\n", argv[0]);
        return 2;
    }
    if (std::string_view(kuvra_libversion()) != KUVRA_VERSION) {
        std::fprintf(stderr, "built with kuvra %s but running with library %s\n", KUVRA_VERSION, kuvra_libversion());
        return 1;
    }
    try {
        const kuvra::binding bound(argv[1], argv[2]);

        using namespace std::chrono;
        kuvra::loan loan;
        loan.clear()
            .set_key_a("DEMO")
            .set_key_b("TYPICAL")
            .set_concept_code("STD")
            .set_date(2024y / January / 15d)
            .set_amount(1200000)
            .set_term(360)
            .set_period(30)
            .set_rate(24)
            .set_interest_period(30)
            .set_grace(0)
            .set_calendar("");

        // False when the call could not read the database: what it wrote
        // is not the loan's installment.
        if (!kuvra::calculate()) {
            std::fprintf(stderr, "the call could not read the database: %s\n", kuvra_error());
            return 1;
        }
        std::printf("installment: %.0f\n", loan.installment());
    } catch (const kuvra::error& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
