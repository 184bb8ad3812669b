#include "explain/pay_standing.hpp"

#include "base/output.hpp"
#include "base/text.hpp"

namespace kuvra::host {

namespace {

std::chrono::year_month_day day_of(const kuvra_schedule_row& row) {
    return {std::chrono::year{row.year}, std::chrono::month{static_cast<unsigned>(row.month)},
            std::chrono::day{static_cast<unsigned>(row.day)}};
}

}  // namespace

PayStanding pay_standing(Database& db, const Loan& loan, const Schedule& schedule) {
    PayStanding standing;
    View view(db);
    standing.last_pay_run = db.newest_pay_date();
    standing.lines = db.pay_lines_of(loan.key_a, loan.key_b);
    standing.arrears = db.arrears_of(loan.key_a, loan.key_b);
    if (!standing.last_pay_run || !schedule.available || schedule.rows.empty()) return standing;
    double balance = schedule.rows.front().opening;
    for (const auto& row : schedule.rows) {
        if (day_of(row) > *standing.last_pay_run) break;
        balance = row.closing;
    }
    standing.balance = balance + standing.arrears;
    return standing;
}

double owed_since_last_pay_run(const PayStanding& standing, const Schedule& schedule,
                               std::chrono::year_month_day date) {
    if (!standing.last_pay_run || !schedule.available) return 0;
    double owed = 0;
    for (const auto& row : schedule.rows) {
        const auto day = day_of(row);
        if (day > *standing.last_pay_run && day <= date) owed += row.paid;
    }
    return owed;
}

std::string pay_runs_text(const PayStanding& standing, const Schedule& schedule,
                          const std::optional<PayoffFigure>& payoff) {
    std::string out = "Pay runs\n";
    if (standing.lines.empty()) {
        out += standing.last_pay_run ? "(none listed this loan)\n" : "(none recorded)\n";
    } else {
        Table table({{"PAY DATE"}, {"ARREARS", Table::Align::right}, {"FALLING DUE", Table::Align::right},
                     {"DUE", Table::Align::right}, {"TAKEN", Table::Align::right},
                     {"SHORTFALL", Table::Align::right}, {"REASON"}});
        for (const auto& dated : standing.lines) {
            const PayLine& line = dated.line;
            table.add({format_date(dated.pay_date), format_real(line.arrears), format_real(line.falling_due),
                       format_real(line.due), format_real(line.taken), format_real(line.shortfall), line.reason});
        }
        out += table.render();
    }
    if (standing.balance) {
        out += "balance " + format_real(*standing.balance) + ": the schedule's balance after the last row due on or "
               "before the last pay run, of " + format_date(*standing.last_pay_run) + ", plus arrears " +
               format_real(standing.arrears) + "\n";
    }
    if (payoff && standing.last_pay_run) {
        const double owed = owed_since_last_pay_run(standing, schedule, payoff->date);
        out += "payoff on " + format_date(payoff->date) + " with the pay runs: " + format_real(payoff->total) +
               " + arrears " + format_real(standing.arrears) + " + " + format_real(owed) +
               " fallen due since the last pay run = " + format_real(payoff->total + standing.arrears + owed) + "\n";
    }
    return out;
}

nlohmann::ordered_json pay_runs_json(const PayStanding& standing) {
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    for (const auto& dated : standing.lines) {
        const PayLine& line = dated.line;
        runs.push_back({{"pay_date", format_date(dated.pay_date)},
                        {"arrears", json_number(line.arrears)},
                        {"falling_due", json_number(line.falling_due)},
                        {"due", json_number(line.due)},
                        {"taken", json_number(line.taken)},
                        {"shortfall", json_number(line.shortfall)},
                        {"reason", line.reason}});
    }
    nlohmann::ordered_json document;
    document["lines"] = runs;
    document["last_pay_run"] =
        standing.last_pay_run ? nlohmann::ordered_json(format_date(*standing.last_pay_run)) : nullptr;
    document["arrears"] = json_number(standing.arrears);
    document["balance"] = standing.balance ? json_number(*standing.balance) : nullptr;
    return document;
}

nlohmann::ordered_json payoff_pay_runs_json(const PayStanding& standing, const Schedule& schedule,
                                            const PayoffFigure& payoff) {
    const double owed = owed_since_last_pay_run(standing, schedule, payoff.date);
    return {{"arrears", json_number(standing.arrears)},
            {"owed_since_last_pay_run", json_number(owed)},
            {"total", json_number(payoff.total + standing.arrears + owed)}};
}

}  // namespace kuvra::host
