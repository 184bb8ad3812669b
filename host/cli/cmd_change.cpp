// `kuvra change FILE|URI KEY_A KEY_B --on D --skip N|--prepay X|--rate R|
// --period DAYS [--keep ...]`, `--undo`, and `kuvra change FILE --from CSV`:
// a loan's terms changed during its life (explain/cost/reamortization.hpp),
// its new installment computed by the library, previewed or saved with the
// version it replaces (db/terms_versions.hpp).
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/loan_rule.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/changed_installment.hpp"
#include "cli/changes_file.hpp"
#include "cli/commands.hpp"
#include "cli/loan_costing.hpp"
#include "cli/loan_terms.hpp"
#include "db/database.hpp"
#include "explain/explanation.hpp"
#include "explain/schedule_output.hpp"
#include "run/runs.hpp"
#include "runtime/text.h"

namespace kuvra::host {

namespace {

// One change asked for: of a loan's terms, or the undo of its newest.
struct ChangeRequest {
    std::string key_a;
    std::string key_b;
    std::optional<cost::TermsChange> change;  // none: an undo
    std::string value;                        // as given
    std::string where;                        // what a refusal names first: the flag's line, or the file's
};

struct ChangeDone {
    TermsVersion version;
    std::optional<cost::Reamortized> reamortized;  // none for an undo
    Schedule schedule;                             // of the terms after it
};

// A loan as the changes so far left it.
struct LoanState {
    Loan loan;
    std::vector<Payment> payments;
    std::vector<TermsVersion> versions;  // newest first
    LoanRows rows;
};

// The changes of one command, made one after another on the loans as the
// ones before left them, and saved together.
class Changes {
public:
    Changes(Database& db, std::optional<std::chrono::year_month_day> newest_pay_run)
        : db_(db), newest_pay_run_(newest_pay_run) {}

    // Reads every loan the requests name, and registers the rows their
    // calls will be on as far as they can be told ahead (each change blanks
    // the marks of the payments it finds in the balance), so that the
    // library binds to them all at once.
    void prepare(const std::vector<ChangeRequest>& requests) {
        std::map<std::pair<std::string, std::string>, std::optional<LoanRows>> predicted;
        for (const ChangeRequest& request : requests) {
            LoanState& state = state_of(request);
            auto [at, added] = predicted.try_emplace({request.key_a, request.key_b}, state.rows);
            std::optional<LoanRows>& rows = at->second;
            if (!rows) continue;
            if (!request.change) {
                rows.reset();  // an undo's rows are the version's
                continue;
            }
            calculator_.register_rows(*rows);
            rows = rows_from(*rows, request.change->on);
            calculator_.register_rows(*rows);
        }
    }

    ChangeDone make(const ChangeRequest& request) {
        LoanState& state = state_of(request);
        ChangeDone done = request.change ? change(state, request) : undo(state, request);
        apply(state, done.version);
        versions_.push_back(done.version);
        return done;
    }

    // Every change in one transaction; the versions get their numbers.
    std::vector<TermsVersion>& save() {
        db_.save_terms_versions(versions_);
        return versions_;
    }

private:
    [[noreturn]] void refuse(const ChangeRequest& request, const std::string& sentence) const {
        throw DataError(request.where + ": loan " + in_quotes(request.key_a) + " / " + in_quotes(request.key_b) + ": " +
                        sentence);
    }

    // The rows the new terms are computed on: those of the terms before
    // with the marks blanked of every payment on or before `on` that a call
    // would count (a marked one above 0). Where the loan's concept searches
    // payments these are the ones the change leaves out; where it does not,
    // the call counts none of them either way: so the rows give the
    // installment of the rows the change leaves, and can be told ahead.
    static LoanRows rows_from(LoanRows rows, std::chrono::year_month_day on) {
        for (Payment& payment : rows.payments) {
            if (payment.date <= on && payment.amount > 0 && !runtime::trim_trailing_spaces(payment.mark).empty()) {
                payment.mark.clear();
            }
        }
        return rows;
    }

