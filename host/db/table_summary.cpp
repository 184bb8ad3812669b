#include "db/table_summary.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "db/field_line.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

FieldLine line() {
    return FieldLine('|', [](std::string& out, std::string_view text) { out += in_quotes(text); }, "NULL");
}

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw DataError("cannot compute a SHA-256 checksum");
        }
    }
    void add_line(const std::string& line) {
        EVP_DigestUpdate(context_.get(), line.data(), line.size());
        EVP_DigestUpdate(context_.get(), "\n", 1);
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &size);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

std::string row_line(const Concept& cmp) { return line().row(cmp).take(); }
std::string row_line(const Setting& setting) { return line().row(setting).take(); }
std::string row_line(const Payment& payment) { return line().row(payment).take(); }
std::string row_line(const Loan& loan, bool with_installment) { return line().row(loan, with_installment).take(); }

std::vector<TableSummary> summarize(Database& db) {
    std::vector<TableSummary> summaries;
    Sha256 hashes[4];
    std::uint64_t rows[4] = {};
    const auto take = [&](KuvraTable table, const std::string& line) {
        const auto index = static_cast<std::size_t>(table);
        hashes[index].add_line(line);
        ++rows[index];
    };
    db.scan({[&](const Concept& cmp) { take(KuvraTable::CMP, row_line(cmp)); },
             [&](const Setting& setting) { take(KuvraTable::SETTINGS, row_line(setting)); },
             [&](const Payment& payment) { take(KuvraTable::LIB, row_line(payment)); },
             [&](const Loan& loan) { take(KuvraTable::MSP, row_line(loan, true)); }});
    for (const KuvraTable table : kuvra_tables) {
        const auto index = static_cast<std::size_t>(table);
        summaries.push_back({table, rows[index], hashes[index].hex()});
    }
    return summaries;
}

HistorySummary summarize_history(Database& db) {
    HistorySummary summary;
    Sha256 hash;
    db.each_history_part([&](const HistoryPart& part) {
        hash.add_line(history_line(part));
        ++summary.parts;
        summary.changes += static_cast<std::uint64_t>(part.changes);
    });
    summary.sha256 = hash.hex();
    return summary;
}

TermsSummary summarize_terms(Database& db) {
    TermsSummary summary;
    Sha256 hash;
    db.each_terms_version([&](const TermsVersion& version) {
        hash.add_line(terms_version_line(version));
        ++summary.versions;
    });
    summary.sha256 = hash.hex();
    return summary;
}

PayLedgerSummary summarize_pay_ledger(Database& db) {
    PayLedgerSummary summary;
    Sha256 hash;
    for (const PayRunRecord& run : db.pay_runs()) {
        hash.add_line(line()
                          .date(run.pay_date)
                          .date(run.since)
                          .text(run.inputs)
                          .text(run.token)
                          .whole(run.employees)
                          .whole(run.loans)
                          .real(run.due)
                          .real(run.taken)
                          .real(run.shortfall)
                          .take());
        ++summary.runs;
        db.each_pay_line(run.pay_date, [&](const PayLine& l) {
            hash.add_line(line()
                              .text(l.key_a)
                              .text(l.key_b)
                              .real(l.arrears)
                              .real(l.falling_due)
                              .real(l.due)
                              .real(l.taken)
                              .real(l.shortfall)
                              .text(l.reason)
                              .take());
            ++summary.lines;
        });
    }
    db.each_settlement([&](const Settlement& s) {
        hash.add_line(line()
                          .text(s.key_a)
                          .text(s.key_b)
                          .date(s.date)
                          .real(s.final_pay)
                          .real(s.payoff)
                          .real(s.taken)
                          .real(s.residual)
                          .take());
        ++summary.settlements;
    });
    summary.sha256 = hash.hex();
    return summary;
}

std::vector<std::string> contents(Database& db) {
    std::vector<std::string> lines;
    const auto take = [&](const char* table, std::string line) { lines.push_back(table + ("|" + line)); };
    db.scan({[&](const Concept& cmp) { take("CMP", row_line(cmp)); },
             [&](const Setting& setting) { take("SETTINGS", row_line(setting)); },
             [&](const Payment& payment) { take("LIB", row_line(payment)); },
             [&](const Loan& loan) { take("MSP", row_line(loan, false)); }});
    return lines;
}

}  // namespace kuvra::host
