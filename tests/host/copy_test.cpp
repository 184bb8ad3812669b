// `kuvra copy` between any two backends: every row of the four tables, the
// payments in their stored order and every double bit for bit, one
// transaction on the target, a target with rows refused unless --replace,
// and each table's row count and checksum printed alike on both sides. A
// copy to a file that is stopped half way leaves nothing beside it.
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_support.hpp"
#include "kuvra_db.hpp"

namespace kuvra::test {
namespace {

// Every row of an SQLite kuvra file in storage order, reals by their bits.
std::vector<std::string> rows_as_stored(const fs::path& file) {
    Sqlite db(file);
    std::vector<std::string> rows;
    for (const char* sql : {"SELECT 'CMP', * FROM CMP ORDER BY CODE", "SELECT 'SETTINGS', * FROM SETTINGS ORDER BY 2, 3",
                            "SELECT 'LIB', * FROM LIB ORDER BY rowid", "SELECT 'MSP', * FROM MSP ORDER BY 2, 3"}) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db.handle(), sql, -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                row += '|';
                switch (sqlite3_column_type(statement, column)) {
                    case SQLITE_NULL: row += "NULL"; break;
                    case SQLITE_FLOAT: {
                        const double value = sqlite3_column_double(statement, column);
                        std::uint64_t bits;
                        std::memcpy(&bits, &value, sizeof bits);
                        row += "real:" + std::to_string(bits);
                        break;
                    }
                    default:
                        row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
                }
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
    }
    return rows;
}

// A generated database, plus rows that a careless copy would damage: keys
// and settings holding quotes, semicolons, backslashes, tabs and line
// breaks; payments of one loan on one date stored out of amount order, after
// a gap in the rowids; installments at the edges of the doubles and beyond
// them (infinities).
void build_source(const fs::path& file) {
    generate_database(file, 300);
    Sqlite db(file);
    db.add_concept("Q'\\;", "K'\t1", "I\\n");
    db.add_setting("K'\t1", "MSP:Debug", "0'; DROP TABLE MSP; --");
    db.add_setting("K'\t1", "line\nbreak", "back\\slash");
    auto odd = typical_loan("A'B;C\\D", "tab\there\nnewline", "Q'\\;");
    db.add_loan(odd);
    db.exec("DELETE FROM LIB WHERE rowid % 7 = 3");
    db.add_payment("A'B;C\\D", "tab\there", "2024-07-15", 300, "x'y");
    db.add_payment("A'B;C\\D", "tab\there", "2024-07-15", 100, "z\\w");
    db.add_payment("A'B;C\\D", "tab\there", "2024-07-15", 200, "");
    db.exec("UPDATE MSP SET Cuota = 5e-324 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'PLAIN'");
    db.exec("UPDATE MSP SET Cuota = -0.0 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'EQUAL'");
    db.exec("UPDATE MSP SET Cuota = 1.7976931348623157e308 WHERE KEY_A = 'ANCHOR' AND KEY_B = 'TYPICAL'");
    db.exec("UPDATE MSP SET Cuota = Valor / 7.0 WHERE rowid % 5 = 0");
    db.exec("UPDATE MSP SET Cuota = 1e999 WHERE rowid = 7");
    db.exec("UPDATE MSP SET Cuota = -1e999 WHERE rowid = 8");
    db.exec("UPDATE LIB SET Valor = 1e999 WHERE rowid = (SELECT min(rowid) FROM LIB)");
}

// Where a copy goes: a new file, or an empty database on the server.
class Target {
public:
    Target(Backend backend, const fs::path& folder, const std::string& name) {
        if (backend == Backend::sqlite) {
            argument_ = (folder / (name + ".db")).string();
        } else {
            server_ = std::make_unique<kuvra_test::ScratchPgDatabase>();
            argument_ = server_->uri();
        }
    }
    const std::string& argument() const { return argument_; }

private:
    std::unique_ptr<kuvra_test::ScratchPgDatabase> server_;
    std::string argument_;
};

struct Route {
    Backend from;
    Backend to;
};

class CopyRoutes : public ::testing::TestWithParam<Route> {};

int summary_held(const std::string& json) { return nlohmann::json::parse(json)["held_by_a_run"].get<int>(); }

TEST_P(CopyRoutes, KeepEveryRowItsOrderAndItsBitsAndPrintTheSameChecksums) {
    Scratch scratch;
    const fs::path built = scratch / "built.db";
    build_source(built);
    KuvraDb source(GetParam().from, built);
    Target target(GetParam().to, scratch.path(), "target");

    const Outcome there = run_kuvra({"copy", source.argument(), target.argument(), "--json"});
    ASSERT_EQ(there.status, 0) << there.err;
    // No progress bar when standard error is not a terminal; the generated
    // loans include odd ones, which are copied as they are and counted.
    EXPECT_EQ(there.err.rfind("kuvra: copied ", 0), 0u) << there.err;
    EXPECT_EQ(std::count(there.err.begin(), there.err.end(), '\n'), 1) << there.err;
    EXPECT_GT(summary_held(there.out), 0) << there.out;
    const auto summary = nlohmann::json::parse(there.out);
    ASSERT_EQ(summary["tables"].size(), 4u);
    const std::vector<std::string> tables = {"CMP", "SETTINGS", "LIB", "MSP"};
    Sqlite counts(built);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(summary["tables"][i]["table"], tables[i]);
        EXPECT_EQ(summary["tables"][i]["rows"], counts.number("SELECT count(*) FROM " + tables[i])) << tables[i];
        EXPECT_EQ(summary["tables"][i]["sha256"].get<std::string>().size(), 64u);
    }