    LoanState& state_of(const ChangeRequest& request) {
        const auto key = std::make_pair(request.key_a, request.key_b);
        if (auto found = loans_.find(key); found != loans_.end()) return found->second;
        View view(db_);
        const auto loan = db_.find_loan(request.key_a, request.key_b);
        if (!loan) refuse(request, "no such loan in the " + std::string(db_.noun()) + " " + db_.label());
        LoanState state;
        state.loan = *loan;
        state.payments = db_.payments_of(*loan);
        state.versions = db_.terms_versions(loan->key_a, loan->key_b);
        state.rows = rows_of(*loan);
        state.rows.payments = state.payments;
        return loans_.emplace(key, std::move(state)).first->second;
    }

    // The loan's concept and the settings under its codes, read once a
    // concept.
    LoanRows rows_of(const Loan& loan) {
        auto found = concepts_.find(loan.concept_code);
        if (found == concepts_.end()) {
            LoanRows rows;
            rows.loan_concept = db_.find_concept(loan.concept_code);
            if (rows.loan_concept) {
                if (!settings_) settings_ = db_.all_settings();
                for (const Setting& setting : *settings_) {
                    if (setting.concept_code == rows.loan_concept->installment_concept ||
                        setting.concept_code == rows.loan_concept->interest_concept) {
                        rows.settings.push_back(setting);
                    }
                }
            }
            found = concepts_.emplace(loan.concept_code, std::move(rows)).first;
        }
        return found->second;
    }

    ChangeDone change(LoanState& state, const ChangeRequest& request) {
        const cost::TermsChange& asked = *request.change;
        if (newest_pay_run_ && asked.on < *newest_pay_run_) {
            refuse(request, "the date " + format_date(asked.on) + " is before the newest pay run, of " +
                                format_date(*newest_pay_run_) + ", which deducted on the terms as they are");
        }
        const Loan& loan = state.loan;
        const TracedCall now = calculator_.call(state.rows, loan);
        if (now.held) refuse(request, "its terms as they are would be held for review: " + *now.held);
        if (!now.schedule.available || now.schedule.rows.empty()) {
            refuse(request, "it has no schedule to change: " + now.schedule.note);
        }
        const bool splits_equally = now.figures.equal_split != 0;
        const auto verdicts = payment_verdicts(loan, state.payments, now);
        std::vector<cost::PaymentCounted> counted;
        for (const PaymentVerdict& verdict : verdicts) counted.push_back({verdict.payment.date, verdict.counted});
        std::vector<std::chrono::year_month_day> installment_dates;
        for (const kuvra_schedule_row& row : now.schedule.rows) {
            if (row.kind == KUVRA_ROW_INSTALLMENT) installment_dates.push_back(row_due_date(row));
        }
        auto reamortized = cost::reamortize(loan, cost_schedule(loan, now.schedule, splits_equally), installment_dates,
                                            counted, now.installment, loan_arrears(db_, loan), asked, round_as_rows);
        if (!reamortized) refuse(request, reamortized.why_not());
        cost::Reamortized& result = reamortized.value();

        ChangeDone done;
        done.version.key_a = loan.key_a;
        done.version.key_b = loan.key_b;
        done.version.kind = std::string(cost::kind_name(asked.kind));
        done.version.on = format_date(asked.on);
        done.version.value = request.value;
        done.version.keep = std::string(cost::kept_name(asked.keep));
        done.version.before = terms_of(loan);
        const LoanRows after_rows = rows_from(state.rows, asked.on);
        for (const std::size_t place : result.left_out) {
            const Payment& payment = state.payments[place];
            done.version.marks.push_back({static_cast<std::uint32_t>(place), payment.amount, payment.mark, ""});
        }
        if (!result.settled) {
            if (!result.kept_installment) {
                if (const auto broken = broken_term(result.terms)) {
                    refuse(request, "the new terms are no loan: " + broken_text(result.terms, *broken));
                }
            }
            const auto call = calculator_.changed_installment(after_rows, result);
            if (!call) refuse(request, call.why_not());
            if (call->held) refuse(request, "the new terms would be held for review: " + *call->held);
            done.schedule = call->schedule;
        }
        done.version.after = terms_of(result.terms);
        done.reamortized = std::move(result);
        return done;
    }

