#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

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
