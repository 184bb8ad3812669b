// The Debian package `cpack -G DEB` makes of the build: named and versioned
// after the project, holding the whole installation under /usr, and
// depending on the package of every library the installed library and
// program link.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "installation.h"
#include "kuvra.h"

namespace kuvra_test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The packages named in a Depends field: "a (>= 1), b | c" gives a, b, c.
std::set<std::string> package_names(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream alternatives(depends);
    for (std::string item; std::getline(alternatives, item, ',');) {
        std::istringstream choices(item);
        for (std::string choice; std::getline(choices, choice, '|');) {
            std::istringstream words(choice);
            std::string name;
            if (words >> name) names.insert(name);
        }
    }
    return names;
}

// The package that holds the library `path`, or empty. The loader may name
// /lib or /usr/lib for the same file; the package database holds one.
std::string owning_package(const std::string& path) {
    std::vector<std::string> candidates = {path};
    if (path.rfind("/usr/", 0) == 0) candidates.push_back(path.substr(4));
    else candidates.push_back("/usr" + path);
    for (const std::string& candidate : candidates) {
        const ChildOutcome owner = run_child({"dpkg-query", "-S", candidate});
        if (owner.status == 0) {
            // "libsqlite3-0:amd64: /usr/lib/x86_64-linux-gnu/libsqlite3.so.0"
            const std::string package = owner.out.substr(0, owner.out.find(": "));
            return package.substr(0, package.find(':'));
        }
    }
    return "";
}

// The libraries `binary` needs, as the loader resolves them, but kuvra's own.
// The libraries `binary` names itself (its NEEDED entries), as the loader
// finds them: a package declares those, while theirs declare what they need.
std::vector<std::string> linked_libraries(const fs::path& binary) {
    std::set<std::string> needed;
    for (const std::string& line : lines_of(run_checked({"readelf", "--dynamic", binary.string()}).out)) {
        const auto open = line.find("(NEEDED)");
        const auto name_start = line.find('[');
        const auto name_end = line.find(']');
        if (open != std::string::npos && name_start != std::string::npos && name_end > name_start)
            needed.insert(line.substr(name_start + 1, name_end - name_start - 1));
    }
    std::vector<std::string> paths;
    for (const std::string& line : lines_of(run_checked({"ldd", binary.string()}).out)) {
        std::istringstream words(line);
        std::string name, arrow, path;
        if (words >> name >> arrow >> path && arrow == "=>" && name.rfind("libkuvra.", 0) != 0 && needed.count(name))
            paths.push_back(path);
        else if (!name.empty() && name[0] == '/') paths.push_back(name);  // the loader itself
    }
    return paths;
}

// One package made per test program run.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder();
        const std::vector<std::string> command = {KUVRA_CPACK_COMMAND, "-G", "DEB", "--config",
                                                  KUVRA_BUILD_DIR "/CPackConfig.cmake", "-B", folder_->path().string()};
        const ChildOutcome outcome = run_child(command);
        if (outcome.status != 0) failure_ = command_text(command) + " failed:\n" + outcome.out + outcome.err;
        for (const auto& entry : fs::directory_iterator(folder_->path())) {
            if (entry.path().extension() == ".deb") file_ = entry.path();
        }
    }
    static void TearDownTestSuite() { delete folder_; }
    void SetUp() override {
        ASSERT_TRUE(failure_.empty()) << failure_;
        ASSERT_FALSE(file_.empty()) << "cpack made no .deb in " << folder_->path();
    }

    static const fs::path& file() { return file_; }
    static const fs::path& folder() { return folder_->path(); }
    static std::string field(const std::string& name) {
        std::string value = run_checked({"dpkg-deb", "--field", file().string(), name}).out;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

private:
    static inline TemporaryFolder* folder_ = nullptr;
    static inline fs::path file_;
    static inline std::string failure_;
};

TEST_F(Package, IsNamedAndVersionedAfterTheProject) {
    EXPECT_EQ(field("Package"), "kuvra");
    EXPECT_EQ(field("Version"), KUVRA_VERSION);
    EXPECT_EQ(file().filename().string().rfind("kuvra_" KUVRA_VERSION "_", 0), 0u) << file();
}

// The dependencies follow what the built library and program really link:
// SQLite among them, and whatever a later build adds.
TEST_F(Package, DependsOnThePackageOfEveryLinkedLibrary) {
    const std::set<std::string> depends = package_names(field("Depends"));
    EXPECT_EQ(depends.count("libsqlite3-0"), 1u) << field("Depends");
    for (const char* binary : {KUVRA_LIBRARY_PATH, KUVRA_PROGRAM}) {
        for (const std::string& library : linked_libraries(binary)) {
            const std::string package = owning_package(library);
            ASSERT_FALSE(package.empty()) << "no package holds " << library;
            EXPECT_EQ(depends.count(package), 1u)
                << binary << " links " << library << " of " << package << "; Depends: " << field("Depends");
        }
    }
}

TEST_F(Package, HoldsTheInstallationUnderUsr) {
    const std::string listing = run_checked({"dpkg-deb", "--contents", file().string()}).out;
    for (const InstalledFile& expected : installed_files()) {
        std::string entry = " ./usr/" + expected.path;
        if (!expected.link_target.empty()) entry += " -> " + expected.link_target;
        EXPECT_NE(listing.find(entry + "\n"), std::string::npos) << entry << " is not in\n" << listing;
    }

    const fs::path unpacked = folder() / "unpacked";
    ASSERT_EQ(run_checked({"dpkg-deb", "--extract", file().string(), unpacked.string()}).status, 0);
    std::ifstream pc(unpacked / "usr" / KUVRA_INSTALL_LIBDIR / "pkgconfig" / "kuvra.pc");
    std::string first_line;
    std::getline(pc, first_line);
    EXPECT_EQ(first_line, "prefix=/usr");
    EXPECT_EQ(run_checked({"readelf", "-d", (unpacked / "usr" / KUVRA_INSTALL_LIBDIR / soname()).string()})
                  .out.find("Library soname: [" + soname() + "]") != std::string::npos,
              true);
}

}  // namespace
}  // namespace kuvra_test
