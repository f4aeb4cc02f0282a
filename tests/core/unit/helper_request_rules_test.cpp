#include <gtest/gtest.h>

#include "core/helper_request_rules.hpp"
#include "core/paths.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

struct ValueRow {
    const char* key;
    std::string value;
    bool allowed;
};

void expectRows(const std::vector<ValueRow>& rows) {
    for (const auto& row : rows)
        EXPECT_EQ(isAllowedEnvironmentValue(row.key, row.value), row.allowed)
            << row.key << "=" << row.value << " (" << row.value.size() << " bytes)";
}

TEST(HelperRequestRulesTest, OnlyTheNineKeysAreAllowlisted) {
    for (auto key : allowedEnvironmentKeys) EXPECT_TRUE(isAllowedEnvironmentKey(key)) << key;
    for (const char* key : {"nb_bucket", "NB_BUCKET ", "PATH", "HOME", "AWS_SECRET_ACCESS_KEY", ""})
        EXPECT_FALSE(isAllowedEnvironmentKey(key)) << key;
    EXPECT_FALSE(isAllowedEnvironmentValue("nb_bucket", "bucket"));
    EXPECT_FALSE(isAllowedEnvironmentValue("PATH", "/usr/bin"));
}

TEST(HelperRequestRulesTest, RulesEveryKeyShares) {
    // Values each key would otherwise accept, to show the shared rules alone refuse them.
    const std::pair<const char*, std::string> good[] = {
        {"NB_CACHE_DIR", "/var/cache/nb"}, {"NB_META", "sqlite3:///meta.db"},
        {"NB_ENDPOINT", "s3.example.com"}, {"NB_REGION", "auto"},
        {"NB_BUCKET", "bucket"},
    };
    for (auto key : allowedEnvironmentKeys) EXPECT_FALSE(isAllowedEnvironmentValue(key, "")) << key;
    for (const auto& [key, value] : good) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(isAllowedEnvironmentValue(key, value));
        for (const std::string& bad :
             {value + "\r\n", value + "\r", value + "\n", value + std::string(1, '\0'),
              std::string(1, '\0') + "\xcc\x81" + value, value + "\xff"})
            EXPECT_FALSE(isAllowedEnvironmentValue(key, bad));
    }
    // No length rule of their own, yet 2048 bytes is the ceiling.
    expectRows({
        {"NB_CACHE_DIR", "/" + std::string(2047, 'a'), true},
        {"NB_CACHE_DIR", "/" + std::string(2048, 'a'), false},
        {"NB_META", "redis://" + std::string(2040, 'a'), true},
        {"NB_META", "redis://" + std::string(2041, 'a'), false},
    });
}

TEST(HelperRequestRulesTest, ExactChoiceKeys) {
    expectRows({
        {"NB_PROFILE", "archive", true},
        {"NB_PROFILE", "live", true},
        {"NB_PROFILE", "media", true},
        {"NB_PROFILE", "Live", false},
        {"NB_PROFILE", "live ", false},
        {"NB_PROVIDER", "r2", true},
        {"NB_PROVIDER", "s3", true},
        {"NB_PROVIDER", "s3c", true},
        {"NB_PROVIDER", "R2", false},
        {"NB_PROVIDER", "gcs", false},
    });
}

TEST(HelperRequestRulesTest, CacheSize) {
    expectRows({
        {"NB_CACHE_SIZE_MIB", "1", true},
        {"NB_CACHE_SIZE_MIB", "000000001", true},
        {"NB_CACHE_SIZE_MIB", "999999999", true},
        {"NB_CACHE_SIZE_MIB", "0", false},
        {"NB_CACHE_SIZE_MIB", "000", false},
        {"NB_CACHE_SIZE_MIB", "1000000000", false},
        {"NB_CACHE_SIZE_MIB", "0000000001", false},
        {"NB_CACHE_SIZE_MIB", "+5", false},
        {"NB_CACHE_SIZE_MIB", "5 ", false},
        {"NB_CACHE_SIZE_MIB", "\xd9\xa5", false},  // ARABIC-INDIC DIGIT FIVE
    });
}

TEST(HelperRequestRulesTest, CacheDirectory) {
    expectRows({
        {"NB_CACHE_DIR", "/", true},
        {"NB_CACHE_DIR", "/a/./b", true},
        {"NB_CACHE_DIR", "/a/..b", true},
        {"NB_CACHE_DIR", "//a//b//", true},
        {"NB_CACHE_DIR", "/home/ü/cache dir", true},
        {"NB_CACHE_DIR", "/a/../b", false},
        {"NB_CACHE_DIR", "/..", false},
        {"NB_CACHE_DIR", "/a/..", false},
        {"NB_CACHE_DIR", "a/b", false},
        {"NB_CACHE_DIR", "~/cache", false},
        {"NB_CACHE_DIR", "/a\tb", false},
        {"NB_CACHE_DIR", "/a\x1b[2J", false},
        {"NB_CACHE_DIR", "/a\x7f", false},
    });
}

