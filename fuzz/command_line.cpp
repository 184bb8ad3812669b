// Fuzz target of the kuvra program's command line (cli/command_line.hpp and
// the readers of flag values, cli/arguments.hpp), without running a command.
// The input is the command line after the program's name, its words apart
// by zero bytes, as a shell hands them over; inside a word, the byte 0x01
// and the byte after it stand for a URI that carries a password (one of
// four forms), and 0x02 with the two bytes after it for the second of them
// repeated a hundred times the first plus one, so that short inputs make
// long arguments. For every input:
//   - no crash, no sanitizer report, no exception, and no more stack than a
//     quarter of a megabyte, so that a parse whose depth grows with what is
//     typed shows on short inputs;
//   - exactly one of: a command, a help or version text with status 0, or
//     a usage error of one line;
//   - no usage error, and no message of a flag value's reader, shows the
//     password of a URI (unless the input typed it outside one);
//   - each value a command got reads, or is a UsageError of one line.
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "cli/arguments.hpp"
#include "cli/command_line.hpp"

namespace {

using namespace kuvra::host;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_command_line: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// The password of every URI the target types: a message that shows it
// shows a password.
const std::string kSecret = "Pw7secret";

CommandLine read(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    return read_command_line(static_cast<int>(words.size()), argv.data());
}

std::string uri_with_password(unsigned char form) {
    switch (form % 4) {
        case 0: return "postgresql://kuvra:" + kSecret + "@db.example/loans";
        case 1: return "postgres://u:" + kSecret + "@/loans?host=/tmp&port=5432";
        case 2: return "postgresql:///loans?password=" + kSecret + "&sslmode=disable";
        default: return "postgresql://a:" + kSecret + "@h:1/";
    }
}

struct Run {
    std::vector<std::string> argv;
    bool secret_typed = false;  // outside a URI: then it may show
};

// The words of the input, their stand-ins replaced.
Run words_of(const std::uint8_t* data, std::size_t size) {
    Run run;
    run.argv.push_back("kuvra");
    if (size == 0) return run;
    std::vector<std::string> typed{""};  // the same without the URIs
    run.argv.emplace_back();
    for (std::size_t at = 0; at < size; ++at) {
        const char c = static_cast<char>(data[at]);
        if (c == '\0') {
            run.argv.emplace_back();
            typed.emplace_back();
        } else if (c == '\x01' && at + 1 < size) {
            run.argv.back() += uri_with_password(data[++at]);
            typed.back() += '\x01';
        } else if (c == '\x02' && at + 2 < size) {
            const std::string repeated(100 * (data[at + 1] + 1u), static_cast<char>(data[at + 2]));
            run.argv.back() += repeated;
            typed.back() += repeated;
            at += 2;
        } else {
            run.argv.back() += c;
            typed.back() += c;
        }
    }
    for (const auto& word : typed) run.secret_typed = run.secret_typed || word.find(kSecret) != std::string::npos;
    return run;
}

void check_line(const std::string& line, bool secret_may_show, const char* what) {
    if (line.empty() || line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
        fail(what, "not one line: " + line);
    }
    if (!secret_may_show && line.find(kSecret) != std::string::npos) fail(what, "shows a password: " + line);
}

// Reads a flag's value as its command does: a value, or a UsageError of one line.
template <typename Reader>
void reads(Reader reader, bool secret_may_show) {
    try {
        reader();
    } catch (const UsageError& error) {
        check_line(error.what(), secret_may_show, "a value's usage error");
    }
}

void read_values(const Command& command, bool secret_may_show) {
    const auto text = [](const std::optional<std::string>& value) { return value.value_or("1"); };
    if (const auto* run = std::get_if<RunArguments>(&command)) {
        reads([&] { threads_value(run->threads); }, secret_may_show);
        reads([&] { wait_value(run->wait); }, secret_may_show);
        reads([&] { lease_value(run->lease); }, secret_may_show);
        reads([&] { chunk_size_value(run->chunk_size); }, secret_may_show);
        reads([&] { database_argument("FILE", run->file); }, secret_may_show);
    } else if (const auto* calc = std::get_if<CalcArguments>(&command)) {
        reads([&] { real_value("--amount", calc->amount); }, secret_may_show);
        reads([&] { real_value("--rate", calc->rate); }, secret_may_show);
        reads([&] { long_value("--term", calc->term, 1, 2147483647); }, secret_may_show);
        reads([&] { long_value("--period", calc->period, 1, 2147483647); }, secret_may_show);
        reads([&] { long_value("--grace", text(calc->grace), 0, 2147483647); }, secret_may_show);
        reads([&] { date_value("--date", text(calc->date)); }, secret_may_show);
    } else if (const auto* apr = std::get_if<AprArguments>(&command)) {
        reads([&] { real_value("--advance", apr->advance); }, secret_may_show);
        reads([&] { date_value("--date", apr->date); }, secret_may_show);
    } else if (const auto* status = std::get_if<StatusArguments>(&command)) {
        reads([&] { wait_value(status->wait); }, secret_may_show);
        reads([&] { database_argument("FILE", status->database); }, secret_may_show);
    } else if (const auto* copy = std::get_if<CopyArguments>(&command)) {
        reads([&] { database_argument("SOURCE", copy->source); }, secret_may_show);
        reads([&] { database_argument("TARGET", copy->target); }, secret_may_show);
    }
}

void* check(void* argument) {
    const Run& run = *static_cast<const Run*>(argument);
    const bool secret_may_show = run.secret_typed;
    CommandLine line;
    try {
        line = read(run.argv);
    } catch (const std::exception& error) {
        fail("the command line threw", error.what());
    }
    const int outcomes = (line.command ? 1 : 0) + (line.usage_error.empty() ? 0 : 1) + (line.printed.empty() ? 0 : 1);
    if (outcomes != 1) fail("not one outcome of a command line");
    if (!line.usage_error.empty()) check_line(line.usage_error, secret_may_show, "a usage error");
    if (!line.printed.empty() && line.status != 0) fail("help printed with a status", std::to_string(line.status));
    if (line.command) read_values(*line.command, secret_may_show);
    return nullptr;
}

// One thread with a small stack of its own, kept for every input, so that
// depth that grows with the input overflows it long before an argument of
// real size would (a thread made for each input costs more than the parse).
class SmallStack {
public:
    SmallStack() {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        if (pthread_create(&thread_, &attributes, &SmallStack::serve, this) != 0) fail("pthread_create");
        pthread_attr_destroy(&attributes);
    }
    void run(Run& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        changed_.notify_all();
        changed_.wait(lock, [&] { return job_ == nullptr; });
    }

private:
    static void* serve(void* self) {
        auto& stack = *static_cast<SmallStack*>(self);
        std::unique_lock lock(stack.mutex_);
        for (;;) {
            stack.changed_.wait(lock, [&] { return stack.job_ != nullptr; });
            check(stack.job_);
            stack.job_ = nullptr;
            stack.changed_.notify_all();
        }
    }
    pthread_t thread_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    Run* job_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed: its thread waits for the next input until the end.
    static SmallStack& stack = *new SmallStack;
    Run run = words_of(data, size);
    stack.run(run);
    return 0;
}
