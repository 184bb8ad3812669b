// The build installed into a temporary prefix, used the way an integrator
// uses it: hosts built outside the source tree through pkg-config and
// through find_package, run on the demo database made by the installed
// program; the program finding its library through its RPATH; one version
// everywhere; a manual page that covers every command and flag.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "installation.h"
#include "kuvra.h"

namespace kuvra_test {
namespace {

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream words(text);
    std::vector<std::string> list;
    for (std::string word; words >> word;) list.push_back(word);
    return list;
}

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

    const std::string header = file_text(installed().prefix() / KUVRA_INSTALL_INCLUDEDIR / "kuvra_version.h");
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

// Every command of `kuvra --help`, and every flag of each command's own
// help, appears in the installed manual page, which names this version.
TEST_F(Installed, ManualPageCoversEveryCommandAndFlag) {
    std::string page = file_text(installed().man_page());
    ASSERT_FALSE(page.empty());
    // Plain text out of the page's markup: font changes and escaped hyphens.
    page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    EXPECT_NE(page.find(KUVRA_VERSION), std::string::npos);

    const std::string program = installed().program().string();
    const std::string overview = run_checked({program, "--help"}).out;
    std::set<std::string> commands;
    const std::string listing = overview.substr(overview.find("Subcommands:"));
    const std::regex command_line(R"(\n  ([a-z]+)  )");
    for (std::sregex_iterator it(listing.begin(), listing.end(), command_line), end; it != end; ++it) {
        commands.insert((*it)[1]);
    }
    ASSERT_FALSE(commands.empty()) << overview;

    const std::regex flag(R"(--[a-z][a-z-]*)");
    std::set<std::string> flags;
    auto collect = [&](const std::string& help) {
        for (std::sregex_iterator it(help.begin(), help.end(), flag), end; it != end; ++it) flags.insert(it->str());
    };
    collect(overview);
    for (const std::string& command : commands) {
        // Each command has a subsection of its own.
        EXPECT_NE(page.find("\n.SS \"kuvra " + command + ":\"\n"), std::string::npos) << "command " << command;
        collect(run_checked({program, command, "--help"}).out);
    }
    for (const std::string& name : flags) EXPECT_NE(page.find(name), std::string::npos) << "flag " << name;
}

}  // namespace
}  // namespace kuvra_test
