// The bundle's drive-bridge.sh, run as its unit runs it, with the keys in this run's own keyring
// and a stand-in rclone that writes down what it was asked to serve, then ends.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/app_config.hpp"
#include "core/process_runner.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kBridge = std::string(NB_BUNDLE_DIR) + "/Resources/scripts/drive-bridge.sh";

class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override {
        NB_REQUIRE_KEYRING();
        for (const char* item : {"r2-access-key", "r2-secret-key", "s3-access-key", "s3-secret-key"}) {
            auto stored = ProcessRunner::run(
                "/bin/bash",
                {"-c", "printf STANDINKEY | secret-tool store --label=k service "
                       "com.radivadivivererireve.nimbrelstorage account \"$0\"",
                 item},
                processEnvironment(), 30s);
            ASSERT_EQ(stored.status, 0) << stored.output;
        }
        std::filesystem::create_directories(home / "bin");
        std::filesystem::create_directories(folder());
        // The endpoint it was given, and the remote it was asked to serve.
        test::writeScript(home / "bin/rclone",
                          "#!/bin/bash\n[ \"$1\" = obscure ] && exec /usr/bin/rclone \"$@\"\n"
                          "{ echo \"$RCLONE_CONFIG_NBDRIVE_ENDPOINT\"\n"
                          "  for a; do case $a in nbdrive:*) echo \"$a\" ;; esac; done\n"
                          "} >\"$HOME/served\"\n");
    }

    std::string folder() const { return home / ".config/nimbrel-storage"; }

    ProcessResult run(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> command{kBridge};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ProcessRunner::run(
            "/bin/bash", command,
            processEnvironment({{"HOME", home.path()},
                                {"XDG_CONFIG_HOME", home / ".config"},
                                {"NIMBREL_STORAGE_BRIDGE_CREDENTIAL_DIR", home / ".nimbrel-storage"},
                                {"PATH", home / "bin:" + std::string(kScriptSearchPath)}}),
            60s);
    }

    test::TempDir home;
};

TEST_F(BridgeScript, ServesTheR2AccountOfTheConfigFileOrSaysWhyNot) {
    const std::string builtIn = builtInAppConfig().r2AccountID;
    struct Case {
        std::string config;  // config.json's text; empty: no file
        std::string account;
        std::string says;  // a part of the bridge's output; empty: nothing about config.json
    } const cases[] = {
        {"", builtIn, ""},
        {R"({"r2AccountID": "0123abcd4567"})", "0123abcd4567", ""},
        {R"({"r2AccountID": "0123abcd.evil.example/x"})", builtIn,
         folder() + "/config.json: " + appConfigBadAccountID},
        {R"({"r2AccountID": 123})", builtIn, folder() + "/config.json: " + appConfigBadAccountID},
        {R"({"r2AccountID": "0123abcd4567", "r2Bucket": "x"})", "0123abcd4567",
         folder() + R"(/config.json: unknown key "r2Bucket" left out)"},
        {R"({"r2AccountID": 7)", builtIn, folder() + "/config.json: not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::filesystem::remove(folder() + "/config.json");
        std::filesystem::remove(home / "served");
        if (!c.config.empty()) test::writeFile(folder() + "/config.json", c.config);
        auto result = run();
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(test::readFile(home / "served"),
                  "https://" + c.account + ".r2.cloudflarestorage.com\nnbdrive:kvb-nimbrel-storage-sites\n")
            << result.output;
        if (c.says.empty())
            EXPECT_EQ(result.output.find("config.json"), std::string::npos) << result.output;
        else
            EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

// A bucket that refuses the keys stops the bridge before it serves, with one line saying what the
// refusal means (rclone 1.60's own words for it below), and --check says the same and serves
// nothing either.
TEST_F(BridgeScript, ABucketThatRefusesTheKeysStopsTheBridgeWithItsMeaning) {
    test::writeScript(home / "bin/rclone",
                      "#!/bin/bash\n[ \"$1\" = obscure ] && exec /usr/bin/rclone \"$@\"\n"
                      "if [ \"$1\" = lsf ]; then\n"
                      "  echo '2026/12/17 17:48:32 ERROR : : error listing: SignatureDoesNotMatch: "
                      "The request signature we calculated does not match the signature you "
                      "provided. Check your key and signing method.'\n"
                      "  printf '\\tstatus code: 403, request id: d9Sy, host id: \\n'\n"
                      "  exit 1\nfi\n"
                      "echo \"$@\" >\"$HOME/served\"\n");
    const std::string line =
        "drive bridge: the bucket refused the keys: the request signature does not match; check "
        "the secret key and this computer's clock (bucket kvb-nimbrel-storage-sites at https://";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
        SCOPED_TRACE(arguments.empty() ? "serving" : "--check");
        auto result = run(arguments);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("STANDINKEY"), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(home / "served"));
    }
}

// The bridge reads settings.json as the application wrote it; a file that is not JSON stops it
// with the reason rather than serving some other bucket.
TEST_F(BridgeScript, ReadsTheStoredBucketAndRefusesAnUnreadableSettingsFile) {
    test::writeFile(folder() + "/settings.json",
                    R"({"storageProvider": "s3c", "storageEndpoint": "http:\/\/127.0.0.1:9000",)"
                    R"( "storageBucket": "my\u002dbucket", "cacheSizeGiB": 3})");
    auto result = run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(test::readFile(home / "served"), "http://127.0.0.1:9000\nnbdrive:my-bucket\n")
        << result.output;

    std::filesystem::remove(home / "served");
    test::writeFile(folder() + "/settings.json", R"({"storageBucket": "my-bucket")");
    result = run();
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("can't read " + folder() + "/settings.json"), std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(home / "served"));
}

}  // namespace
}  // namespace nimbrel
