#include "core/app_config.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

const AppConfig kDefaults{"builtin0"};

TEST(AppConfig, ReadsValidValuesAndLeavesOutBadOnesWithAReason) {
    const std::string longID(65, 'a');
    struct Case {
        std::string text;
        std::string account;
        std::string problem;  // a part of the problem text; empty: none
    } const cases[] = {
        {"", "builtin0", ""},
        {" \n", "builtin0", ""},
        {"{}", "builtin0", ""},
        {R"({"r2AccountID": "0123abcdEF"})", "0123abcdEF", ""},
        {R"({"r2AccountID": ""})", "builtin0", ""},
        {R"({"r2AccountID": ")" + std::string(64, 'b') + "\"}", std::string(64, 'b'), ""},
        {R"({"r2AccountID": ")" + longID + "\"}", "builtin0", "r2AccountID must be"},
        {R"({"r2AccountID": "ab-cd"})", "builtin0", "r2AccountID must be"},
        {R"({"r2AccountID": "ab/../cd"})", "builtin0", "r2AccountID must be"},
        {R"({"r2AccountID": "caf\u00e9"})", "builtin0", "r2AccountID must be"},
        {R"({"r2AccountID": 42})", "builtin0", "r2AccountID must be"},
        {R"({"r2AccountID": ["abc"]})", "builtin0", "r2AccountID must be"},
        // A misspelt key is named rather than silently doing nothing; the good key still counts.
        {R"({"r2AccountId": "abc"})", "builtin0", "unknown key \"r2AccountId\""},
        {R"({"r2AccountID": "abc", "dashboard": 1})", "abc", "unknown key \"dashboard\""},
        {R"(["r2AccountID", "abc"])", "builtin0", "not a JSON object"},
        {R"({"r2AccountID": "abc")", "builtin0", "not a JSON object"},
        {"r2AccountID=abc", "builtin0", "not a JSON object"},
        {std::string(100000, '[') + std::string(100000, ']'), "builtin0", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto parsed = parseAppConfig(c.text, kDefaults);
        EXPECT_EQ(parsed.config.r2AccountID, c.account);
        if (c.problem.empty())
            EXPECT_EQ(parsed.problem, "");
        else
            EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << parsed.problem;
    }
}

TEST(AppConfig, FileInTheConfigFolderIsReadAndABadOneIsLoggedAndKept) {
    test::TempDir tmp;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
    EXPECT_EQ(appConfigPath(), tmp / "config/nimbrel-storage/config.json");
    const std::string path = tmp / "config.json";

    // No file: the built-in values, and nothing to say.
    auto mark = test::mountLogLines().size();
    EXPECT_EQ(loadAppConfig(path).r2AccountID, builtInAppConfig().r2AccountID);
    EXPECT_TRUE(test::mountLogLinesSince(mark).empty());

    test::writeFile(path, R"({"r2AccountID": "fedcba9876"})");
    EXPECT_EQ(loadAppConfig(path).r2AccountID, "fedcba9876");

    const std::string bad = R"({"r2AccountID": "fedcba 9876"})";
    test::writeFile(path, bad);
    mark = test::mountLogLines().size();
    EXPECT_EQ(loadAppConfig(path).r2AccountID, builtInAppConfig().r2AccountID);
    const auto lines = test::mountLogMessagesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("r2AccountID must be 1-64 ASCII letters and digits"),
              std::string::npos)
        << lines[0];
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
