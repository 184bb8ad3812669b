#include <unistd.h>

#include <array>
#include <set>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/table_summary.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/output.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

// Redraws the bar every so many rows, not on each one.
constexpr std::uint64_t rows_per_redraw = 4096;

class CopyProgress {
public:
    CopyProgress(std::uint64_t total, bool shown) : start_(std::chrono::steady_clock::now()) {
        if (shown) bar_.emplace(total, "rows");
    }
    void row() {
        if (++done_ % rows_per_redraw == 0 && bar_) bar_->draw(done_, std::chrono::steady_clock::now() - start_);
    }
    void finish() {
        if (bar_) bar_->finish();
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::optional<ProgressBar> bar_;
    std::uint64_t done_ = 0;
};

// The length of the valid UTF-8 sequence at the start of `text`: 0 when
// its first byte starts none (a stray continuation byte, an overlong form,
// a surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong form
        if (lead == 0xed) high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // no overlong form
        if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    }
    return length;
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence(text.substr(at));
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// A text in quotes as messages show it (see in_quotes), each byte that
// starts no UTF-8 sequence written as \xNN, so that the line stays text.
std::string shown(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence(text.substr(at));
        if (length == 0) {
            static constexpr char hex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(text[at]);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            ++at;
            continue;
        }
        const std::string quoted = in_quotes(text.substr(at, length));
        out.append(quoted, 1, quoted.size() - 2);
        at += length;
    }
    return "'" + out + "'";
}

// A source row as a message names it: its table and keys.
std::string row_named(const Concept& cmp) { return "table CMP (CODE " + shown(cmp.code) + ")"; }
std::string row_named(const Setting& setting) {
    return "table SETTINGS (CONCEPT " + shown(setting.concept_code) + ", KEY " + shown(setting.key) + ")";
}
std::string row_named(const Payment& payment) {
    return "table LIB (KEY_A " + shown(payment.key_a) + ", KEY_B " + shown(payment.key_b) + ")";
}
std::string row_named(const Loan& loan) {
    return "table MSP (KEY_A " + shown(loan.key_a) + ", KEY_B " + shown(loan.key_b) + ")";
}

// The texts of a row, each with its column; no copies.
struct TextField {
    const char* column;
    const std::string& value;
};
std::array<TextField, 3> text_fields(const Concept& cmp) {
    return {{{"CODE", cmp.code}, {"CPTO_K", cmp.installment_concept}, {"CPTO_I", cmp.interest_concept}}};
}
std::array<TextField, 3> text_fields(const Setting& setting) {
    return {{{"CONCEPT", setting.concept_code}, {"KEY", setting.key}, {"VALUE", setting.value}}};
}
std::array<TextField, 3> text_fields(const Payment& payment) {
    return {{{"KEY_A", payment.key_a}, {"KEY_B", payment.key_b}, {"MARK", payment.mark}}};
}
std::array<TextField, 4> text_fields(const Loan& loan) {
    return {{{"KEY_A", loan.key_a}, {"KEY_B", loan.key_b}, {"CMP_CODE", loan.concept_code}, {"CALENDAR", loan.calendar}}};
}

// What a target holds beyond the rules both schemas keep, which the
// source's check has enforced already. An SQLite file holds any bytes in a
// text; a server takes texts in its client encoding, UTF-8, only. The row
// is named before it is sent: a server reports a bad row of a COPY only
// when the COPY ends, without saying which.
class TargetFit {
public:
    TargetFit(const Database& target, std::string source)
        : utf8_only_(!target.holds_any_bytes_as_text()), source_(std::move(source)) {}

    template <class Row>
    void check(const Row& row) const {
        if (!utf8_only_) return;
        for (const auto& field : text_fields(row)) {
            if (is_utf8(field.value)) continue;
            throw DataError(source_ + ": " + row_named(row) + ": " + field.column + " " + shown(field.value) +
                            " is not UTF-8 text, which a PostgreSQL table cannot hold; nothing was copied");
        }
    }

private:
    bool utf8_only_;
    std::string source_;
};

// The loans a copy carries as they are although they break the rule of
// what a loan is (base/loan_rule.hpp): older rows, or rows another program
// wrote. A copy never rewrites a row; it says how many loans a run will
// hold for their terms, and names the first.
class RuleBreaches {
public:
    void concept_row(const Concept& cmp) { concepts_.insert(cmp.code); }
    void payment_row(const Payment& payment) {
        if (const auto broken = broken_payment(payment.amount)) {
            note(payment.key_a, payment.key_b, broken_payment_text(payment.date, payment.amount, *broken));
        }
    }
    void loan_row(const Loan& loan) {
        if (const auto broken = broken_term(loan)) {
            note(loan.key_a, loan.key_b, broken_text(loan, *broken));
        } else if (!concepts_.contains(loan.concept_code)) {
            note(loan.key_a, loan.key_b, no_such_concept_text(loan.concept_code));
        }
    }
    std::uint64_t count() const { return count_; }
    // One line on standard error, once the copy is done.
    void tell_them(const std::string& target) const {
        if (count_ == 0) return;
        tell("copied " + counted(static_cast<std::int64_t>(count_), "loan", "loans") +
             " as they are whose terms break the rule of what a loan is, which a run holds for review (kuvra run " +
             shell_word(target) + " --dry-run names each); the first: " + first_);
    }

private:
    void note(const std::string& key_a, const std::string& key_b, const std::string& reason) {
        if (count_++ == 0) first_ = in_quotes(key_a) + " " + in_quotes(key_b) + ": " + reason;
    }
    std::set<std::string> concepts_;
    std::string first_;
    std::uint64_t count_ = 0;
};

}  // namespace