    // And back to a file of its own: the same rows as the file built.
    const fs::path back = scratch / "back.db";
    const Outcome home = run_kuvra({"copy", target.argument(), back.string(), "--json"});
    ASSERT_EQ(home.status, 0) << home.err;
    EXPECT_EQ(nlohmann::json::parse(home.out)["tables"], summary["tables"]) << "the same checksums on both sides";
    const auto expected = rows_as_stored(built), copied = rows_as_stored(back);
    EXPECT_EQ(copied.size(), expected.size());
    // Storage numbers start afresh; the rows (without them) come in the
    // same order.
    EXPECT_EQ(copied, expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, CopyRoutes,
                         ::testing::Values(Route{Backend::sqlite, Backend::sqlite},
                                           Route{Backend::sqlite, Backend::postgres},
                                           Route{Backend::postgres, Backend::sqlite},
                                           Route{Backend::postgres, Backend::postgres}),
                         [](const auto& info) {
                             return std::string(backend_name(info.param.from)) + "To" + backend_name(info.param.to);
                         });

// A target that holds kuvra rows already is left as it is, unless
// --replace is given; then it holds the source's rows and no others.
class CopyOver : public ::testing::TestWithParam<Backend> {};

TEST_P(CopyOver, RefusesATargetWithRowsUnlessToldToReplaceThem) {
    Scratch scratch;
    const fs::path built = scratch / "built.db", other = scratch / "other.db";
    build_source(built);
    init_database(other);
    {
        Sqlite db(other);
        db.add_concept("OTHR", "OTHER", "OTHER");
        db.add_loan(typical_loan("SOMEONE", "ELSE", "OTHR"));
    }
    KuvraDb target(GetParam(), other);
    const std::string before = target.state();

    const Outcome refused = run_kuvra({"copy", built.string(), target.argument()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kuvra: " + target.argument() +
                               ": holds kuvra rows already and is left as it is; --replace replaces them\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(target.state(), before);

    const Outcome replaced = run_kuvra({"copy", built.string(), target.argument(), "--replace"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(target.text("SELECT count(*) FROM MSP WHERE KEY_A = 'SOMEONE'"), "0");
    EXPECT_EQ(target.text("SELECT count(*) FROM MSP"), "304");
}

INSTANTIATE_TEST_SUITE_P(Backends, CopyOver, ::testing::ValuesIn(both_backends),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// A row that breaks a rule of both schemas (year 0, which an older SQLite
// schema let in) ends the copy with one line naming it, before anything is
// written: no tables, no rows.
TEST(CopyFailing, LeavesTheTargetAsItWas) {
    Scratch scratch;
    const fs::path built = scratch / "built.db";
    build_source(built);
    {
        Sqlite db(built);
        db.exec("PRAGMA ignore_check_constraints = ON");
        auto loan = typical_loan("YEAR", "ZERO", "STD");
        loan.date = "0000-06-01";
        db.add_loan(loan);
    }
    kuvra_test::ScratchPgDatabase server;
    server.execute("CREATE TABLE unrelated (x integer)");
    const Outcome failed = run_kuvra({"copy", built.string(), server.uri()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "kuvra: " + built.string() + ": table MSP, row 305 (KEY_A 'YEAR', KEY_B 'ZERO'): DATE "
                          "'0000-06-01' is not a date from 0001-01-01 to 9999-12-31\n");
    Pg db(server.uri());
    EXPECT_EQ(db.text("SELECT count(*) FROM pg_tables WHERE tablename IN ('cmp', 'settings', 'lib', 'msp')"), "0");
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// `kuvra copy SOURCE TARGET` held half way into its new file: its standard
// error is a terminal whose output is suspended (tcflow TCOOFF) before the
// program starts, so that the progress bar it first draws after 4096 rows
// blocks it there, with the rows before written into the file beside the
// target, until a signal ends it. The stop signals have their default
// actions, as at a shell's prompt.
class HeldCopy {
public:
    HeldCopy(const fs::path& source, const fs::path& target) {
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            for (const int number : {SIGHUP, SIGINT, SIGTERM}) ::signal(number, SIG_DFL);
            ::tcflow(STDERR_FILENO, TCOOFF);
            ::execl(KUVRA_PROGRAM, KUVRA_PROGRAM, "copy", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HeldCopy() {
        if (status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(terminal_);
    }
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    // True once the program is blocked writing to its standard error. False
    // when it ended first, or did not get there within a minute (it is then
    // killed): wait() then gives its status.
    bool blocked_on_its_output() {
        const auto backstop = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        const std::string writing = std::to_string(SYS_write) + " 0x2 ";
        while (std::chrono::steady_clock::now() < backstop) {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
            std::string line;
            std::getline(in, line);
            if (line.starts_with(writing)) return true;
            siginfo_t ended{};
            const int found = ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT);
            if (found == 0 && ended.si_pid == pid_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        signal(SIGKILL);
        return false;
    }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        if (status_ < 0) status_ = wait_for(pid_);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    int status_ = -1;
};

// A source of more than 4096 rows (the first progress bar), the target in a
// folder of its own.
class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(scratch_ / "from");
        fs::create_directory(scratch_ / "to");
        generate_database(source_, 6000);
    }
    const fs::path& source() const { return source_; }
    const fs::path& target() const { return target_; }
    fs::path to() const { return scratch_ / "to"; }

    // The names of the unfinished files of the target's folder.
    std::set<std::string> unfinished() const {
        std::set<std::string> names;
        for (const auto& name : names_in(to())) {
            if (name.starts_with(".target.db.new-")) names.insert(name);
        }
        return names;
    }

private:
    Scratch scratch_;
    fs::path source_ = scratch_ / "from" / "source.db";
    fs::path target_ = scratch_ / "to" / "target.db";
};

class StoppedBySignal : public Interrupted, public ::testing::WithParamInterface<int> {};

TEST_P(StoppedBySignal, RemovesItsUnfinishedFileAndEndsByThatSignal) {
    HeldCopy copy(source(), target());
    ASSERT_TRUE(copy.blocked_on_its_output()) << "never held by its progress bar; status " << copy.wait();
    ASSERT_FALSE(unfinished().empty()) << "the copy is half way: its file is there";
    copy.signal(GetParam());
    EXPECT_EQ(copy.wait(), 128 + GetParam());
    EXPECT_EQ(names_in(to()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBySignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A copy killed (SIGKILL, which no program can catch) leaves its file; the
// next copy to that target removes it, and leaves alone the file of a copy
// that still writes, which its own signal then removes.
TEST_F(Interrupted, TheNextCopyRemovesWhatAKilledOneLeftAndNothingOfOneStillWriting) {
    std::set<std::string> killed_left;
    {
        HeldCopy killed(source(), target());
        ASSERT_TRUE(killed.blocked_on_its_output()) << "never held by its progress bar; status " << killed.wait();
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait(), 128 + SIGKILL);
        killed_left = unfinished();
    }
    ASSERT_FALSE(killed_left.empty()) << "a killed copy leaves its file";

    HeldCopy writing(source(), target());
    ASSERT_TRUE(writing.blocked_on_its_output()) << "never held by its progress bar; status " << writing.wait();
    std::set<std::string> still_written;
    for (const auto& name : unfinished()) {
        if (!killed_left.contains(name)) still_written.insert(name);
    }
    ASSERT_FALSE(still_written.empty());

    const Outcome next = run_kuvra({"copy", source().string(), target().string()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(unfinished(), still_written) << "the killed copy's files are gone, the writing one's kept";
    EXPECT_TRUE(fs::exists(target()));

    writing.signal(SIGTERM);
    EXPECT_EQ(writing.wait(), 128 + SIGTERM);
    EXPECT_EQ(names_in(to()), std::set<std::string>{"target.db"});
    EXPECT_EQ(run_kuvra({"copy", target().string(), (to() / "again.db").string()}).status, 0)
        << "the copy that ran beside the others is whole";
}

// What the next copy removes beside its target: a file of the name an
// unfinished copy of that target has (whose lock nobody holds), with the
// files SQLite keeps beside it; nothing else, however alike its name.
TEST_F(Interrupted, TheNextCopyRemovesNothingButAbandonedFilesOfItsOwnTarget) {
    struct Planted {
        const char* name;
        bool removed;
    };
    const Planted files[] = {
        {".target.db.new-Ab12Yz", true},
        {".target.db.new-Ab12Yz-journal", true},
        {".target.db.new-Ab12Yz-wal", true},
        {".target.db.new-Ab12Yz-shm", true},
        {".target.db.new-Ab12Y", false},         // one letter short
        {".target.db.new-Ab12Yz9", false},       // one too many
        {".target.db.new-Ab_2Yz", false},        // not a letter or digit
        {".target.db.new-Cd34Wx.new-Ef56Uv", false},  // an unfinished file of another target
        {"target.db.new-Cd34Wx", false},
        {".other.db.new-Cd34Wx", false},
        {".target.db.new-Gh78St-journal", false},     // beside no file of its own
    };
    for (const auto& file : files) std::ofstream(to() / file.name) << "bytes";
    fs::create_directory(to() / ".target.db.new-Folder");
    fs::create_symlink(to() / "target.db.new-Cd34Wx", to() / ".target.db.new-Link12");
    // Another account's (where the test may hand a file over).
    const fs::path others = to() / ".target.db.new-Ot12er";
    std::ofstream(others) << "bytes";
    const bool handed_over = ::geteuid() == 0 && ::chown(others.c_str(), 65534, 65534) == 0;

    const Outcome next = run_kuvra({"copy", source().string(), target().string()});
    ASSERT_EQ(next.status, 0) << next.err;
    for (const auto& file : files) EXPECT_EQ(fs::exists(to() / file.name), !file.removed) << file.name;
    EXPECT_TRUE(fs::is_directory(to() / ".target.db.new-Folder"));
    EXPECT_TRUE(fs::is_symlink(to() / ".target.db.new-Link12"));
    EXPECT_EQ(fs::exists(others), handed_over) << "another account's file is left alone";
    EXPECT_EQ(std::ifstream(to() / "target.db.new-Cd34Wx").get(), 'b') << "what the link names is untouched";
}

}  // namespace
}  // namespace kuvra::test