    ChangeDone undo(LoanState& state, const ChangeRequest& request) {
        const TermsVersion* newest = undoable_version(state.versions);
        if (!newest) refuse(request, "it has no change to undo");
        if (!same_terms(terms_of(state.loan), newest->after)) {
            refuse(request, "its terms are no longer those its change " + std::to_string(newest->version) +
                                " left (" + terms_line(newest->after) + "), so it cannot be undone");
        }
        ChangeDone done;
        done.version.key_a = state.loan.key_a;
        done.version.key_b = state.loan.key_b;
        done.version.kind = "undo";
        done.version.on = newest->on;
        done.version.undoes = newest->version;
        done.version.before = newest->after;
        done.version.after = newest->before;
        for (const MarkChange& mark : newest->marks) {
            done.version.marks.push_back({mark.place, mark.amount, mark.after, mark.before});
        }
        Loan restored = state.loan;
        set_terms(restored, newest->before);
        LoanRows rows = state.rows;
        for (const MarkChange& mark : done.version.marks) {
            if (mark.place < rows.payments.size()) rows.payments[mark.place].mark = mark.after;
        }
        const TracedCall call = calculator_.call(rows, restored);
        done.schedule = call.schedule;
        return done;
    }

    // The loan as the version leaves it, for the changes after it.
    static void apply(LoanState& state, const TermsVersion& version) {
        set_terms(state.loan, version.after);
        for (const MarkChange& mark : version.marks) {
            if (mark.place < state.payments.size()) state.payments[mark.place].mark = mark.after;
        }
        state.rows.payments = state.payments;
        TermsVersion kept = version;
        kept.version = state.versions.empty() ? 1 : state.versions.front().version + 1;
        state.versions.insert(state.versions.begin(), std::move(kept));
    }