TEST(HelperRequestRulesTest, MetadataUrl) {
    expectRows({
        {"NB_META", "sqlite3:///Users/me/.nimbrel-storage/meta.db", true},
        {"NB_META", "redis2://host:6379/1", true},
        {"NB_META", "sqlite3:///a\tb", true},  // a tab is not a space
        {"NB_META", "sqlite3:/meta.db", false},
        {"NB_META", "://host", false},
        {"NB_META", "sqlite+x://host", false},
        {"NB_META", "my-db://host", false},
        {"NB_META", "sqlite3:///my meta.db", false},
        {"NB_META", " sqlite3:///meta.db", false},
        {"NB_META", "s\xc3\xa9://host", false},
    });
}

TEST(HelperRequestRulesTest, EndpointRegionBucket) {
    expectRows({
        {"NB_ENDPOINT", "https://abc.r2.cloudflarestorage.com:443/x-y", true},
        {"NB_ENDPOINT", std::string(255, 'e'), true},
        {"NB_ENDPOINT", std::string(256, 'e'), false},
        {"NB_ENDPOINT", "my_host", false},
        {"NB_ENDPOINT", "host?x=1", false},
        {"NB_REGION", "us-east_1", true},
        {"NB_REGION", std::string(64, 'r'), true},
        {"NB_REGION", std::string(65, 'r'), false},
        {"NB_REGION", "US-east-1", false},
        {"NB_BUCKET", "ab", false},
        {"NB_BUCKET", "abc", true},
        {"NB_BUCKET", "my.bucket-1", true},
        {"NB_BUCKET", std::string(63, 'b'), true},
        {"NB_BUCKET", std::string(64, 'b'), false},
        {"NB_BUCKET", "my_bucket", false},
        {"NB_BUCKET", "myBucket", false},
    });
}

TEST(HelperRequestRulesTest, MountPoint) {
    struct Row {
        const char* path;
        bool valid;
    };
    const Row rows[] = {
        {NB_TEST_VOLUMES "/NimbrelDrive", true},
        {NB_TEST_VOLUMES "/.hidden", true},
        {NB_TEST_VOLUMES "/...", true},
        {NB_TEST_VOLUMES "/A_b-1.c", true},
        {NB_TEST_VOLUMES "/", false},
        {NB_TEST_VOLUMES "/.", false},
        {NB_TEST_VOLUMES "/..", false},
        {NB_TEST_VOLUMES "/Nimbrel/Drive", false},
        {NB_TEST_VOLUMES "/NimbrelDrive/", false},
        {"/volumes/NimbrelDrive", false},
        {NB_TEST_VOLUMES "/Nimbrel Drive", false},
        {"/mnt/NimbrelDrive", false},
        {NB_TEST_VOLUMES "/Drivé", false},
        // The folder is always our own: macOS's, another user's or a look-alike is not.
        {"/Volumes/NimbrelDrive", false},
        {"/home/someone-else/Volumes/NimbrelDrive", false},
        {NB_TEST_VOLUMES "-x/NimbrelDrive", false},
        {NB_TEST_VOLUMES "/../NimbrelDrive", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isValidMountPoint(row.path), row.valid) << row.path;
    // Without the test's override the folder is the real home's "Volumes".
    {
        test::ScopedEnv unset("NIMBREL_STORAGE_VOLUMES_DIR", std::nullopt);
        EXPECT_TRUE(isValidMountPoint(realHomeDirectory() + "/Volumes/NimbrelDrive"));
        EXPECT_FALSE(isValidMountPoint(NB_TEST_VOLUMES "/NimbrelDrive"));
    }
    EXPECT_TRUE(isAllowedEnvironmentValue("NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/NimbrelDrive"));
    EXPECT_FALSE(isAllowedEnvironmentValue("NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/.."));
}

TEST(HelperRequestRulesTest, PartitionKeepsAllowedPairsAndNamesTheRest) {
    auto split = partitionEnvironment({
        {"PATH", "/usr/bin"},
        {"NB_BUCKET", "MyBucket"},
        {"NB_PROVIDER", "r2"},
    });
    EXPECT_EQ(split.accepted, (std::map<std::string, std::string>{{"NB_PROVIDER", "r2"}}));
    EXPECT_EQ(split.rejected, (std::vector<std::string>{"NB_BUCKET", "PATH"}));

    auto lowerFirst = partitionEnvironment({{"a_key", "1"}, {"B_KEY", "2"}, {"NB_REGION", "auto"}});
    EXPECT_EQ(lowerFirst.rejected, (std::vector<std::string>{"B_KEY", "a_key"}));
    EXPECT_EQ(partitionEnvironment({}), PartitionedEnvironment{});
}

TEST(HelperRequestRulesTest, CodeSigningRequirement) {
    EXPECT_EQ(codeSigningRequirement(std::nullopt, "ABCDE12345"),
              "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
    EXPECT_EQ(codeSigningRequirement("com.example.app-1", "ABCDE12345"),
              "identifier \"com.example.app-1\" and anchor apple generic and certificate "
              "leaf[subject.OU] = \"ABCDE12345\"");
    for (const char* team : {"ABCDE1234", "ABCDE123456", "ABCDe12345", "ABCDE 1234"})
        EXPECT_EQ(codeSigningRequirement(std::nullopt, std::string(team)), std::nullopt) << team;
    EXPECT_EQ(codeSigningRequirement(std::nullopt, std::nullopt), std::nullopt);
    for (const char* id : {"com.example_app", "com.example app", "com.\"x\""})
        EXPECT_EQ(codeSigningRequirement(std::string(id), "ABCDE12345"), std::nullopt) << id;
}

}  // namespace
}  // namespace nimbrel
