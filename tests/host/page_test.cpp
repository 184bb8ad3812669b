// The printable page of `--html FILE`, loaded from its file in a real
// headless browser (Debian's chromium; KUVRA_CHROMIUM names another
// binary) and printed by it to PDF, which poppler-utils' pdftotext and
// pdftoppm read back: the schedule table's rows and the chart in the
// rendered DOM, keys and codes from the database holding markup shown as
// text and never run, and a page that cannot be written leaving no file.
// Loans of several kinds: the chart's two panels, each with its own amount
// axis, ticks and scale, and a legend of what it draws; amounts grouped in
// thousands and equal to show's; the conventions that apply to the loan and
// no others, the stored installment, why a principal is negative. Printed:
// each page naming the loan with its number and the count, the first where
// the figures come from, the cost beside the installment, trace lines that
// wrap indented, the chart's bars visible, and no last page a few lines
// alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// A program on PATH; empty when there is none.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The browser: KUVRA_CHROMIUM, or chromium on PATH. Empty when there is none.
fs::path browser() {
    if (const char* named = std::getenv("KUVRA_CHROMIUM"); named != nullptr && *named != 0) return named;
    return on_path("chromium");
}

// The browser run on `page` with `actions`, with a profile of its own,
// nothing fetched in the background and no sandbox only when running as
// root (where chromium refuses it).
Outcome browse(const fs::path& page, const std::vector<std::string>& actions) {
    const fs::path program = browser();
    if (program.empty()) {
        ADD_FAILURE() << "no browser: install chromium (scripts/setup) or set KUVRA_CHROMIUM";
        return {};
    }
    Scratch profile;
    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile.path().string()};
    if (geteuid() == 0) flags.push_back("--no-sandbox");
    flags.insert(flags.end(), actions.begin(), actions.end());
    flags.push_back("file://" + fs::absolute(page).string());
    const Outcome outcome = run_program(program, flags);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome;
}

// The DOM that the browser builds from `page`, serialized.
std::string rendered_dom(const fs::path& page) {
    const Outcome outcome = browse(page, {"--dump-dom"});
    EXPECT_NE(outcome.out.find("</html>"), std::string::npos) << outcome.err;
    return outcome.out;
}

// The number of pages of `page` printed to `pdf` by the browser, as the
// page's print style lays it out (0 when nothing was printed). The
// browser's own header and footer are off: what the margins hold is the
// page's.
int printed_pages(const fs::path& page, const fs::path& pdf) {
    const Outcome outcome = browse(page, {"--no-pdf-header-footer", "--print-to-pdf=" + pdf.string()});
    if (!fs::exists(pdf)) {
        ADD_FAILURE() << "no PDF printed: " << outcome.err;
        return 0;
    }
    const std::string bytes = file_bytes(pdf);
    EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
    // Each page is an object of type /Page; the tree above them is /Pages.
    int pages = 0;
    const std::string page_type = "/Type /Page";
    for (auto at = bytes.find(page_type); at != std::string::npos; at = bytes.find(page_type, at + 1)) {
        if (bytes.compare(at + page_type.size(), 1, "s") != 0) ++pages;
    }
    return pages;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::vector<std::smatch> matches(const std::string& text, const std::regex& pattern) {
    return {std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()};
}

// The part of `text` after the first `start`, up to the next `end`.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
    const auto from = text.find(start);
    if (from == std::string::npos) return {};
    const auto to = text.find(end, from + start.size());
    return text.substr(from + start.size(), to == std::string::npos ? std::string::npos : to - from - start.size());
}

// Text of markup with its character references read back.
std::string unescaped(std::string text) {
    for (const auto& [reference, character] :
         {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""}, std::pair{"&apos;", "'"},
          std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}}) {
        const std::string from = reference;
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, from.size(), character);
        }
    }
    return text;
}

// What the page holds, by the browser's reading of it.
void expect_self_contained(const fs::path& page) {
    const std::string html = file_bytes(page);
    for (const char* fetch : {"<script", "<link", " src=", " href=", "url(", "@import"}) {
        EXPECT_EQ(html.find(fetch), std::string::npos) << "the page must fetch nothing: " << fetch;
    }
}

// What a command writes beside a page of `page`'s: one line naming it by
// its absolute path.
std::string wrote(const fs::path& page) { return "kuvra: wrote the page " + page.string() + "\n"; }

// ---- The printed pages, read back ----------------------------------------

struct PrintedWord {
    double x_min, y_min, x_max, y_max;  // points from the page's top left corner
    std::string text;
};
using PrintedLine = std::vector<PrintedWord>;

std::string words_of(const PrintedLine& line) {
    std::string read;
    for (std::size_t i = 0; i < line.size(); ++i) read += (i > 0 ? " " : "") + line[i].text;
    return read;
}

struct PrintedPage {
    double width = 0, height = 0;
    std::vector<PrintedLine> lines;  // in reading order

    // Every line, one a line.
    std::string text() const {
        std::string all;
        for (const auto& line : lines) all += words_of(line) + "\n";
        return all;
    }
    // The first line whose words hold `words`; none: nullptr.
    const PrintedLine* line_with(const std::string& words) const {
        for (const auto& line : lines) {
            if (words_of(line).find(words) != std::string::npos) return &line;
        }
        return nullptr;
    }
};

// The pages of `pdf` as pdftotext (poppler-utils) lays out their words.
std::vector<PrintedPage> printed_text(const fs::path& pdf) {
    const fs::path program = on_path("pdftotext");
    if (program.empty()) {
        ADD_FAILURE() << "no pdftotext: install poppler-utils (scripts/setup)";
        return {};
    }
    const Outcome read = run_program(program, {"-bbox-layout", pdf.string(), "-"});
    EXPECT_EQ(read.status, 0) << read.err;
    const std::regex page_start("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\">");
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    std::vector<PrintedPage> pages;
    std::istringstream lines(read.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (std::regex_search(line, found, page_start)) {
            pages.push_back({std::stod(found[1].str()), std::stod(found[2].str()), {}});
        } else if (line.find("<line ") != std::string::npos && !pages.empty()) {
            pages.back().lines.emplace_back();
        } else if (std::regex_search(line, found, word) && !pages.empty() && !pages.back().lines.empty()) {
            pages.back().lines.back().push_back({std::stod(found[1].str()), std::stod(found[2].str()),
                                                 std::stod(found[3].str()), std::stod(found[4].str()),
                                                 unescaped(found[5].str())});
        }
    }
    return pages;
}

