/*
 * Checks how config text is parsed and how the config file is loaded from disk. The first test
 * runs a shared table of texts through parseAppConfig with known defaults. The second writes files
 * into a temporary folder and reads them with loadAppConfig, which falls back to the built-in
 * values and reports problems in the mount log. The log keeps growing during a test, so a step
 * that checks it first takes a mark of its length and then looks only at what came after.
 */
#include "core/app_config.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/core/app_config_cases.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

// The fallback handed to the parser: a row with an empty expected account must come out as
// "builtin0".
const AppConfig kDefaults{"builtin0"};

// The same table runs through drive-settings.sh in the integration suite.
TEST(AppConfig, ReadsValidValuesAndLeavesOutBadOnesWithAReason) {
    for (const auto& c : test::appConfigCases()) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto parsed = parseAppConfig(c.text, kDefaults);
        EXPECT_EQ(parsed.config.r2AccountID, c.account.empty() ? kDefaults.r2AccountID : c.account);
        EXPECT_EQ(parsed.problem, c.problem);
    }
}

TEST(AppConfig, FileInTheConfigFolderIsReadAndABadOneIsLoggedAndKept) {
    test::TempDir tmp;
    // Has to be in place before appConfigPath() is called, since the expected folder is built from
    // this variable. The loads below pass their own path.
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
    EXPECT_EQ(appConfigPath(), tmp / "config/nimbrel-storage/config.json");
    const std::string path = tmp / "config.json";

    // No file: the built-in values, and nothing to say.
    auto mark = test::mountLogLines().size();
    EXPECT_EQ(loadAppConfig(path).r2AccountID, builtInAppConfig().r2AccountID);
    EXPECT_TRUE(test::mountLogLinesSince(mark).empty());

    test::writeFile(path, R"({"r2AccountID": "fedcba9876"})");
    EXPECT_EQ(loadAppConfig(path).r2AccountID, "fedcba9876");

    // The space inside the ID is what makes it invalid; the JSON itself is well formed.
    const std::string bad = R"({"r2AccountID": "fedcba 9876"})";
    test::writeFile(path, bad);
    mark = test::mountLogLines().size();
    EXPECT_EQ(loadAppConfig(path).r2AccountID, builtInAppConfig().r2AccountID);
    const auto lines = test::mountLogMessagesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(appConfigBadAccountID), std::string::npos) << lines[0];
    // Loading must not rewrite or remove a file it rejects, or the user would lose the text they
    // need to correct.
    EXPECT_EQ(test::readFile(path), bad);

    // A folder where the file should be: a line too, and the built-in values.
    const std::string folder = tmp / "folder.json";
    std::filesystem::create_directories(folder);
    mark = test::mountLogLines().size();
    EXPECT_EQ(loadAppConfig(folder).r2AccountID, builtInAppConfig().r2AccountID);
    EXPECT_EQ(test::mountLogMessagesSince(mark).size(), 1u);
}

}  // namespace
}  // namespace nimbrel