int copy_command(const CopyArguments& arguments) {
    database_argument("SOURCE", arguments.source);
    database_argument("TARGET", arguments.target);
    auto source = open_database(arguments.source, default_wait);
    // Every row is checked before anything is written.
    source->validate();
    // One snapshot of the source for its summary and the rows copied.
    View snapshot(*source);
    const auto expected = summarize(*source);
    const auto expected_history = summarize_history(*source);
    const auto expected_terms = summarize_terms(*source);
    const auto expected_ledger = summarize_pay_ledger(*source);
    std::uint64_t total = 0;
    for (const auto& table : expected) total += table.rows;

    CopyProgress progress(total, ::isatty(STDERR_FILENO) == 1);
    RuleBreaches breaches;
    std::vector<TableSummary> copied;
    HistorySummary copied_history;
    TermsSummary copied_terms;
    PayLedgerSummary copied_ledger;
    fill_database(
        arguments.target, default_wait, arguments.replace,
        [&](Database& target) {
            if (target.holds_kuvra_rows() && !arguments.replace) {
                throw DataError(target.label() +
                                ": holds kuvra rows already and is left as it is; --replace replaces them");
            }
            return true;
        },
        [&](Database& target, RowWriter& writer) {
            const TargetFit fit(target, source->label());
            const auto carry = [&](const auto& row) {
                fit.check(row);
                writer.add(row);
                progress.row();
            };
            source->scan({[&](const Concept& cmp) {
                              breaches.concept_row(cmp);
                              carry(cmp);
                          },
                          carry,
                          [&](const Payment& payment) {
                              breaches.payment_row(payment);
                              carry(payment);
                          },
                          [&](const Loan& loan) {
                              breaches.loan_row(loan);
                              carry(loan);
                          }});
            // The history of changes, part by part, as the source keeps it.
            source->each_history_part([&](const HistoryPart& part) { writer.add(part); });
            // The versions of the loans' terms, as the source keeps them.
            source->each_terms_version([&](const TermsVersion& version) { writer.add(version); });
            // The ledger of pay runs: each run's row before its lines.
            for (const PayRunRecord& run : source->pay_runs()) {
                writer.add(run);
                source->each_pay_line(run.pay_date, [&](const PayLine& line) { writer.add(run.pay_date, line); });
            }
            source->each_settlement([&](const Settlement& settlement) { writer.add(settlement); });
            progress.finish();
            // The target read back inside its transaction: a copy that
            // differs is never committed.
            writer.flush();
            copied = summarize(target);
            copied_history = summarize_history(target);
            copied_terms = summarize_terms(target);
            copied_ledger = summarize_pay_ledger(target);
            if (copied != expected || copied_history != expected_history || copied_terms != expected_terms ||
                copied_ledger != expected_ledger) {
                throw DataError(target.label() + ": the rows written differ from " + source->label() +
                                "'s; nothing was written");
            }
        },
        "kuvra copy");

    breaches.tell_them(database_label(arguments.target));
    if (arguments.json) {
        nlohmann::ordered_json document;
        document["source"] = source->label();
        document["target"] = database_label(arguments.target);
        document["tables"] = nlohmann::ordered_json::array();
        for (const auto& table : copied) {
            document["tables"].push_back(
                {{"table", table_name(table.table)}, {"rows", table.rows}, {"sha256", table.sha256}});
        }
        document["history"] = {{"parts", copied_history.parts},
                               {"changes", copied_history.changes},
                               {"sha256", copied_history.sha256}};
        document["terms"] = {{"versions", copied_terms.versions}, {"sha256", copied_terms.sha256}};
        document["pay_runs"] = {{"runs", copied_ledger.runs},
                                {"lines", copied_ledger.lines},
                                {"settlements", copied_ledger.settlements},
                                {"sha256", copied_ledger.sha256}};
        document["held_by_a_run"] = breaches.count();
        print_json(document);
        return exit_ok;
    }
    Table table({{"TABLE"}, {"ROWS", Table::Align::right}, {"SHA-256"}});
    for (const auto& summary : copied) {
        table.add({table_name(summary.table), std::to_string(summary.rows), summary.sha256});
    }
    std::string history;
    if (copied_history.parts > 0) {
        history = "history of changes: " + counted(copied_history.changes, "change", "changes") + " in " +
                  counted(copied_history.parts, "part", "parts") + ", SHA-256 " + copied_history.sha256 + "\n";
    }
    if (copied_terms.versions > 0) {
        history += "versions of the loans' terms: " + std::to_string(copied_terms.versions) + ", SHA-256 " +
                   copied_terms.sha256 + "\n";
    }
    if (copied_ledger.runs + copied_ledger.settlements > 0) {
        history += "pay runs: " + counted(static_cast<std::int64_t>(copied_ledger.runs), "pay run", "pay runs") +
                   " with " + counted(static_cast<std::int64_t>(copied_ledger.lines), "line", "lines") + ", " +
                   counted(static_cast<std::int64_t>(copied_ledger.settlements), "settlement", "settlements") +
                   ", SHA-256 " + copied_ledger.sha256 + "\n";
    }
    print("Copied " + source->label() + " to " + database_label(arguments.target) + "\n" + table.render() + history);
    return exit_ok;
}

}  // namespace kuvra::host