struct Colour {
    int red, green, blue;
};
// The chart's, as the page's style sheet draws them.
constexpr Colour balance_colour{0x1f, 0x4e, 0x99}, principal_colour{0x6a, 0x9f, 0x58}, interest_colour{0xd9, 0x8c, 0x3f};

// How many dots of page `number` (from 1) of `pdf`, drawn by pdftoppm at
// 100 dots an inch, have each colour (every part within 24 of it).
std::vector<std::size_t> dots_of(const fs::path& pdf, int number, const std::vector<Colour>& colours) {
    std::vector<std::size_t> counts(colours.size());
    const fs::path program = on_path("pdftoppm");
    if (program.empty()) {
        ADD_FAILURE() << "no pdftoppm: install poppler-utils (scripts/setup)";
        return counts;
    }
    const fs::path image = pdf.parent_path() / "drawn";
    const Outcome drawn = run_program(program, {"-r", "100", "-f", std::to_string(number), "-l", std::to_string(number),
                                                "-singlefile", pdf.string(), image.string()});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    // A binary PPM: "P6", its width, height and 255, one blank, then RGB.
    std::ifstream in(image.string() + ".ppm", std::ios::binary);
    std::string magic;
    std::size_t width = 0, height = 0, most = 0;
    in >> magic >> width >> height >> most;
    in.get();
    EXPECT_EQ(magic, "P6");
    std::string dots(width * height * 3, '\0');
    in.read(dots.data(), static_cast<std::streamsize>(dots.size()));
    EXPECT_TRUE(in) << "a short image of page " << number;
    for (std::size_t at = 0; at + 2 < dots.size(); at += 3) {
        const int red = static_cast<unsigned char>(dots[at]), green = static_cast<unsigned char>(dots[at + 1]),
                  blue = static_cast<unsigned char>(dots[at + 2]);
        for (std::size_t c = 0; c < colours.size(); ++c) {
            if (std::abs(red - colours[c].red) <= 24 && std::abs(green - colours[c].green) <= 24 &&
                std::abs(blue - colours[c].blue) <= 24) {
                ++counts[c];
            }
        }
    }
    return counts;
}

// The program's version, as --version names it first.
std::string program_version() {
    const Outcome version = run_kuvra({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    return between(version.out, "kuvra ", "\n");
}

// A time as the page writes it, YYYY-MM-DDTHH:MM:SSZ.
std::string utc_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto second = floor<seconds>(at);
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// A command that writes a page, and when it ran.
struct Made {
    Outcome outcome;
    std::chrono::system_clock::time_point before, after;
};

Made make_page(const std::vector<std::string>& arguments, const Launch& launch = {}) {
    Made made;
    made.before = std::chrono::system_clock::now();
    made.outcome = run_kuvra(arguments, launch);
    made.after = std::chrono::system_clock::now();
    return made;
}

// The page printed, read back: each page names the loan (`title`) with its
// number and the count at the top, and at its foot when it was made (while
// the command ran) by this program; the first says where the figures come
// from (`origin`); and a last page after the first is filled at least a
// fifth of the way down, never a few lines alone.
void expect_pages_traced(const std::vector<PrintedPage>& pages, const std::string& title, const std::string& origin,
                         const Made& made) {
    ASSERT_FALSE(pages.empty());
    const std::regex stamp("made ([0-9T:Z-]+) by kuvra ([0-9.]+) \\(library ([0-9.]+)\\)");
    const std::string version = program_version();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("printed page " + std::to_string(i + 1));
        const std::string text = pages[i].text();
        EXPECT_NE(text.find(title + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("page " + std::to_string(i + 1) + " of " + std::to_string(pages.size()) + "\n"),
                  std::string::npos)
            << text;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, stamp)) << text;
        EXPECT_GE(found[1].str(), utc_text(made.before));
        EXPECT_LE(found[1].str(), utc_text(made.after));
        EXPECT_EQ(found[2].str(), version);
        EXPECT_EQ(found[3].str(), version);
    }
    // The origin's paragraph may wrap: its words follow the heading's.
    std::string first = pages.front().text();
    std::replace(first.begin(), first.end(), '\n', ' ');
    EXPECT_NE(first.find(title + " " + origin + "; made "), std::string::npos) << first;
    if (pages.size() > 1) {
        const PrintedPage& last = pages.back();
        double lowest = 0;
        for (const auto& line : last.lines) {
            // Between what the top and the foot margins repeat.
            if (line.front().y_min > 40 && line.front().y_max < last.height - 40) {
                lowest = std::max(lowest, line.front().y_max);
            }
        }
        EXPECT_GE(lowest / last.height, 0.2) << last.text();
    }
}

// In print, each trace line of `trace` starts at one left edge, and where
// one wraps (at least one must) its continuation starts indented past it.
void expect_trace_indented(const std::vector<PrintedPage>& pages, const std::vector<std::string>& trace) {
    struct Word {
        std::string text;
        bool starts_line;
    };
    std::vector<Word> words;
    for (const auto& line : trace) {
        std::istringstream in(line);
        bool first = true;
        for (std::string word; in >> word; first = false) words.push_back({word, first});
    }
    // The printed lines that continue the trace's words, in order; others
    // (the rest of the page, the margins) are passed over.
    std::vector<double> starts, continuations;
    std::size_t next = 0;
    for (const auto& page : pages) {
        for (const auto& line : page.lines) {
            if (next >= words.size() || line.size() > words.size() - next) continue;
            bool continues = true;
            for (std::size_t i = 0; i < line.size() && continues; ++i) continues = line[i].text == words[next + i].text;
            if (!continues) continue;
            (words[next].starts_line ? starts : continuations).push_back(line.front().x_min);
            next += line.size();
        }
    }
    ASSERT_EQ(next, words.size()) << "the trace is not in print whole";
    ASSERT_EQ(starts.size(), trace.size());
    ASSERT_FALSE(continuations.empty()) << "no trace line wraps";
    const auto [left, right] = std::minmax_element(starts.begin(), starts.end());
    EXPECT_LT(*right - *left, 0.5);
    for (const double x : continuations) EXPECT_GT(x, *left + 8) << "a continuation as far left as a line's start";
}

