// Loans held for review in a shared run: each process holds those of the
// chunks it saves, as a run on a file holds them, and every other loan of
// the chunk is saved.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>

#include "shared_run_support.hpp"

namespace kuvra_test::shared {
namespace {

constexpr int kLoans = 2000;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SharedHeld, LoansHeldInTwoChunksKeepTheirsAndTheRestIsSaved) {
    const auto want = single_process_installments(kLoans);
    LoanDatabase db(kLoans);
    // Loans 100 and 1500, in the first and the fourth chunk of 500: an
    // installment period of 0, and scheduled payments worth more than the
    // loan.
    db.sql().exec(
        "UPDATE MSP SET AMORTIZACION = 0 WHERE KEY_A = 'L0000033' AND KEY_B = 'B1';"
        "INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) SELECT KEY_A, KEY_B, DATE + 30, Valor * 10, 'X' FROM MSP "
        "WHERE KEY_A = 'L0000500' AND KEY_B = 'B0'");
    db.claim_once_joined(2);
    TemporaryFolder folder;
    std::vector<std::unique_ptr<Process>> processes;
    for (int i = 0; i < 2; ++i) {
        processes.push_back(std::make_unique<Process>(
            std::vector<std::string>{"run", db.uri(), "--threads", "2", "--chunk-size", "500"},
            folder / ("run-" + std::to_string(i))));
    }
    const std::regex named(R"(kuvra: held for review: '([^']+)' '([^']+)': (.*))");
    std::map<std::string, std::string> held;
    int held_for_review = 0;
    for (auto& process : processes) {
        const int status = process->wait();
        const std::string output = process->output();
        int held_here = 0;
        for (const std::string& line : lines_of(output)) {
            std::smatch match;
            if (!std::regex_match(line, match, named)) continue;
            held[match[1].str() + "/" + match[2].str()] = match[3];
            ++held_here;
        }
        EXPECT_EQ(status, held_here > 0 ? 3 : 0) << output;
        held_for_review += held_here;
    }
    EXPECT_EQ(held_for_review, 2) << "each held loan named by the one process that saved its chunk";
    EXPECT_EQ(held, (std::map<std::string, std::string>{
                        {"L0000033/B1", "AMORTIZACION 0 is not above 0"},
                        {"L0000500/B0", held["L0000500/B0"]}}));
    EXPECT_TRUE(held["L0000500/B0"].starts_with("the installment -")) << held["L0000500/B0"];

    const auto saved = db.installments();
    EXPECT_EQ(saved.at("L0000033/B1"), "100.25") << "the held loans keep their old installment";
    EXPECT_EQ(saved.at("L0000500/B0"), "1500.25");
    std::int64_t differences = 0;
    auto others = want;
    others.erase("L0000033/B1");
    others.erase("L0000500/B0");
    auto saved_others = saved;
    saved_others.erase("L0000033/B1");
    saved_others.erase("L0000500/B0");
    const std::string first = first_difference(others, saved_others, differences);
    EXPECT_EQ(differences, 0) << first;
    EXPECT_EQ(db.saved_twice(), 0);
    EXPECT_EQ(status_of(db.uri())["state"], "done");
}

}  // namespace
}  // namespace kuvra_test::shared
