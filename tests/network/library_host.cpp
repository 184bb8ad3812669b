// A host of the library on a test host: loads the real libkuvra as any host
// does, binds one thread to a database and a trace file, and does what it
// is told, one command a line read from COMMANDS (a FIFO the test writes),
// printing one line for each command done, so that the test follows its
// progress from its output:
//
//   open                  kuvra_open(URI, TRACE)
//   begin / end           kuvra_begin() / kuvra_end()
//   call LOAN             fills the loan record, KUVRA()
//   file PATH             KUVRA() on every loan of PATH, one a line, and
//                         one line for them all (for timing many calls)
//
// LOAN is KEY_A KEY_B CMP_CODE YYYY-MM-DD AMOUNT TERM INSTALLMENT_DAYS RATE
// INTEREST_DAYS GRACE CALENDAR, separated by spaces, "-" for an empty
// calendar. Output lines:
//
//   open status=S ms=T error=TEXT
//   begin status=S ms=T error=TEXT
//   end ms=T
//   call N ms=T installment=X error=TEXT
//   file calls=N ms=T failed=F
//
// T is the time the command took, in milliseconds; X the installment as
// the shortest text that reads back as the same double; TEXT kuvra_error()
// right after the call (empty when it read everything), always last.
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kuvra_loader.h"
#include "loan_record.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string milliseconds_since(Clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 3).ptr;
    return std::string(text, end);
}

std::string shortest(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

bool parse_loan(std::istream& in, kuvra_test::Loan& loan) {
    std::string date;
    int year = 0, month = 0, day = 0;
    if (!(in >> loan.key_a >> loan.key_b >> loan.concept_code >> date >> loan.amount >> loan.term_days >>
          loan.installment_days >> loan.rate_percent >> loan.interest_period_days >> loan.grace_days >> loan.calendar))
        return false;
    if (std::sscanf(date.c_str(), "%d-%d-%d", &year, &month, &day) != 3) return false;
    loan.date = {static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(month), static_cast<std::uint16_t>(year)};
    if (loan.calendar == "-") loan.calendar.clear();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URI TRACE COMMANDS\n", argv[0]);
        return 2;
    }
    const std::string uri = argv[1], trace = argv[2];
    const kuvra_test::KuvraApi* api = kuvra_test::kuvra_api();
    if (api == nullptr) {
        std::fprintf(stderr, "cannot load the library: %s\n", kuvra_test::load_failure().c_str());
        return 1;
    }
    std::ifstream commands(argv[3]);
    if (!commands) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    unsigned char* record = api->record(KUVRA_MSP);
    auto call = [&](const kuvra_test::Loan& loan) {
        loan.write_fields(record);
        api->calculate();
        return api->error()[0] == '\0';
    };
    long calls = 0;
    for (std::string line; std::getline(commands, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        const auto start = Clock::now();
        std::string out;
        if (command == "open" || command == "begin") {
            const int status = command == "open" ? api->open(uri.c_str(), trace.c_str()) : api->begin();
            out = command + " status=" + std::to_string(status) + " ms=" + milliseconds_since(start) +
                  " error=" + api->error();
        } else if (command == "end") {
            api->end();
            out = "end ms=" + milliseconds_since(start);
        } else if (command == "call") {
            kuvra_test::Loan loan;
            if (!parse_loan(words, loan)) {
                std::fprintf(stderr, "not a loan: %s\n", line.c_str());
                return 2;
            }
            call(loan);
            double installment = 0;
            std::memcpy(&installment, record + KUVRA_MSP_Cuota, sizeof installment);
            out = "call " + std::to_string(++calls) + " ms=" + milliseconds_since(start) +
                  " installment=" + shortest(installment) + " error=" + api->error();
        } else if (command == "file") {
            std::string path;
            words >> path;
            std::ifstream loans(path);
            long count = 0, failed = 0;
            kuvra_test::Loan loan;
            for (std::string loan_line; std::getline(loans, loan_line);) {
                std::istringstream fields(loan_line);
                if (!parse_loan(fields, loan)) continue;
                ++count;
                failed += !call(loan);
            }
            out = "file calls=" + std::to_string(count) + " ms=" + milliseconds_since(start) +
                  " failed=" + std::to_string(failed);
        } else if (!command.empty()) {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
            return 2;
        }
        if (!out.empty()) {
            std::fputs((out + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
    }
    api->close();
    return 0;
}
