// The build installed into a temporary prefix, used the way an integrator
// uses it: hosts built outside the source tree through pkg-config and
// through find_package, run on the demo database made by the installed
// program; the program finding its library through its RPATH; one version
// everywhere; manual pages that cover every command, flag and variable.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "installation.h"
#include "kuvra.h"
#include "manual_page.h"

namespace kuvra_test {
namespace {

// One installation per test program run: installing, and the demo
// database every host runs on, are made once.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        installation_ = new Installation();
        if (!installation_->failure().empty()) return;
        demo_ = installation_->work() / "demo.db";
        demo_outcome_ = new ChildOutcome(run_child({installation_->program().string(), "demo", demo_.string()}));
    }
    static void TearDownTestSuite() {
        delete demo_outcome_;
        delete installation_;
    }
    void SetUp() override {
        ASSERT_TRUE(installation_->failure().empty()) << installation_->failure();
        ASSERT_EQ(demo_outcome_->status, 0) << "the installed kuvra demo failed:\n" << demo_outcome_->err;
    }

    static const Installation& installed() { return *installation_; }
    static const fs::path& demo() { return demo_; }

    // `pkg-config ARGUMENTS kuvra` on the installed kuvra.pc.
    static std::string pkg_config(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"pkg-config"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back("kuvra");
        return run_checked(command, {{}, {"PKG_CONFIG_PATH=" + installed().pkg_config_dir().string()}}).out;
    }

private:
    static inline Installation* installation_ = nullptr;
    static inline ChildOutcome* demo_outcome_ = nullptr;
    static inline fs::path demo_;
};

// ---- What is installed ----------------------------------------------------

class InstalledFiles : public Installed, public ::testing::WithParamInterface<InstalledFile> {};

