#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "platform/peer_policy.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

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

}  // namespace
}  // namespace nimbrel
