#include <gtest/gtest.h>

#include "core/drive_mounter.hpp"
#include "mount/juicefs_mount_config.hpp"

namespace nimbrel {
namespace {

using Args = std::vector<std::string>;

const std::string kHome = "/home/ana";
const std::string kBase = "/home/ana/.nimbrel-storage";

TEST(JuiceFSMountConfig, ArgumentsOfTheDefaultConfigAndItsVariants) {
    auto config = JuiceFSMountConfig::defaultConfig(kHome);
    EXPECT_EQ(config.arguments(),
              (Args{"mount", "sqlite3://" + kBase + "/sites.db", NB_TEST_VOLUMES "/NimbrelDrive", "-d",
                    "--cache-dir", kBase + "/cache", "--cache-size", "10240", "--backup-meta", "0",
                    "--log", kBase + "/juicefs-fskit.log"}));

    auto foreground = config;
    foreground.daemonize = false;
    foreground.logPath.reset();
    EXPECT_EQ(foreground.arguments(),
              (Args{"mount", "sqlite3://" + kBase + "/sites.db", NB_TEST_VOLUMES "/NimbrelDrive",
                    "--cache-dir", kBase + "/cache", "--cache-size", "10240", "--backup-meta", "0"}));
}

TEST(JuiceFSMountConfig, MountPointMustSitDirectlyUnderVolumesWithoutSpaces) {
    struct Case {
        std::string mountPoint;
        std::string volumeName;
        bool valid;
    };
    const Case cases[] = {
        {NB_TEST_VOLUMES "/NimbrelDrive", "NimbrelDrive", true},
        {NB_TEST_VOLUMES "/Other-Drive", "NimbrelDrive", true},
        {NB_TEST_VOLUMES "/NimbrelDrive/", "NimbrelDrive", false},
        {NB_TEST_VOLUMES "/", "NimbrelDrive", false},
        {NB_TEST_VOLUMES "/a/b", "NimbrelDrive", false},
        {"/mnt/NimbrelDrive", "NimbrelDrive", false},
        {"/Volumes/NimbrelDrive", "NimbrelDrive", false},  // macOS's folder is not ours
        {NB_TEST_VOLUMES "/Nimbrel Drive", "NimbrelDrive", false},
        {NB_TEST_VOLUMES "/NimbrelDrive", "Nimbrel Drive", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountPoint + " | " + c.volumeName);
        auto config = JuiceFSMountConfig::defaultConfig(kHome);
        config.mountPoint = c.mountPoint;
        config.volumeName = c.volumeName;
        if (c.valid) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const DriveMountError& e) {
            EXPECT_EQ(e, DriveMountError::invalidMountPoint(c.mountPoint));
            EXPECT_EQ(e.detail(),
                      c.mountPoint + " must be directly under " NB_TEST_VOLUMES " and contain no spaces.");
        }
    }
}

TEST(JuiceFSMountConfig, SplitMetaPassword) {
    struct Case {
        std::string url;
        std::string expectedURL;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"redis://user:pw@host:6379/1", "redis://user@host:6379/1", "pw"},
        {"redis://:pw@host/1", "redis://host/1", "pw"},
        {"redis://u:p%40ss%2Fword@host/1", "redis://u@host/1", "p@ss/word"},
        {"redis://u:p@ss@host/1", "redis://u@host/1", "p@ss"},
        {"redis://u:a:b@host", "redis://u@host", "a:b"},
        {"redis://host/path@x", "redis://host/path@x", std::nullopt},
        {"redis://user@host/1", "redis://user@host/1", std::nullopt},
        {"redis://user:@host/1", "redis://user@host/1", ""},
        {"redis://u:bad%zzescape@host", "redis://u@host", "bad%zzescape"},
        {"redis://u:%FF@host", "redis://u@host", "%FF"},
        {"sqlite3:///home/ana/.nimbrel-storage/sites.db",
         "sqlite3:///home/ana/.nimbrel-storage/sites.db", std::nullopt},
        {"no-scheme:pw@host", "no-scheme:pw@host", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto [url, password] = splitMetaPassword(c.url);
        EXPECT_EQ(url, c.expectedURL);
        EXPECT_EQ(password, c.password);
    }
}

TEST(JuiceFSMountConfig, ExtraEnvironmentOverrides) {
    struct Case {
        std::map<std::string, std::string> extra;
        std::int64_t cacheSize;
    };
    const Case cases[] = {
        {{}, 10240},
        {{{"NB_CACHE_SIZE_MIB", "2048"}}, 2048},
        {{{"NB_CACHE_SIZE_MIB", "+512"}}, 512},
        {{{"NB_CACHE_SIZE_MIB", "-1"}}, -1},
        {{{"NB_CACHE_SIZE_MIB", "9223372036854775807"}}, 9223372036854775807LL},
        {{{"NB_CACHE_SIZE_MIB", "9223372036854775808"}}, 10240},
        {{{"NB_CACHE_SIZE_MIB", "20GiB"}}, 10240},
        {{{"NB_CACHE_SIZE_MIB", " 2048"}}, 10240},
        {{{"NB_CACHE_SIZE_MIB", "20 48"}}, 10240},
        {{{"NB_CACHE_SIZE_MIB", ""}}, 10240},
        {{{"NB_CACHE_SIZE_MIB", "+"}}, 10240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "(none)" : c.extra.begin()->second);
        EXPECT_EQ(configWithOverrides(kHome, c.extra).cacheSizeMiB, c.cacheSize);
    }

    auto config = configWithOverrides(
        kHome, {{"NB_META", "redis://u:pw@meta/2"}, {"NB_CACHE_DIR", "/var/cache/nb"}});
    EXPECT_EQ(config.metaURL, "redis://u:pw@meta/2");
    EXPECT_EQ(config.cacheDir, "/var/cache/nb");
}

TEST(JuiceFSMountConfig, FallbackLaunchPerProvider) {
    StorageLaunchSettings s3{StorageProvider::s3, "", " us-west-2 ", "my-bucket", ""};
    auto config = JuiceFSMountConfig::defaultConfig(kHome);
    config.metaURL = "redis://u:secret@meta/2";
    auto launch = makeFallbackLaunch(config, s3);
    EXPECT_EQ(launch.environment,
              (std::map<std::string, std::string>{{"AWS_REGION", "us-west-2"}}));
    EXPECT_EQ(launch.secretAccounts,
              (std::map<std::string, std::string>{{"ACCESS_KEY", "s3-access-key"},
                                                  {"JFS_RSA_PASSPHRASE", "rsa-passphrase"},
                                                  {"SECRET_KEY", "s3-secret-key"}}));
    EXPECT_EQ(launch.metaPassword, "secret");
    ASSERT_GE(launch.arguments.size(), 2u);
    EXPECT_EQ(launch.arguments[1], "redis://u@meta/2");
    for (const auto& arg : launch.arguments) EXPECT_EQ(arg.find("secret"), std::string::npos);

    StorageLaunchSettings r2{StorageProvider::r2, "", "", "my-bucket",
                             "0123456789abcdef0123456789abcdef"};
    auto r2Launch = makeFallbackLaunch(JuiceFSMountConfig::defaultConfig(kHome), r2);
    EXPECT_TRUE(r2Launch.environment.empty());
    EXPECT_EQ(r2Launch.secretAccounts.at("ACCESS_KEY"), "r2-access-key");
    EXPECT_EQ(r2Launch.secretAccounts.at("SECRET_KEY"), "r2-secret-key");
    EXPECT_EQ(r2Launch.metaPassword, std::nullopt);
    EXPECT_EQ(r2Launch.bucketURL, r2.bucketURL());

    r2.bucket = "Bad_Bucket";
    try {
        makeFallbackLaunch(JuiceFSMountConfig::defaultConfig(kHome), r2);
        ADD_FAILURE() << "accepted a bad bucket";
    } catch (const StorageLaunchSettings::Invalid& e) {
        EXPECT_EQ(e.description(),
                  "The bucket name must be 3-63 lowercase letters, digits, . or -.");
    }
}

}  // namespace
}  // namespace nimbrel