TEST_P(InstalledFiles, ArePresent) {
    const InstalledFile& expected = GetParam();
    const fs::path file = installed().prefix() / expected.path;
    if (expected.link_target.empty()) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
        EXPECT_GT(fs::file_size(file), 0u) << file;
    } else {
        ASSERT_TRUE(fs::is_symlink(file)) << file;
        EXPECT_EQ(fs::read_symlink(file), expected.link_target) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Installation, InstalledFiles, ::testing::ValuesIn(installed_files()),
                         [](const auto& info) {
                             std::string name = info.param.path;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// ---- Hosts built against the installed copy --------------------------------

struct HostBuild {
    const char* name;
    const char* source;  // in the installed examples folder
    const char* target;  // the examples' CMake target of the same host
    bool find_package;   // false: a compiler line from pkg-config
};

class HostBuilt : public Installed, public ::testing::WithParamInterface<HostBuild> {};

// The demo database's typical loan, with its payment of 300000 six months
// after the loan date, discounted: 1200000 less 266391, as an annuity.
TEST_P(HostBuilt, ComputesTheTypicalLoanOnTheDemoDatabase) {
    const HostBuild& build = GetParam();
    const fs::path folder = installed().work() / build.name;
    fs::create_directories(folder);
    fs::path host;
    if (build.find_package) {
        const fs::path sources = folder / "examples", binaries = folder / "build";
        fs::copy(installed().examples(), sources, fs::copy_options::recursive);
        ASSERT_EQ(run_checked({KUVRA_CMAKE_COMMAND, "-S", sources.string(), "-B", binaries.string(),
                               "-DCMAKE_PREFIX_PATH=" + installed().prefix().string(),
                               "-DCMAKE_C_COMPILER=" KUVRA_C_COMPILER, "-DCMAKE_CXX_COMPILER=" KUVRA_CXX_COMPILER})
                      .status,
                  0);
        ASSERT_EQ(run_checked({KUVRA_CMAKE_COMMAND, "--build", binaries.string(), "--target", build.target}).status, 0);
        host = binaries / build.target;
    } else {
        const bool cxx = fs::path(build.source).extension() == ".cpp";
        host = folder / build.target;
        std::vector<std::string> compile = {cxx ? KUVRA_CXX_COMPILER : KUVRA_C_COMPILER};
        if (cxx) compile.push_back("-std=c++20");
        compile.insert(compile.end(), {(installed().examples() / build.source).string(), "-o", host.string()});
        for (const std::string& flag : words_of(pkg_config({"--cflags", "--libs"}))) compile.push_back(flag);
        // The installed library is in no folder the loader searches.
        compile.push_back("-Wl,-rpath," + (installed().prefix() / KUVRA_INSTALL_LIBDIR).string());
        ASSERT_EQ(run_checked(compile).status, 0);
    }

    EXPECT_EQ(fs::weakly_canonical(resolved_library(host, soname())), fs::weakly_canonical(installed().library()))
        << host << " does not load the installed library";
    const ChildOutcome run = run_child({host.string(), demo().string(), (folder / "trace.txt").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "installment: 88282\n");
    EXPECT_EQ(run.err, "");
}

// The README's library snippet, built with the README's own line against the
// installed copy (its prefix in place of /opt/kuvra), computes the typical
// loan on the demo database.
TEST_F(Installed, ReadmesHostBuildsAndRunsAsShown) {
    std::ifstream in(KUVRA_SOURCE_DIR "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto section = readme.find("## Using the library");
    ASSERT_NE(section, std::string::npos);
    const auto code_start = readme.find("```c\n", section);
    const auto code_end = readme.find("```\n", code_start + 5);
    const auto line_start = readme.find("\ncc host.c ", code_end);
    ASSERT_NE(code_start, std::string::npos);
    ASSERT_NE(line_start, std::string::npos);
    const std::string code = readme.substr(code_start + 5, code_end - code_start - 5);
    std::string line = readme.substr(line_start + 1, readme.find('\n', line_start + 1) - line_start - 1);
    for (std::string::size_type at; (at = line.find("/opt/kuvra")) != std::string::npos;) {
        line.replace(at, std::string("/opt/kuvra").size(), installed().prefix().string());
    }
    const fs::path folder = installed().work() / "readme";
    fs::create_directories(folder);
    std::ofstream(folder / "host.c") << code;
    line.replace(0, 2, KUVRA_C_COMPILER);
    ASSERT_EQ(run_checked({"/bin/sh", "-c", "cd '" + folder.string() + "' && " + line}).status, 0) << line;
    const ChildOutcome run = run_child({(folder / "host").string(), demo().string(), (folder / "trace.txt").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "installment: 88282\n");
}

INSTANTIATE_TEST_SUITE_P(Installation, HostBuilt,
                         ::testing::Values(HostBuild{"PkgConfigC", "example_host.c", "example_host", false},
                                           HostBuild{"PkgConfigCxx", "example_host.cpp", "example_host_cpp", false},
                                           HostBuild{"FindPackageC", "example_host.c", "example_host", true},
                                           HostBuild{"FindPackageCxx", "example_host.cpp", "example_host_cpp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Versions ------------------------------------------------------------------

// find_package(kuvra VERSION) accepts this version and any request below it
// within the same major version, and nothing else.
struct VersionRequest {
    const char* name;
    std::string (*requested)(int major, int minor, int patch);
    bool accepted;
};

class FindPackageVersion : public Installed, public ::testing::WithParamInterface<VersionRequest> {};

TEST_P(FindPackageVersion, AcceptsOnlyTheSameMajorVersionUpToThisOne) {
    const VersionRequest& request = GetParam();
    const std::string requested = request.requested(KUVRA_VERSION_NUMBER / 1000000, KUVRA_VERSION_NUMBER / 1000 % 1000,
                                                    KUVRA_VERSION_NUMBER % 1000);
    const fs::path sources = installed().work() / (std::string("version-") + request.name);
    fs::create_directories(sources);
    std::ofstream(sources / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\n"
                                                 "project(version_probe LANGUAGES NONE)\n"
                                                 "find_package(kuvra " << requested << " CONFIG REQUIRED)\n";
    const ChildOutcome configure =
        run_child({KUVRA_CMAKE_COMMAND, "-S", sources.string(), "-B", (sources / "build").string(),
                   "-DCMAKE_PREFIX_PATH=" + installed().prefix().string()});
    EXPECT_EQ(configure.status == 0, request.accepted) << "find_package(kuvra " << requested << "):\n"
                                                       << configure.out << configure.err;
}

std::string version_text(int major, int minor, int patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

INSTANTIATE_TEST_SUITE_P(
    Installation, FindPackageVersion,
    ::testing::Values(
        VersionRequest{"ThisVersion", [](int major, int minor, int patch) { return version_text(major, minor, patch); },
                       true},
        VersionRequest{"MajorAlone", [](int major, int, int) { return std::to_string(major); }, true},
        VersionRequest{"LaterPatch",
                       [](int major, int minor, int patch) { return version_text(major, minor, patch + 1); }, false},
        VersionRequest{"LaterMinor", [](int major, int minor, int) { return version_text(major, minor + 1, 0); },
                       false},
        VersionRequest{"NextMajor", [](int major, int, int) { return version_text(major + 1, 0, 0); }, false},
        VersionRequest{"EarlierMajor", [](int major, int, int) { return version_text(major - 1, 0, 0); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The header, the installed header, the installed library, the installed
// program and kuvra.pc all carry the version of project().
TEST_F(Installed, VersionsAgree) {
    const std::string version = KUVRA_VERSION;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(version, parts, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << version;
    EXPECT_EQ(KUVRA_VERSION_NUMBER,
              std::stoi(parts[1]) * 1000000 + std::stoi(parts[2]) * 1000 + std::stoi(parts[3]));

    const std::string header = read_file(installed().prefix() / KUVRA_INSTALL_INCLUDEDIR / "kuvra_version.h");
    EXPECT_NE(header.find("#define KUVRA_VERSION \"" + version + "\"\n"), std::string::npos) << header;
    EXPECT_NE(header.find("#define KUVRA_VERSION_NUMBER " + std::to_string(KUVRA_VERSION_NUMBER) + "\n"),
              std::string::npos)
        << header;

    const std::unique_ptr<void, int (*)(void*)> library(dlopen(installed().library().c_str(), RTLD_NOW | RTLD_LOCAL),
                                                         dlclose);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto libversion = reinterpret_cast<decltype(&kuvra_libversion)>(dlsym(library.get(), "kuvra_libversion"));
    ASSERT_NE(libversion, nullptr) << dlerror();
    EXPECT_EQ(std::string(libversion()), version);

    EXPECT_EQ(run_checked({installed().program().string(), "--version"}).out,
              "kuvra " + version + "\nlibrary " + version + "\n");
    EXPECT_EQ(pkg_config({"--modversion"}), version + "\n");
}

// ---- The installed program ---------------------------------------------------

// It finds the installed library through a path relative to its own folder,
// never through the build tree, and computes with it.
TEST_F(Installed, ProgramLoadsTheInstalledLibraryThroughItsRelativeRpath) {
    const std::string dynamic = run_checked({"readelf", "-d", installed().program().string()}).out;
    const std::string relative = fs::path(KUVRA_INSTALL_LIBDIR).lexically_relative(KUVRA_INSTALL_BINDIR).string();
    EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN/" + relative + "]"), std::string::npos)
        << dynamic;
    EXPECT_EQ(dynamic.find(KUVRA_BUILD_DIR), std::string::npos) << dynamic;
    EXPECT_EQ(fs::weakly_canonical(resolved_library(installed().program(), soname())),
              fs::weakly_canonical(installed().library()));

    EXPECT_EQ(run_checked({installed().program().string(), "calc", "--amount", "1200000", "--rate", "24", "--term",
                           "360", "--period", "30", "--date", "2024-01-15", "--payment", "2024-07-15:300000"})
                  .out,
              "88282\n");
}

// ---- The manual pages -----------------------------------------------------

// kuvra.1 lists every command of `kuvra --help` under COMMANDS and every
// flag of it under OPTIONS; each command has a page kuvra-COMMAND.1, and
// there is no page of a command the program does not have.
TEST_F(Installed, ManualHasAPageAndAnEntryForEveryCommand) {
    const Help overview = parse_help(run_checked({installed().program().string(), "--help"}).out);
    ASSERT_FALSE(overview.commands.empty());
    std::vector<std::string> pages = {"kuvra"};
    for (const std::string& command : overview.commands) pages.push_back("kuvra-" + command);
    const std::vector<std::string> installed_pages = manual_pages();
    EXPECT_EQ(std::set<std::string>(pages.begin(), pages.end()),
              std::set<std::string>(installed_pages.begin(), installed_pages.end()));

    const ManualPage page(gunzipped(installed().man_page("kuvra")));
    const std::vector<std::string> entries = page.tags("COMMANDS");
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
              std::set<std::string>(overview.commands.begin(), overview.commands.end()));
    std::set<std::string> documented;
    for (const std::string& tag : page.tags("OPTIONS")) documented.merge(flags_in(tag));
    EXPECT_EQ(documented, overview.flags);
    const std::string see_also = page.text("SEE ALSO");
    for (const std::string& command : overview.commands) {
        EXPECT_NE(see_also.find("kuvra-" + command + "(1)"), std::string::npos) << command << ": " << see_also;
    }
}

// Every variable the library and the program read is under ENVIRONMENT:
// every getenv() of their sources, named by a literal or by a constant of
// the same file, and TMPDIR, which std::filesystem::temp_directory_path()
// reads.
TEST_F(Installed, ManualNamesEveryVariableTheProductReads) {
    const ManualPage page(gunzipped(installed().man_page("kuvra")));
    std::string documented;
    for (const std::string& tag : page.tags("ENVIRONMENT")) documented += " " + tag + ",";
    std::set<std::string> read = {"TMPDIR"};
    const std::regex getenv_call(R"re(getenv\(\s*(?:"([A-Z_][A-Z0-9_]*)"|([A-Za-z_][A-Za-z0-9_]*))\s*\))re");
    // The product's own sources: not the tests', benchmarks', fuzz target's
    // or examples', nor a build folder's.
    const fs::path source = KUVRA_SOURCE_DIR;
    for (const auto& folder : fs::directory_iterator(source)) {
        const std::string name = folder.path().filename().string();
        if (!folder.is_directory() || name[0] == '.' || name.rfind("build", 0) == 0) continue;
        if (name == "tests" || name == "bench" || name == "fuzz" || name == "examples") continue;
        for (const auto& file : fs::recursive_directory_iterator(folder.path())) {
            const std::string extension = file.path().extension().string();
            if (extension != ".c" && extension != ".cpp" && extension != ".h" && extension != ".hpp") continue;
            const std::string text = read_file(file.path());
            for (std::sregex_iterator it(text.begin(), text.end(), getenv_call), end; it != end; ++it) {
                if ((*it)[1].matched) {
                    read.insert((*it)[1]);
                    continue;
                }
                // getenv(kName), with kName = "NAME" in the same file.
                std::smatch constant;
                const std::string identifier = (*it)[2];
                if (std::regex_search(text, constant,
                                      std::regex("\\b" + identifier + R"re(\s*(?:=|\{)\s*"([A-Z_][A-Z0-9_]*)")re"))) {
                    read.insert(constant[1]);
                } else {
                    ADD_FAILURE() << file.path() << ": getenv(" << identifier << "): no \"NAME\" for it in the file";
                }
            }
        }
    }
    EXPECT_GT(read.size(), 1u) << "no getenv() found under " << source;
    for (const std::string& variable : read) {
        EXPECT_TRUE(std::regex_search(documented, std::regex("[ ,]" + variable + ",")))
            << variable << " is not under ENVIRONMENT:" << documented;
    }
}

class ManualPageOf : public Installed, public ::testing::WithParamInterface<std::string> {};

// A page names this version and has the sections a reader looks for; a
// command's page has an entry under OPTIONS for every flag of the command's
// help and for no other, and names its arguments in the SYNOPSIS. man and
// mandoc render it without a warning, and lexgrog reads its NAME line.
TEST_P(ManualPageOf, DescribesEveryFlagAndRendersCleanly) {
    const std::string name = GetParam();
    const fs::path file = installed().man_page(name);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    const ManualPage page(gunzipped(file));

    ASSERT_GE(page.title().size(), 4u);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(page.title()[0], upper);
    EXPECT_EQ(page.title()[1], "1");
    EXPECT_EQ(page.title()[3], "kuvra " KUVRA_VERSION);
    EXPECT_EQ(page.text("NAME").rfind(name + " - ", 0), 0u) << page.text("NAME");

    std::vector<std::string> sections = {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"};
    if (name == "kuvra") sections.push_back("COMMANDS");
    sections.push_back("EXIT STATUS");
    if (name == "kuvra") sections.insert(sections.end(), {"ENVIRONMENT", "FILES"});
    sections.insert(sections.end(), {"EXAMPLES", "SEE ALSO"});
    EXPECT_EQ(page.headings(), sections);
    for (const char* status : {"0", "1", "2"}) {
        const std::vector<std::string> statuses = page.tags("EXIT STATUS");
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), status), statuses.end()) << "exit status " << status;
    }

    if (name != "kuvra") {
        const std::string command = name.substr(std::string("kuvra-").size());
        const Help help = parse_help(run_checked({installed().program().string(), command, "--help"}).out);
        std::set<std::string> documented;
        for (const std::string& tag : page.tags("OPTIONS")) documented.merge(flags_in(tag));
        EXPECT_EQ(documented, help.flags);
        const std::string synopsis = page.text("SYNOPSIS");
        EXPECT_EQ(synopsis.rfind("kuvra " + command, 0), 0u) << synopsis;
        for (const std::string& argument : help.positionals) {
            EXPECT_TRUE(std::regex_search(synopsis, std::regex("\\b" + argument + "\\b")))
                << argument << " is not in the synopsis: " << synopsis;
        }
    }

    const ChildOutcome man = run_child({"man", "--warnings", "-l", file.string()}, {{}, {"MANWIDTH=80", "LC_ALL=C.UTF-8"}});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    // What mandb puts in the whatis database, for apropos and whatis.
    const ChildOutcome whatis = run_child({"lexgrog", file.string()});
    EXPECT_EQ(whatis.status, 0) << whatis.err;
    EXPECT_EQ(whatis.out, file.string() + ": \"" + page.text("NAME") + "\"\n");
    const ChildOutcome lint = run_child({"mandoc", "-Tlint", file.string()});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
}

INSTANTIATE_TEST_SUITE_P(Installation, ManualPageOf, ::testing::ValuesIn(manual_pages()), [](const auto& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

}  // namespace
}  // namespace kuvra_test
