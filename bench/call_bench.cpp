// Benchmarks of one installment calculation: KUVRA() through the C API on a
// bound thread over a real database file, outside and inside a view, with
// the trace off (0, 3 and 20 scheduled payments) and on (3 payments); and
// the same run sequence on the in-memory data module, with no database and
// no file, the limit the calls are measured against.
//
// Before timing anything it checks that the library and the in-memory run
// agree: the same installment, bit for bit, and the same trace lines, for a
// table of loans, and 88282 for the typical loan.
//
// Loans are taken in key order, 1024 distinct loans per case, as a batch
// takes them; inside a view, a view spans 256 calls (the host's chunk) and
// its opening and closing are part of the time.
//
// KUVRA_BENCH_JOURNAL=delete runs on a rollback-journal database instead of
// the write-ahead log the host program sets up.
//
// KUVRA_BENCH_POSTGRES=URI also writes the same tables into that (empty)
// PostgreSQL database and times the calls on it as KUVRA_pg/..., checked
// against the in-memory run first too; bench/pg_calls.sh starts a
// throwaway server for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_scenario.h"
#include "bench/memory_data_module.h"
#include "calc/run_sequence.h"
#include "include/kuvra.h"

namespace kuvra_bench {
namespace {

constexpr int kLoansPerCase = 1024;
constexpr int kCallsPerView = 256;

struct Case {
    std::string name;
    std::string prefix;
    const char* concept_code;
    int payments;
};
const std::vector<Case> kCases = {
    {"trace_off/payments:0", "G00", kTraceOffConcept, 0},
    {"trace_off/payments:3", "G03", kTraceOffConcept, 3},
    {"trace_off/payments:20", "G20", kTraceOffConcept, 20},
    {"trace_on/payments:3", "T03", kTraceOnConcept, 3},
};

struct World {
    std::filesystem::path folder;
    std::filesystem::path database;
    std::string server;  // a PostgreSQL URI, or empty
    std::filesystem::path trace;
    Scenario scenario = base_scenario();
    std::map<std::string, std::vector<records::MspRecord>> loans;  // by case name
    MemoryData memory;
};
World* world = nullptr;

std::vector<records::MspRecord> loan_records(const LoanGroup& group) {
    std::vector<records::MspRecord> result;
    for (const LoanInputs& loan : group.loans) {
        records::MspRecord record{};
        loan.write(record);
        result.push_back(record);
    }
    return result;
}

double library_installment(const records::MspRecord& loan) {
    unsigned char* msp = kuvra_record(KUVRA_MSP);
    std::memcpy(msp, loan.data(), loan.size());
    KUVRA();
    return records::MSP::Cuota.get(records::ConstBytes(msp, KUVRA_MSP_SIZE));
}

double memory_installment(MemoryData& data, const records::MspRecord& loan) {
    data.MSP = loan;
    kuvra::calc::calculate_installment(data);
    return records::MSP::Cuota.get(data.MSP);
}

std::vector<std::string> trace_file_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The library, outside and inside a view, against the in-memory run.
bool library_agrees_with_memory() {
    std::vector<LoanInputs> table;
    table.push_back(typical_loan());
    LoanInputs loan = typical_loan();
    loan.calendar = "J";
    table.push_back(loan);
    loan = typical_loan();
    loan.grace_days = 60;
    table.push_back(loan);
    loan = typical_loan();
    loan.concept_code = kTraceOnConcept;
    table.push_back(loan);
    loan = typical_loan();
    loan.concept_code = "NONE";
    table.push_back(loan);
    for (const Case& c : kCases) {
        char key[32];
        std::snprintf(key, sizeof key, "%s-%05d", c.prefix.c_str(), 7);
        loan = typical_loan();
        loan.key_a = key;
        loan.concept_code = c.concept_code;
        table.push_back(loan);
    }

    bool agreed = true;
    for (bool in_view : {false, true}) {
        if (in_view && kuvra_begin() != 0) {
            std::cerr << "kuvra_begin failed: " << kuvra_error() << "\n";
            return false;
        }
        for (const LoanInputs& inputs : table) {
            records::MspRecord record{};
            inputs.write(record);
            const double from_library = library_installment(record);
            const std::vector<std::string> library_trace = trace_file_lines(world->trace);
            const double from_memory = memory_installment(world->memory, record);
            const bool same = std::memcmp(&from_library, &from_memory, sizeof(double)) == 0 &&
                              library_trace == world->memory.trace_lines();
            if (!same) {
                std::cerr << "disagreement on loan " << inputs.key_a << " (" << inputs.concept_code
                          << (in_view ? ", in a view" : "") << "): library " << from_library << " with "
                          << library_trace.size() << " trace lines, in memory " << from_memory << " with "
                          << world->memory.trace_lines().size() << "\n";
                agreed = false;
            }
        }
        if (in_view) kuvra_end();
    }
    records::MspRecord typical{};
    typical_loan().write(typical);
    const double library = library_installment(typical);
    const double memory = memory_installment(world->memory, typical);
    if (library != kTypicalInstallment || memory != kTypicalInstallment) {
        std::cerr << "typical loan: library " << library << ", in memory " << memory << ", expected "
                  << kTypicalInstallment << "\n";
        agreed = false;
    }
    return agreed;
}

// Binds the thread to `database` (a file path or a URI) and the world's trace file.
bool bind_to(const std::string& database) {
    if (kuvra_open(database.c_str(), world->trace.c_str()) == 0) return true;
    std::cerr << "kuvra_open failed: " << kuvra_error() << "\n";
    return false;
}

void call_library(benchmark::State& state, const std::string* database, const std::vector<records::MspRecord>* loans,
                  bool in_view) {
    if (!bind_to(*database)) {
        state.SkipWithError(kuvra_error());
        return;
    }
    unsigned char* msp = kuvra_record(KUVRA_MSP);
    std::size_t next = 0;
    bool viewing = false;
    for (auto _ : state) {
        if (in_view && !viewing) {
            if (kuvra_begin() != 0) {
                state.SkipWithError(kuvra_error());
                break;
            }
            viewing = true;
        }
        std::memcpy(msp, (*loans)[next].data(), KUVRA_MSP_SIZE);
        KUVRA();
        benchmark::DoNotOptimize(msp[KUVRA_MSP_Cuota]);
        if (++next == loans->size()) next = 0;
        if (viewing && next % kCallsPerView == 0) {
            kuvra_end();
            viewing = false;
        }
    }
    if (viewing) kuvra_end();
    state.SetItemsProcessed(state.iterations());
}

void call_memory(benchmark::State& state, const std::vector<records::MspRecord>* loans) {
    MemoryData& data = world->memory;
    std::size_t next = 0;
    for (auto _ : state) {
        data.MSP = (*loans)[next];
        kuvra::calc::calculate_installment(data);
        benchmark::DoNotOptimize(data.MSP[KUVRA_MSP_Cuota]);
        if (++next == loans->size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The console report, and then the ratio of target 2: one call inside a
// view, trace off, 3 payments, against the calculation alone.
class ReportWithRatios : public benchmark::ConsoleReporter {
public:
    ReportWithRatios() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            nanoseconds_[name] = run.GetAdjustedRealTime() * to_nanoseconds(run.time_unit);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ratio = [this](const std::string& numerator, const std::string& denominator) {
            const auto n = nanoseconds_.find(numerator);
            const auto d = nanoseconds_.find(denominator);
            if (n == nanoseconds_.end() || d == nanoseconds_.end() || d->second <= 0) return;
            std::printf("%-76s %6.2f\n", (numerator + " / " + denominator).c_str(), n->second / d->second);
        };
        std::printf("\nratios of real time per call\n");
        for (const Case& c : kCases) {
            ratio("KUVRA/" + c.name + "/in_view", "memory/" + c.name);
            ratio("KUVRA/" + c.name + "/outside_view", "memory/" + c.name);
        }
        std::printf("target: KUVRA/trace_off/payments:3/in_view at most 3 times memory/trace_off/payments:3\n");
        if (world->server.empty()) return;
        for (const Case& c : kCases) {
            ratio("KUVRA_pg/" + c.name + "/in_view", "KUVRA/" + c.name + "/in_view");
            ratio("KUVRA_pg/" + c.name + "/outside_view", "KUVRA/" + c.name + "/outside_view");
        }
        std::printf("target: KUVRA_pg/.../in_view at most 3 times KUVRA/.../in_view\n");
    }

private:
    static double to_nanoseconds(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond: return 1;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1;
    }
    std::map<std::string, double> nanoseconds_;
};

}  // namespace
}  // namespace kuvra_bench

int main(int argc, char** argv) {
    using namespace kuvra_bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    World w;
    world = &w;
    std::string pattern = (std::filesystem::temp_directory_path() / "kuvra-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    w.folder = pattern;
    w.database = w.folder / "bench.db";
    w.trace = w.folder / "trace.txt";
    for (const Case& c : kCases) {
        w.loans[c.name] = loan_records(make_group(w.scenario, c.prefix, c.concept_code, kLoansPerCase, c.payments));
    }
    const char* journal = std::getenv("KUVRA_BENCH_JOURNAL");
    const bool wal = journal == nullptr || std::string(journal) != "delete";
    int status = 0;
    try {
        w.scenario.write_database(w.database, wal);
        w.scenario.load_into(w.memory);
        const char* server = std::getenv("KUVRA_BENCH_POSTGRES");
        if (server != nullptr && *server != '\0') {
            w.server = server;
            w.scenario.write_server_database(w.server);
        }
        const std::string database = w.database.string();
        std::vector<const std::string*> databases{&database};
        if (!w.server.empty()) databases.push_back(&w.server);
        for (const std::string* checked : databases) {
            if (!bind_to(*checked) || !library_agrees_with_memory()) status = 1;
        }
        if (status == 0) {
            std::printf("library and in-memory run agree; typical loan %.0f; %s database%s\n", kTypicalInstallment,
                        wal ? "write-ahead log" : "rollback journal", w.server.empty() ? "" : " and the server");
            for (const Case& c : kCases) {
                const auto* loans = &w.loans[c.name];
                for (const std::string* on : databases) {
                    const std::string name = on == &database ? "KUVRA/" : "KUVRA_pg/";
                    benchmark::RegisterBenchmark((name + c.name + "/outside_view").c_str(), call_library, on, loans,
                                                 false);
                    benchmark::RegisterBenchmark((name + c.name + "/in_view").c_str(), call_library, on, loans, true);
                }
                benchmark::RegisterBenchmark(("memory/" + c.name).c_str(), call_memory, loans);
            }
            ReportWithRatios reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        status = 1;
    }
    kuvra_close();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(w.folder, ignored);
    return status;
}