// The trace lines on the page.
std::vector<std::string> trace_lines(const std::string& dom) {
    std::vector<std::string> lines;
    for (const auto& line : matches(dom, std::regex("<div class=\"trace-line\">([^<]*)</div>"))) {
        lines.push_back(unescaped(line[1].str()));
    }
    return lines;
}

// ---- One loan in detail --------------------------------------------------

class LoanPage : public ::testing::Test {
protected:
    void SetUp() override {
        typical_database(file_, "<em>m</em>");
        Sqlite(file_).add_payment("DEMO", "TYPICAL", "2024-09-15", 50000, " ");
    }
    Scratch tmp_;
    fs::path file_ = tmp_ / "loans.db";
    fs::path page_ = tmp_ / "loan.html";
};

TEST_F(LoanPage, ShowsTheTableTheChartThePaymentsAndTheTrace) {
    const Made made = make_page({"show", file_.string(), "DEMO", "TYPICAL", "--html", page_.string()});
    ASSERT_EQ(made.outcome.status, 0) << made.outcome.err;
    EXPECT_EQ(made.outcome.out, "");
    EXPECT_EQ(made.outcome.err, wrote(page_));
    expect_self_contained(page_);
    const std::string dom = rendered_dom(page_);

    EXPECT_NE(dom.find("<p class=\"installment\" id=\"installment\">88,282</p>"), std::string::npos);
    // The schedule table: 13 rows, the payment's among them.
    EXPECT_EQ(count_of(dom, "<tr class=\"schedule-row\">"), 13u);
    EXPECT_NE(dom.find("<tr class=\"schedule-row\"><td class=\"number\">6</td><td>2024-07-15</td><td>payment</td>"
                       "<td class=\"number\">865,473</td><td class=\"number\">17,309</td><td class=\"number\">282,691</td>"
                       "<td class=\"number\">300,000</td><td class=\"number\">582,782</td></tr>"),
              std::string::npos)
        << dom;
    // The chart: a stacked bar of principal and interest per row and the
    // balance line through 14 points, from 1,200,000 down to 0.
    EXPECT_EQ(count_of(dom, "<rect class=\"principal\""), 13u);
    EXPECT_EQ(count_of(dom, "<rect class=\"interest\""), 13u);
    const std::regex line("<polyline class=\"balance\" points=\"([^\"]*)\"");
    std::smatch points;
    ASSERT_TRUE(std::regex_search(dom, points, line)) << dom;
    EXPECT_EQ(count_of(points[1].str(), ","), 14u);
    EXPECT_NE(dom.find("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800.00 392.00\""), std::string::npos);
    // The payments, counted and passed over, the mark shown as text.
    EXPECT_NE(dom.find("<td>'&lt;em&gt;m&lt;/em&gt;'</td><td class=\"number\">266,391</td><td>counted</td>"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td>passed over: blank mark</td>"), std::string::npos);
    EXPECT_EQ(dom.find("<em>"), std::string::npos);
    // The settings and the trace, a line an element.
    EXPECT_NE(dom.find("<td>MSP:CuotaFija</td><td>'STD'</td><td>(not stored: reads \"No\")</td><td>annuity</td>"),
              std::string::npos);
    const auto trace = trace_lines(dom);
    ASSERT_EQ(trace.size(), 7u) << dom;
    EXPECT_EQ(trace.back(), " VlrIni$ 933609 MSP:Cuota 88282 WFACT 0.0945596 Vlr_f$ 266391 MSP:Valor 1200000");

    // Printed: two pages, the cost beside the installment on the first,
    // its figures each on one line, and the trace's wrapped lines indented.
    const fs::path pdf = tmp_ / "loan.pdf";
    EXPECT_EQ(printed_pages(page_, pdf), 2);
    const auto pages = printed_text(pdf);
    expect_pages_traced(pages, "Loan DEMO / TYPICAL", "Figures from the file " + file_.string(), made);
    ASSERT_FALSE(pages.empty());
    const PrintedLine* installment = pages[0].line_with("Installment");
    const PrintedLine* cost = pages[0].line_with("Cost");
    ASSERT_TRUE(installment != nullptr && cost != nullptr) << pages[0].text();
    EXPECT_NEAR(cost->front().y_min, installment->front().y_min, 1.0);
    EXPECT_GT(cost->front().x_min, installment->back().x_max);
    for (const char* figure : {"23.999829 % a year", "26.823966 % a year", "total to repay", "total interest",
                               "stored installment: none"}) {
        EXPECT_NE(pages[0].line_with(figure), nullptr) << figure << " is not on one line:\n" << pages[0].text();
    }
    expect_trace_indented(pages, trace);
}

// Keys, codes, marks and setting values come from the database: markup in
// any of them is text on the page, and a script in one never runs (it
// would retitle the page); printed, the keys at the top of each page read
// as they are.
TEST_F(LoanPage, MarkupFromTheDatabaseIsShownAsText) {
    const std::string key_b = "<script>document.title='injected'</script>";
    {
        Sqlite db(file_);
        db.add_concept("<b>", "<i>K</i>", "<u>I</u>");
        db.add_setting("<i>K</i>", "MSP:NoBusVlrFut", "<script>");
        auto loan = typical_loan("A&B<i>\"\\", key_b, "<b>");
        loan.calendar = "<s>J</s>";
        db.add_loan(loan);
    }
    const Made made = make_page({"show", file_.string(), "A&B<i>\"\\", key_b, "--html", page_.string()});
    ASSERT_EQ(made.outcome.status, 0) << made.outcome.err;
    expect_self_contained(page_);
    const std::string dom = rendered_dom(page_);

    EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<title>injected</title>"), std::string::npos);
    EXPECT_NE(dom.find("<title>Loan A&amp;B&lt;i&gt;\"\\ / &lt;script&gt;document.title='injected'&lt;/script&gt;</title>"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td>&lt;script&gt;document.title='injected'&lt;/script&gt;</td>"), std::string::npos);
    EXPECT_NE(dom.find("<td colspan=\"3\">&lt;b&gt; (CPTO_K '&lt;i&gt;K&lt;/i&gt;', CPTO_I '&lt;u&gt;I&lt;/u&gt;')</td>"),
              std::string::npos);
    EXPECT_NE(dom.find("<td>'&lt;script&gt;'</td><td>scheduled payments searched</td>"), std::string::npos);
    EXPECT_EQ(count_of(dom, "<tr class=\"schedule-row\">"), 12u);
    // A calendar code other than J reads as 30/360, and the page says so.
    EXPECT_NE(dom.find("<th>calendar</th><td>30/360 (30-day months, 360-day year), from the calendar code "
                       "'&lt;s&gt;J&lt;/s&gt;'</td>"),
              std::string::npos);

    const fs::path pdf = tmp_ / "loan.pdf";
    ASSERT_GE(printed_pages(page_, pdf), 1);
    expect_pages_traced(printed_text(pdf), "Loan A&B<i>\"\\ / " + key_b, "Figures from the file " + file_.string(),
                        made);
}

TEST(CalcPage, WritesThePageOfTheFlagsLoanWithoutKeys) {
    Scratch tmp;
    const fs::path page = tmp / "calc.html";
    const Made made = make_page({"calc", "--amount", "1200000", "--rate", "24", "--term", "420", "--period", "30",
                                 "--grace", "60", "--date", "2024-01-15", "--html", page.string()});
    ASSERT_EQ(made.outcome.status, 0) << made.outcome.err;
    EXPECT_EQ(made.outcome.out, "");  // the trace is on for the page, and nothing is printed
    EXPECT_EQ(made.outcome.err, wrote(page));
    expect_self_contained(page);
    const std::string dom = rendered_dom(page);
    EXPECT_NE(dom.find("<h1>Loan of 1,200,000 at 24 %</h1>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<tr><th>keys</th><td colspan=\"3\">none: calc's loan is stored nowhere</td></tr>"),
              std::string::npos);
    EXPECT_EQ(dom.find("KEY_A</th>"), std::string::npos);
    EXPECT_EQ(dom.find(">CALC<"), std::string::npos) << "the placeholder keys calc computes under are shown";
    EXPECT_EQ(count_of(dom, "<tr class=\"schedule-row\">"), 13u);
    EXPECT_NE(dom.find("<td>2024-03-15</td><td>grace</td><td class=\"number\">1,200,000</td><td class=\"number\">48,480</td>"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td>MSP:Debug</td><td>'CALC'</td><td>'1'</td><td>trace on (turned on for this explanation)</td>"),
              std::string::npos);
    EXPECT_NE(dom.find(" n_r_k$ 12 MSP:PLAZO 420 MSP:PER_GR_K 60"), std::string::npos);

    const fs::path pdf = tmp / "calc.pdf";
    ASSERT_GE(printed_pages(page, pdf), 1);
    expect_pages_traced(printed_text(pdf), "Loan of 1,200,000 at 24 %",
                        "Figures from calc's flags: a loan stored nowhere, without KEY_A or KEY_B", made);
}

TEST(CalcPage, NoScheduleIsSaidOnThePage) {
    Scratch tmp;
    const fs::path page = tmp / "none.html";
    const Outcome outcome = run_kuvra({"calc", "--amount", "1200000", "--rate", "24", "--term", "3600", "--period",
                                       "30", "--date", "9995-01-15", "--html", page.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string dom = rendered_dom(page);
    EXPECT_NE(dom.find("<p id=\"no-schedule\">No schedule: the due dates run past the year 9999"), std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<svg"), std::string::npos);
}

// A page in a folder that does not exist is refused before anything is
// computed or written.
TEST(CalcPage, PageInAMissingFolderLeavesNoFile) {
    Scratch tmp;
    const fs::path page = tmp / "missing-folder" / "page.html";
    const Outcome outcome = run_kuvra({"calc", "--amount", "1200000", "--rate", "24", "--term", "360", "--period", "30",
                                       "--date", "2024-01-15", "--html", page.string()});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "kuvra: --html: " + page.string() + ": no such folder " + page.parent_path().string() + "\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A loan a run would hold for review says so on the page, its stored
// installment (if any) written as the page writes amounts.
TEST(HeldPage, SaysWhyARunWouldHoldTheLoan) {
    Scratch tmp;
    const fs::path file = tmp / "loans.db", page = tmp / "held.html";
    const Outcome calc = run_kuvra({"calc", "--amount", "1200000", "--rate", "24", "--term", "360", "--period", "30",
                                    "--date", "2024-01-15", "--payment", "2024-07-15:3000000", "--html", page.string()});
    EXPECT_EQ(calc.status, 3);
    EXPECT_EQ(calc.out, "");
    EXPECT_EQ(calc.err, "kuvra: a run would hold this loan for review: the installment -138427 is not above 0\n" +
                            wrote(page));
    EXPECT_NE(rendered_dom(page).find("<p id=\"held\">A run holds this loan for review and saves no installment for "
                                      "it (unless --save-held): the installment -138427 is not above 0. It keeps no "
                                      "installment meanwhile.</p>"),
              std::string::npos);

    typical_database(file);
    Sqlite(file).exec("UPDATE MSP SET AMORTIZACION = 0, Cuota = 5000");
    const Outcome show = run_kuvra({"show", file.string(), "DEMO", "TYPICAL", "--html", page.string()});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(rendered_dom(page).find("<p id=\"held\">A run holds this loan for review and saves no installment for "
                                      "it (unless --save-held): AMORTIZACION 0 is not above 0. It keeps its stored "
                                      "installment 5,000 meanwhile.</p>"),
              std::string::npos);
}

// With --html the command says on standard error where it wrote the page
// (its absolute path, given relative to the folder it runs in) and prints
// what another flag asks for exactly as it prints it without the page, or
// nothing.
struct OutputCase {
    const char* name;
    std::vector<std::string> arguments;  // FILE is loans.db, KEY_A KEY_B DEMO TYPICAL
    bool prints;                         // false: nothing on standard output
};

class PageOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PageOutput, SaysWhereThePageIsAndPrintsOnlyWhatIsAsked) {
    const OutputCase& c = GetParam();
    Scratch tmp;
    typical_database(tmp / "loans.db");
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--html", "page.html"});
    const Launch here{tmp.path(), {}};
    const Outcome with_page = run_kuvra(arguments, here);
    const Outcome without = run_kuvra(c.arguments, here);
    ASSERT_EQ(with_page.status, 0) << with_page.err;
    EXPECT_EQ(with_page.err, wrote(fs::absolute(tmp / "page.html")));
    EXPECT_TRUE(fs::exists(tmp / "page.html"));
    if (c.prints) {
        EXPECT_NE(without.out, "");
        EXPECT_EQ(with_page.out, without.out);
    } else {
        EXPECT_EQ(with_page.out, "");
    }
}

const std::vector<std::string> show_typical = {"show", "loans.db", "DEMO", "TYPICAL"};
const std::vector<std::string> calc_typical = {"calc",   "--amount", "1200000", "--rate", "24",        "--term",
                                               "360",    "--period", "30",      "--date", "2024-01-15"};

std::vector<std::string> plus(std::vector<std::string> arguments, std::initializer_list<const char*> more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Page, PageOutput,
    ::testing::Values(OutputCase{"ShowAlone", show_typical, false},
                      OutputCase{"ShowWithAPayoff", plus(show_typical, {"--payoff", "2024-07-31"}), false},
                      OutputCase{"ShowWithJson", plus(show_typical, {"--json"}), true},
                      OutputCase{"ShowWithCsv", plus(show_typical, {"--csv"}), true},
                      OutputCase{"ShowWithTheSchedule", plus(show_typical, {"--schedule"}), true},
                      OutputCase{"ShowWithTheCost", plus(show_typical, {"--cost", "--payoff", "2024-07-31"}), true},
                      OutputCase{"CalcAlone", calc_typical, false},
                      OutputCase{"CalcWithTheTrace", plus(calc_typical, {"--trace"}), true},
                      OutputCase{"CalcWithJson", plus(calc_typical, {"--json"}), true},
                      OutputCase{"CalcWithTheCost", plus(calc_typical, {"--cost"}), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first page names the database the figures come from: a file by its
// absolute path (given relative to the folder the command runs in), a
// server's by its URI with the password masked, which the page never holds.
class PageOrigin : public ::testing::TestWithParam<Backend> {};

TEST_P(PageOrigin, NamesTheDatabaseWithoutItsPassword) {
    Scratch tmp;
    typical_database(tmp / "built.db");
    KuvraDb db(GetParam(), tmp / "built.db");
    std::string argument = "built.db", shown = "the file " + fs::absolute(tmp / "built.db").string(), password;
    if (GetParam() == Backend::postgres) {
        const auto& cluster = db.server_database().cluster();
        password = cluster.admin_password();
        ASSERT_FALSE(password.empty());
        argument = cluster.tcp_uri(db.server_database().name(), "kuvra_admin", password);
        shown = "the database " + cluster.tcp_uri(db.server_database().name(), "kuvra_admin", "***");
    }
    const Made made = make_page({"show", argument, "DEMO", "TYPICAL", "--html", "page.html"}, {tmp.path(), {}});
    ASSERT_EQ(made.outcome.status, 0) << made.outcome.err;
    EXPECT_EQ(made.outcome.err, wrote(fs::absolute(tmp / "page.html")));
    const std::string html = file_bytes(tmp / "page.html");
    if (!password.empty()) {
        EXPECT_EQ(html.find(password), std::string::npos) << "the page holds the password";
    }
    const std::string dom = rendered_dom(tmp / "page.html");
    EXPECT_NE(dom.find("<p id=\"origin\">Figures from " + shown + "; made "), std::string::npos) << dom;

    const fs::path pdf = tmp / "page.pdf";
    ASSERT_GE(printed_pages(tmp / "page.html", pdf), 1);
    expect_pages_traced(printed_text(pdf), "Loan DEMO / TYPICAL", "Figures from " + shown, made);
}

INSTANTIATE_TEST_SUITE_P(Backends, PageOrigin, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// ---- Loans of several kinds ----------------------------------------------

// An amount as the page writes it, grouped in thousands: "-1,234.5".
const std::regex grouped_amount("-?[0-9]{1,3}(,[0-9]{3})*(\\.[0-9]+)?");

// The amount's text without its grouping, as show and --csv write it.
std::string ungrouped(const std::string& text) {
    EXPECT_TRUE(std::regex_match(text, grouped_amount)) << text;
    std::string digits = text;
    std::erase(digits, ',');
    return digits;
}

double amount_of(const std::string& text) { return std::stod(ungrouped(text)); }

// The schedule table's cells, row by row.
std::vector<std::vector<std::string>> schedule_cells(const std::string& dom) {
    std::vector<std::vector<std::string>> rows;
    const std::regex cell("<td[^>]*>([^<]*)</td>");
    const std::string table = between(dom, "<table id=\"schedule\">", "</table>");
    for (const auto& row : matches(table, std::regex("<tr class=\"schedule-row\">(.*?)</tr>"))) {
        const std::string cells = row[1].str();
        rows.emplace_back();
        for (const auto& found : matches(cells, cell)) rows.back().push_back(found[1].str());
    }
    return rows;
}

enum Column { number = 0, date, kind, opening, interest, principal, paid, closing };

struct PageCase {
    std::string name;
    void (*fill)(const fs::path& file);  // the database that `show` explains; none: `calc`
    std::vector<std::string> arguments;  // after `show FILE` or `calc`
    std::string title;
    std::size_t rows;
    std::string installment;
    std::string stored;                  // the line of the stored installment
    std::string calendar;
    std::string first_convention;
    bool grace_rule, payment_rule, negative_interest_rule, equal_split_rule, part_period_rule;
    std::vector<std::string> balance_ticks, parts_ticks;  // of the panels' amount axes, from the bottom up
    std::vector<std::string> row_ticks;                   // along the rows
    std::vector<std::string> balance_legend, parts_legend;
    std::string negative_principal;      // the page's sentence; empty: there is none
    int fewest_pages, most_pages;        // printed to PDF
};

void add_loan(const fs::path& file, Sqlite::Loan loan) {
    init_database(file);
    Sqlite db(file);
    db.add_concept("STD", "STD", "NOMINAL");
    db.add_concept("EQ", "EQUAL", "NOMINAL");
    db.add_setting("EQUAL", "MSP:CuotaFija", "S");
    db.add_loan(loan);
}

// Recalculated by a run, so that its installment is stored.
void plain_loan(const fs::path& file) {
    add_loan(file, typical_loan("DEMO", "PLAIN", "STD"));
    const Outcome run = run_kuvra({"run", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
}

// 60 days of grace and a payment of more than the amount late in the term:
// the installment is below the interest, and the balance grows, then goes
// below 0 after the payment. A stored installment of its own.
void grace_and_large_payment(const fs::path& file) {
    auto loan = typical_loan("DEMO", "BIG", "STD");
    loan.term = 420;
    loan.grace = 60;
    add_loan(file, loan);
    Sqlite db(file);
    db.add_payment("DEMO", "BIG", "2024-12-15", 1300000);
    db.exec("UPDATE MSP SET Cuota = 1234567.5");
}

// On actual days, a payment ten days before the loan's date.
void payment_before_the_loan(const fs::path& file) {
    auto loan = typical_loan("DEMO", "EARLY", "STD");
    loan.calendar = "J";
    add_loan(file, loan);
    Sqlite(file).add_payment("DEMO", "EARLY", "2024-01-05", 100000);
}

// The equal split over 12.5 installments.
void equal_split_with_a_part_period(const fs::path& file) {
    auto loan = typical_loan("DEMO", "SPLIT", "EQ");
    loan.term = 375;
    add_loan(file, loan);
}

const std::vector<std::string> up_to_1200000 = {"0",       "200,000",   "400,000",  "600,000",
                                                "800,000", "1,000,000", "1,200,000"};
const std::vector<std::string> each_row(std::size_t rows) {
    std::vector<std::string> numbers;
    for (std::size_t i = 1; i <= rows; ++i) numbers.push_back(std::to_string(i));
    return numbers;
}

const std::string rows_2_to_9 =
    "Rows 2 to 9 have a negative principal: each pays less than the interest it accrues, so the balance grows by the "
    "difference instead of falling. The installment is that low because of the scheduled payment counted "
    "(1,300,000 on 2024-12-15): the installment repays only the part of the loan the payment does not, which is less "
    "than the interest on the whole balance. Row 14 has a negative principal because the balance before it is below "
    "0: the rows before repaid more than the loan amount, and the difference is paid back.";
const std::string rows_1_to_76 =
    "Rows 1 to 76 have a negative principal: each pays less than the interest it accrues, so the balance grows by "
    "the difference instead of falling. The installment is that low because of the scheduled payment counted "
    "(40,000 on 2030-06-15): the installment repays only the part of the loan the payment does not, which is less "
    "than the interest on the whole balance.";
const std::string on_30_360 = "30/360 (30-day months, 360-day year)";
const std::string below_zero = "below the dashed line: negative amounts";
const std::vector<std::string> balance_only = {"balance after the row"};
const std::vector<std::string> both_parts = {"principal paid", "interest paid"};
const std::vector<std::string> rows_of_30_years = {"50", "100", "150", "200", "250", "300", "350"};

const PageCase page_cases[] = {
    {"Plain", plain_loan, {"DEMO", "PLAIN"}, "Loan DEMO / PLAIN", 12, "113,472", "stored installment: 113,472",
     on_30_360, "Period rate 0.02 a period, 12 installments, regular installment 113,472.", false, false, false, false,
     false, up_to_1200000, {"0", "20,000", "40,000", "60,000", "80,000", "100,000", "120,000"}, each_row(12),
     balance_only, both_parts, "", 1, 3},
    {"GraceAndALargePayment", grace_and_large_payment, {"DEMO", "BIG"}, "Loan DEMO / BIG", 14, "14,605",
     "stored installment: 1,234,567.5", on_30_360,
     "Period rate 0.02 a period, 12 installments, regular installment 14,605.", true, true, false, false, false,
     {"0", "200,000", "400,000", "600,000", "800,000", "1,000,000", "1,200,000", "1,400,000"},
     {"0", "200,000", "400,000", "600,000", "800,000", "1,000,000", "1,200,000", "1,400,000"}, each_row(14),
     {"balance after the row", below_zero}, {"principal paid", "interest paid", below_zero}, rows_2_to_9, 2, 4},
    {"PaymentBeforeTheLoan", payment_before_the_loan, {"DEMO", "EARLY"}, "Loan DEMO / EARLY", 13, "103,779",
     "stored installment: none", "actual days (365-day year)",
     "Period rate 0.01972603 a period, 12 installments, regular installment 103,779.", false, true, true, false, false,
     up_to_1200000, {"0", "20,000", "40,000", "60,000", "80,000", "100,000", "120,000"}, each_row(13), balance_only,
     {"principal paid", "interest paid", below_zero}, "", 1, 3},
    // No interest at all: the legend names no interest, and none is drawn.
    {"EqualSplitWithAPartPeriod", equal_split_with_a_part_period, {"DEMO", "SPLIT"}, "Loan DEMO / SPLIT", 13, "96,000",
     "stored installment: none", on_30_360,
     "Period rate 0.02 a period, 12.5 installments, regular installment 96,000.", false, false, false, true, true,
     up_to_1200000, {"0", "20,000", "40,000", "60,000", "80,000", "100,000"}, each_row(13), balance_only,
     {"principal paid"}, "", 1, 3},
    // 30 years of installments: round row numbers along the chart, and a
    // table across many printed pages.
    {"ThirtyYearsOfCalc", nullptr,
     {"--amount", "250000", "--rate", "9.5", "--term", "10800", "--period", "30", "--date", "2024-01-15", "--payment",
      "2030-06-15:40000"},
     "Loan of 250,000 at 9.5 %", 361, "1,919", "stored installment: none", on_30_360,
     "Period rate 0.00791667 a period, 360 installments, regular installment 1,919.", false, true, false, false, false,
     {"0", "50,000", "100,000", "150,000", "200,000", "250,000", "300,000"},
     {"0", "10,000", "20,000", "30,000", "40,000"}, rows_of_30_years, balance_only,
     {"principal paid", "interest paid", below_zero}, rows_1_to_76, 7, 12},
    // A balance a hundred times the installment: each panel on its own
    // axis, the bars as tall as their panel.
    {"ThirtyYearsOf180Million", nullptr,
     {"--amount", "180000000", "--rate", "12", "--term", "10800", "--period", "30", "--date", "2024-01-15"},
     "Loan of 180,000,000 at 12 %", 360, "1,851,503", "stored installment: none", on_30_360,
     "Period rate 0.01 a period, 360 installments, regular installment 1,851,503.", false, false, false, false, false,
     {"0", "50,000,000", "100,000,000", "150,000,000", "200,000,000"},
     {"0", "500,000", "1,000,000", "1,500,000", "2,000,000"}, rows_of_30_years, balance_only, both_parts, "", 7, 12},
    // A table that ends a few rows past a printed page's end, as laid out
    // today: its last rows and the note go together onto the last page,
    // which is then no few lines alone.
    {"SixYearsOfCalc", nullptr,
     {"--amount", "1000000", "--rate", "12", "--term", "2220", "--period", "30", "--date", "2024-01-15"},
     "Loan of 1,000,000 at 12 %", 74, "19,189", "stored installment: none", on_30_360,
     "Period rate 0.01 a period, 74 installments, regular installment 19,189.", false, false, false, false, false,
     {"0", "200,000", "400,000", "600,000", "800,000", "1,000,000"}, {"0", "5,000", "10,000", "15,000", "20,000"},
     {"10", "20", "30", "40", "50", "60", "70"}, balance_only, both_parts, "", 3, 5},
};

void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

// One panel of the chart: its amount ticks and where they are, and its
// legend.
struct Panel {
    std::string svg;
    std::vector<std::string> tick_labels, legend;
    std::vector<double> tick_ys;
    double zero() const { return tick_ys.front(); }
    double top() const { return tick_ys.back(); }
    // Units of the chart per unit of amount.
    double per_unit() const { return (zero() - top()) / amount_of(tick_labels.back()); }
    double y_of(double amount) const { return zero() - amount * per_unit(); }
};

Panel panel_of(const std::string& svg, const std::string& id) {
    Panel panel;
    panel.svg = between(svg, "<g class=\"panel\" id=\"" + id + "\">", "</g>");
    for (const auto& tick : matches(panel.svg, std::regex("<text class=\"y-tick\" x=\"[^\"]*\" y=\"([^\"]*)\"[^>]*>([^<]*)</text>"))) {
        panel.tick_ys.push_back(std::stod(tick[1].str()));
        panel.tick_labels.push_back(tick[2].str());
    }
    for (const auto& entry : matches(panel.svg, std::regex("<text class=\"label\"[^>]*>([^<]*)</text>"))) {
        panel.legend.push_back(entry[1].str());
    }
    return panel;
}

class PageOf : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageOf, LoanShowsWhatAppliesToIt) {
    const PageCase& c = GetParam();
    Scratch tmp;
    const fs::path file = tmp / "loans.db", page = tmp / "loan.html";
    std::vector<std::string> arguments;
    if (c.fill != nullptr) {
        c.fill(file);
        if (HasFatalFailure()) return;
        arguments = {"show", file.string()};
    } else {
        arguments = {"calc"};
    }
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> csv = arguments;
    csv.push_back("--csv");
    arguments.insert(arguments.end(), {"--html", page.string()});
    const Made made = make_page(arguments);
    ASSERT_EQ(made.outcome.status, 0) << made.outcome.err;
    EXPECT_EQ(made.outcome.out, "");
    EXPECT_EQ(made.outcome.err, wrote(page));
    expect_self_contained(page);
    const std::string dom = rendered_dom(page);

    EXPECT_NE(dom.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(dom.find("<h1>" + c.title + "</h1>"), std::string::npos);
    EXPECT_NE(dom.find("<p class=\"installment\" id=\"installment\">" + c.installment + "</p>"), std::string::npos);
    EXPECT_NE(dom.find("<p id=\"stored-installment\">" + c.stored + "</p>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<th>calendar</th><td>" + c.calendar + "</td>"), std::string::npos);

    // Every amount of the table grouped in thousands and, but for the
    // grouping, the very text of --csv; the parts of each row adding up as
    // the conventions say.
    const auto rows = schedule_cells(dom);
    ASSERT_EQ(rows.size(), c.rows);
    const Outcome listed = run_kuvra(csv);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto csv_lines = lines_of(listed.out);
    ASSERT_EQ(csv_lines.size(), rows.size() + 1);
    bool negative_principal = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        ASSERT_EQ(row.size(), 8u);
        std::string as_csv = row[number] + "," + row[date] + "," + row[kind];
        for (int column : {opening, interest, principal, paid, closing}) as_csv += "," + ungrouped(row[column]);
        EXPECT_EQ(as_csv, csv_lines[i + 1]);
        EXPECT_DOUBLE_EQ(amount_of(row[paid]), amount_of(row[interest]) + amount_of(row[principal])) << row[number];
        negative_principal = negative_principal || amount_of(row[principal]) < 0;
    }

    // The note on the last row, under the table, with its figures grouped.
    const std::string note = between(dom, "<td colspan=\"8\" id=\"schedule-note\">", "</td>");
    EXPECT_NE(note, "");
    EXPECT_FALSE(std::regex_search(note, std::regex("[0-9]{4}"))) << note;

    // The conventions of this loan, and none of another.
    const std::string list = between(dom, "<ul class=\"conventions\">", "</ul>");
    EXPECT_EQ(list.rfind("<li>" + c.first_convention + "</li>", 0), 0u) << list;
    EXPECT_EQ(list.find("During the grace period nothing is due") != std::string::npos, c.grace_rule) << list;
    EXPECT_EQ(list.find("Each scheduled payment the installment counted") != std::string::npos, c.payment_rule);
    EXPECT_EQ(list.find("A payment dated before the loan's date has negative interest") != std::string::npos,
              c.negative_interest_rule);
    EXPECT_EQ(list.find("Under the equal split no interest is charged") != std::string::npos, c.equal_split_rule);
    EXPECT_EQ(list.find("The number of installments has a fraction") != std::string::npos, c.part_period_rule);
    EXPECT_NE(list.find("<li>Each row's interest is rounded to a whole unit, ties away from zero.</li>"),
              std::string::npos);

    // Why a principal is negative, exactly when one is.
    EXPECT_EQ(negative_principal, !c.negative_principal.empty());
    if (c.negative_principal.empty()) {
        EXPECT_EQ(dom.find("id=\"negative-principal\""), std::string::npos);
    } else {
        EXPECT_NE(dom.find("<p id=\"negative-principal\">" + c.negative_principal + "</p>"), std::string::npos)
            << between(dom, "<p id=\"negative-principal\">", "</p>");
    }

    // The chart: two panels over one row axis, each with its labelled axis,
    // round ticks and a legend of what it draws.
    const std::string svg = between(dom, "<svg", "</svg>");
    const Panel balances = panel_of(svg, "balance-panel"), parts = panel_of(svg, "parts-panel");
    EXPECT_NE(balances.svg.find(">balance</text>"), std::string::npos);
    EXPECT_NE(parts.svg.find(">paid in the row</text>"), std::string::npos);
    EXPECT_NE(between(svg, "<g class=\"x-axis\">", "</g>").find(">row of the schedule (NO)</text>"), std::string::npos);
    EXPECT_EQ(balances.tick_labels, c.balance_ticks);
    EXPECT_EQ(parts.tick_labels, c.parts_ticks);
    EXPECT_EQ(balances.legend, c.balance_legend);
    EXPECT_EQ(parts.legend, c.parts_legend);
    std::vector<std::string> row_labels;
    for (const auto& tick : matches(svg, std::regex("<text class=\"x-tick\"[^>]*>([^<]*)</text>"))) {
        row_labels.push_back(tick[1].str());
    }
    EXPECT_EQ(row_labels, c.row_ticks);
    ASSERT_GE(balances.tick_labels.size(), 2u);
    ASSERT_GE(parts.tick_labels.size(), 2u);
    ASSERT_EQ(balances.tick_labels.front(), "0");
    ASSERT_EQ(parts.tick_labels.front(), "0");
    EXPECT_LT(balances.zero(), parts.top()) << "the balance's panel is above the bars'";

    // Each panel on its own scale, read off its axis: the balance line
    // through each row's closing, each bar as tall as the row's principal
    // and interest, none taller than its panel and the tallest filling most
    // of it, so that the bars read whatever the balance.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(balances.svg, line, std::regex("<polyline class=\"balance\" points=\"([^\"]*)\"")));
    std::vector<double> balance_ys;
    const std::string points = line[1].str();
    for (const auto& point : matches(points, std::regex(",([-0-9.]+)"))) balance_ys.push_back(std::stod(point[1].str()));
    ASSERT_EQ(balance_ys.size(), rows.size() + 1);
    EXPECT_NEAR(balance_ys[0], balances.y_of(amount_of(rows[0][opening])), 0.02);
    const auto bars = matches(parts.svg, std::regex("<rect class=\"(principal|interest)\" x=\"[^\"]*\" y=\"([^\"]*)\" "
                                                    "width=\"([^\"]*)\" height=\"([^\"]*)\""));
    ASSERT_EQ(bars.size(), 2 * rows.size());
    double tallest = 0;
    double drawn[2] = {0, 0};  // of the principal and the interest, in the chart's units squared
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + rows[i][number]);
        EXPECT_NEAR(balance_ys[i + 1], balances.y_of(amount_of(rows[i][closing])), 0.02);
        EXPECT_EQ(bars[2 * i][1].str(), "principal");
        EXPECT_EQ(bars[2 * i + 1][1].str(), "interest");
        const double principal_height = std::stod(bars[2 * i][4].str());
        const double interest_height = std::stod(bars[2 * i + 1][4].str());
        drawn[0] += principal_height * std::stod(bars[2 * i][3].str());
        drawn[1] += interest_height * std::stod(bars[2 * i + 1][3].str());
        EXPECT_NEAR(principal_height, std::abs(amount_of(rows[i][principal])) * parts.per_unit(), 0.05);
        EXPECT_NEAR(interest_height, std::abs(amount_of(rows[i][interest])) * parts.per_unit(), 0.05);
        for (std::size_t part : {2 * i, 2 * i + 1}) EXPECT_GE(std::stod(bars[part][2].str()), parts.top() - 0.01);
        tallest = std::max(tallest, principal_height + interest_height);
    }
    EXPECT_LE(tallest, parts.zero() - parts.top() + 0.01);
    EXPECT_GE(tallest, 0.75 * (parts.zero() - parts.top()));

    // Printed: the pages the print style makes of it, each traced to the
    // loan, and on the chart's page the balance and each part the legend
    // names drawn over many dots, a part it does not name nowhere.
    const fs::path pdf = tmp / "loan.pdf";
    const int count = printed_pages(page, pdf);
    EXPECT_GE(count, c.fewest_pages);
    EXPECT_LE(count, c.most_pages);
    const auto pages = printed_text(pdf);
    expect_pages_traced(pages, c.title,
                        c.fill != nullptr ? "Figures from the file " + file.string()
                                          : "Figures from calc's flags: a loan stored nowhere, without KEY_A or KEY_B",
                        made);
    int chart_page = 0;
    for (std::size_t i = 0; i < pages.size() && chart_page == 0; ++i) {
        if (pages[i].line_with("row of the schedule (NO)") != nullptr) chart_page = static_cast<int>(i) + 1;
    }
    ASSERT_NE(chart_page, 0) << "no printed page holds the chart";
    // The chart spans the page between its side margins of 14 mm: so many
    // dots at 100 an inch for each of its 800 units.
    const double dots_a_unit = (pages[0].width / 72 - 2 * 14 / 25.4) * 100 / 800;
    const auto dots = dots_of(pdf, chart_page, {balance_colour, principal_colour, interest_colour});
    EXPECT_GE(dots[0], 300u) << "the balance";
    const auto named = [&](const char* part) {
        return std::find(c.parts_legend.begin(), c.parts_legend.end(), part) != c.parts_legend.end();
    };
    for (const auto& [index, part] : {std::pair{1, "principal paid"}, std::pair{2, "interest paid"}}) {
        if (named(part)) {
            EXPECT_GE(static_cast<double>(dots[index]), std::max(400.0, 0.5 * drawn[index - 1] * dots_a_unit * dots_a_unit))
                << part;
        } else {
            EXPECT_EQ(dots[index], 0u) << part;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Page, PageOf, ::testing::ValuesIn(page_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kuvra::test
