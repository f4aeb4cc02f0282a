#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "platform/peer_policy.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(Paths, RealHomeComesFromTheUserDatabaseOnce) {
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string first = realHomeDirectory();
    EXPECT_EQ(first, entry->pw_dir);
    test::ScopedEnv home("HOME", "/tmp/somewhere-else");
    EXPECT_EQ(realHomeDirectory(), first);
    EXPECT_EQ(stateDirectory(), first + (first.ends_with("/") ? "" : "/") + ".nimbrel-storage");
}

TEST(Paths, VolumesFolderIsInTheRealHomeUnlessMovedToAnAbsolutePath) {
    const std::string home = realHomeDirectory();
    const std::string inHome = home + (home.ends_with("/") ? "" : "/") + "Volumes";
    struct Case {
        std::optional<std::string> override;
        std::string expected;
    } cases[] = {
        {std::nullopt, inHome},
        {"", inHome},
        {"relative/vols", inHome},
        {"/tmp/nb-vols", "/tmp/nb-vols"},
        {"/tmp/nb-vols//", "/tmp/nb-vols"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("NIMBREL_STORAGE_VOLUMES_DIR", c.override);
        EXPECT_EQ(volumesDirectory(), c.expected) << c.override.value_or("(unset)");
        EXPECT_EQ(volumePath("NimbrelDrive"), c.expected + "/NimbrelDrive");
    }
}

TEST(Paths, ScriptsFolderIsTwoAboveOurResolvedExecutable) {
    auto exe = ownExecutable();
    ASSERT_TRUE(exe);
    auto bundle = std::filesystem::path(*exe).parent_path().parent_path();
    EXPECT_EQ(locateScriptsDirectory(), (bundle / "Resources/scripts").string());
    EXPECT_EQ(ownBinDirectory(), std::filesystem::path(*exe).parent_path().string());
}

// Run as a child by the test below, this binary only prints its scripts folder.
const bool printedScriptsFolder = [] {
    if (!std::getenv("NB_PRINT_SCRIPTS_DIR")) return false;
    std::printf("SCRIPTS=%s\n", locateScriptsDirectory().value_or("<none>").c_str());
    std::fflush(stdout);
    _exit(0);
}();

TEST(Paths, SymlinkedExecutableUsesTheTargetsBundle) {
    test::TempDir tmp;
    auto exe = ownExecutable();
    ASSERT_TRUE(exe);
    std::filesystem::create_directories(tmp / "elsewhere/bin");
    auto link = tmp / "elsewhere/bin/link";
    std::filesystem::create_symlink(*exe, link);
    auto result = ProcessRunner::run(link, {}, processEnvironment({{"NB_PRINT_SCRIPTS_DIR", "1"}}),
                                     std::chrono::seconds(60));
    auto bundle = std::filesystem::path(*exe).parent_path().parent_path();
    EXPECT_NE(result.output.find("SCRIPTS=" + (bundle / "Resources/scripts").string() + "\n"),
              std::string::npos)
        << result.output;
}

// An upgrade replaces the program file while the program runs: the kernel then names our
// executable "<path> (deleted)". The running program keeps finding the bundle at the path it was
// started from, however its first argument named it, and only that one; the peer check still
// knows it for the program at that path.
TEST(Paths, AProgramReplacedWhileItRunsKeepsItsBundle) {
    namespace fs = std::filesystem;
    test::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path bin = root / "bundle/bin";
    const fs::path program = bin / "nb_paths_probe";
    const std::string scripts = (root / "bundle/Resources/scripts").string();
    fs::create_directories(scripts);
    fs::create_directories(bin);
    fs::create_directories(root / "other/bin");
    fs::create_directories(root / "elsewhere");
    fs::copy_file(NB_PATHS_PROBE, root / "other/bin/nb_paths_probe");

    struct Case {
        const char* name;
        std::string cwd, path, firstArgument;
        std::string afterUpgrade;  // the scripts folder once the file is replaced
    };
    const Case cases[] = {
        {"an absolute first argument", "/", "/usr/bin:/bin", program.string(), scripts},
        {"a relative one, from the start's working folder", bin.string(), "/usr/bin:/bin",
         "./nb_paths_probe", scripts},
        {"a bare name, from the start's PATH", (root / "elsewhere").string(),
         "/usr/bin:" + bin.string(), "nb_paths_probe", scripts},
        {"one that names another bundle's copy", "/", "/usr/bin:/bin",
         (root / "other/bin/nb_paths_probe").string(), "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(NB_PATHS_PROBE, program, fs::copy_options::overwrite_existing);
        const std::string output = tmp / "output";
        // The working folder and PATH change after the start, as a program's may.
        test::Child probe({"/bin/bash", "-c",
                           "cd " + test::shellWord(c.cwd) + " && export PATH=" +
                               test::shellWord(c.path) + " && exec -a " +
                               test::shellWord(c.firstArgument) + " " +
                               test::shellWord(program.string())},
                          "/", output);
        ASSERT_TRUE(probe.started());
        auto lines = [&] { return test::splitLines(test::readFile(output)); };
        ASSERT_TRUE(test::waitUntil([&] { return lines().size() == 1; }, 60s));
        EXPECT_EQ(lines()[0], "scripts: " + scripts);

        fs::copy_file(NB_PATHS_PROBE, bin / "nb_paths_probe.new");
        fs::rename(bin / "nb_paths_probe.new", program);
        ASSERT_EQ(::kill(probe.pid(), SIGUSR1), 0);
        ASSERT_TRUE(test::waitUntil([&] { return lines().size() == 2; }, 60s));
        EXPECT_EQ(lines()[1], "scripts: " + c.afterUpgrade);

        const PeerCredentials peer{probe.pid(), ::getuid(), ::getgid()};
        EXPECT_EQ(PeerPolicy(::getuid(), program.string()).check(peer), PeerVerdict::accepted);
        EXPECT_EQ(PeerPolicy(::getuid(), (root / "other/bin/nb_paths_probe").string()).check(peer),
                  PeerVerdict::otherProgram);
    }

    // A program whose file is merely named as a replaced one would read is not the program at
    // the path before the mark.
    const fs::path lookalike = bin / "nb_paths_probe (deleted)";
    fs::copy_file(NB_PATHS_PROBE, lookalike);
    test::Child probe({lookalike.string()}, "/", tmp / "lookalike-output");
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(test::waitUntil(
        [&] { return !test::readFile(tmp / "lookalike-output").empty(); }, 60s));
    const PeerCredentials peer{probe.pid(), ::getuid(), ::getgid()};
    EXPECT_EQ(PeerPolicy(::getuid(), program.string()).check(peer), PeerVerdict::otherProgram);
}

}  // namespace
}  // namespace nimbrel