    Database& db_;
    std::optional<std::chrono::year_month_day> newest_pay_run_;
    LoanCalculator calculator_;
    std::map<std::pair<std::string, std::string>, LoanState> loans_;
    std::map<std::string, LoanRows> concepts_;
    std::optional<std::vector<Setting>> settings_;
    std::vector<TermsVersion> versions_;
};

nlohmann::ordered_json done_json(const ChangeDone& done, bool saved, bool with_schedule) {
    nlohmann::ordered_json document;
    document["key_a"] = done.version.key_a;
    document["key_b"] = done.version.key_b;
    const nlohmann::ordered_json version = version_json(done.version);
    for (auto field = version.begin(); field != version.end(); ++field) document[field.key()] = field.value();
    if (!saved) {
        document["version"] = nullptr;
        document["at"] = nullptr;
    }
    if (done.reamortized) {
        document["balance"] = json_number(done.reamortized->balance);
        document["balance_quote"] = cost::payoff_text(done.reamortized->quote);
        document["arrears"] = json_number(done.reamortized->arrears);
        document["capitalized_interest"] = json_number(done.reamortized->capitalized);
        document["settled"] = done.reamortized->settled;
    } else {
        document["balance"] = nullptr;
    }
    document["payments_left_out"] = done.version.marks.size();
    if (with_schedule) {
        add_schedule_json(document, done.schedule);
        document["period_rate"] = json_number(done.schedule.period_rate);
    }
    return document;
}

std::string done_text(const ChangeDone& done) {
    std::string text = "Loan " + done.version.key_a + " / " + done.version.key_b + ": " + version_summary(done.version) + "\n";
    if (done.reamortized) {
        text += "balance on " + done.version.on + ": " + cost::payoff_text(done.reamortized->quote);
        if (done.reamortized->arrears != 0) text += " + " + format_real(done.reamortized->arrears) + " arrears";
        text += "\n";
        if (done.reamortized->capitalized != 0) {
            text += "interest over the skipped installments, added to the balance: " +
                    format_real(done.reamortized->capitalized) + "\n";
        }
        if (done.reamortized->settled) text += "the prepayment settles the loan\n";
    }
    if (!done.version.marks.empty()) {
        text += counted(static_cast<std::int64_t>(done.version.marks.size()), "scheduled payment", "scheduled payments") +
                (done.version.undoes ? " counted again\n" : " on or before the date left out: in the balance already\n");
    }
    text += terms_table(done.version.before, done.version.after);
    return text;
}

std::vector<ChangeRequest> requests_of(const ChangeArguments& arguments) {
    if (arguments.from) {
        if (arguments.key_a || arguments.key_b || arguments.on || arguments.skip || arguments.prepay || arguments.rate ||
            arguments.period || arguments.keep || arguments.undo) {
            throw UsageError("--from: goes with FILE alone, each change in the file's lines");
        }
        std::vector<ChangeRequest> requests;
        for (const ChangeLine& line : read_changes_file(*arguments.from)) {
            ChangeRequest request{line.key_a, line.key_b, line.change, line.value, line.where};
            requests.push_back(std::move(request));
        }
        return requests;
    }
    if (!arguments.key_a || !arguments.key_b) throw UsageError("KEY_A and KEY_B: the loan is required, or --from");
    ChangeRequest request;
    request.key_a = *arguments.key_a;
    request.key_b = *arguments.key_b;
    const int kinds = (arguments.skip ? 1 : 0) + (arguments.prepay ? 1 : 0) + (arguments.rate ? 1 : 0) +
                      (arguments.period ? 1 : 0) + (arguments.undo ? 1 : 0);
    if (kinds != 1) throw UsageError("one of --skip, --prepay, --rate, --period or --undo is required, and only one");
    if (arguments.undo) {
        if (arguments.on || arguments.keep) throw UsageError("--undo: takes neither --on nor --keep");
        request.where = "--undo";
        return {request};
    }
    if (!arguments.on) throw UsageError("--on: the date of the change is required");
    const auto [flag, kind, text] = [&]() -> std::tuple<const char*, cost::TermsChangeKind, std::string> {
        if (arguments.skip) return {"--skip", cost::TermsChangeKind::skip, *arguments.skip};
        if (arguments.prepay) return {"--prepay", cost::TermsChangeKind::prepay, *arguments.prepay};
        if (arguments.rate) return {"--rate", cost::TermsChangeKind::rate, *arguments.rate};
        return {"--period", cost::TermsChangeKind::period, *arguments.period};
    }();
    request.change = terms_change(flag, kind, text, date_value("--on", *arguments.on), arguments.keep);
    request.value = text;
    request.where = flag;
    return {request};
}

}  // namespace

int change_command(const ChangeArguments& arguments) {
    const auto wait = wait_value(arguments.wait);
    const std::string& database = database_argument("FILE", arguments.file);
    const std::vector<ChangeRequest> requests = requests_of(arguments);
    auto db = arguments.dry_run ? open_database(database, wait) : open_database_to_write(database, wait, "kuvra change");
    if (const auto run = last_run(database, wait); run && run->state == "running" && !run->abandoned) {
        throw DataError(db->label() + ": run " + std::to_string(run->id) +
                        " is under way: a loan's terms change between runs, never during one");
    }
    Changes changes(*db, newest_pay_run(*db));
    changes.prepare(requests);
    std::vector<ChangeDone> done;
    for (const ChangeRequest& request : requests) done.push_back(changes.make(request));
    const bool save = !arguments.dry_run;
    if (save) {
        const std::vector<TermsVersion>& saved = changes.save();
        for (std::size_t index = 0; index < done.size(); ++index) done[index].version = saved[index];
    }

    const bool batch = arguments.from.has_value();
    if (arguments.json) {
        if (!batch) {
            print_json(done_json(done.front(), save, true));
            return exit_ok;
        }
        nlohmann::ordered_json document;
        document["saved"] = save;
        document["changes"] = nlohmann::ordered_json::array();
        for (const ChangeDone& each : done) document["changes"].push_back(done_json(each, save, false));
        print_json(document);
        return exit_ok;
    }
    if (batch) {
        std::string text;
        for (const ChangeDone& each : done) {
            text += each.version.key_a + " / " + each.version.key_b + ": " + version_summary(each.version) + ", " +
                    installment_change_text(each.version) + "\n";
        }
        print(text);
        tell(save ? "saved " + counted(static_cast<std::int64_t>(done.size()), "change", "changes") +
                        " in one transaction in " + db->label()
                  : "dry run: " + counted(static_cast<std::int64_t>(done.size()), "change", "changes") +
                        " computed, nothing saved");
        return exit_ok;
    }
    print(done_text(done.front()));
    tell(save ? "saved as version " + std::to_string(done.front().version.version) + " of the loan's terms in " +
                    db->label()
              : "dry run: nothing saved");
    return exit_ok;
}

}  // namespace kuvra::host
