#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mount/juicefs_mounter.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kAccount = "0123456789abcdef0123456789abcdef";

// A mounter over an empty mount table whose every outside source is a test's: nothing is
// mounted, nothing is run unless a test asks.
struct Fixture {
    test::TempDir dir;
    std::string mountInfo = dir / "mountinfo";
    StorageLaunchSettings settings{StorageProvider::r2, "", "", "kvb-nimbrel-storage-sites",
                                   kAccount};
    std::atomic<int> availabilityCalls{0};
    std::unique_ptr<JuiceFSMounter> mounter;

    Fixture() {
        test::writeFile(mountInfo, "");
        JuiceFSMounterPorts ports;
        ports.mountTable.mountInfoPath = mountInfo;
        ports.storageSettings = [this] { return settings; };
        ports.availability = [this](std::stop_token) {
            ++availabilityCalls;
            return MountAvailability{};
        };
        ports.readSecret = [](const std::string&) { return std::nullopt; };
        ports.homeDirectory = dir.path();
        mounter = std::make_unique<JuiceFSMounter>(NB_TEST_VOLUMES "/NimbrelDrive", dir / "missing.sh",
                                                   nullptr, ports);
    }
};

TEST(JuiceFSMounter, LaunchEnvironmentPerProvider) {
    struct Case {
        StorageLaunchSettings settings;
        Environment expected;
    };
    const Case cases[] = {
        {{StorageProvider::r2, "", "", "kvb-nimbrel-storage-sites", kAccount},
         {{"NB_PROVIDER", "r2"},
          {"NB_BUCKET", "kvb-nimbrel-storage-sites"},
          {"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/NimbrelDrive"}}},
        {{StorageProvider::s3, "ignored.example.com", " us-west-2 ", " my-bucket ", kAccount},
         {{"NB_PROVIDER", "s3"},
          {"NB_BUCKET", "my-bucket"},
          {"NB_REGION", "us-west-2"},
          {"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/NimbrelDrive"}}},
        {{StorageProvider::s3Compatible, " minio.example.com:9000 ", "", "my-bucket", kAccount},
         {{"NB_PROVIDER", "s3c"},
          {"NB_BUCKET", "my-bucket"},
          {"NB_ENDPOINT", "minio.example.com:9000"},
          {"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/NimbrelDrive"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.at("NB_PROVIDER"));
        Fixture f;
        f.settings = c.settings;
        EXPECT_EQ(f.mounter->buildMountEnvironment(), c.expected);
    }
}

TEST(JuiceFSMounter, ExtraEnvironmentWinsOverTheSettings) {
    Fixture f;
    f.mounter->updateExtraEnvironment([](Environment& e) {
        e["NB_PROVIDER"] = "s3";
        e["NB_CACHE_DIR"] = "/var/cache/nb";
        e["NB_CACHE_SIZE_MIB"] = "2048";
    });
    auto env = f.mounter->buildMountEnvironment();
    EXPECT_EQ(env.at("NB_PROVIDER"), "s3");
    EXPECT_EQ(env.at("NB_CACHE_DIR"), "/var/cache/nb");
    EXPECT_EQ(env.at("NB_CACHE_SIZE_MIB"), "2048");
    EXPECT_EQ(env.at("NB_FSKIT_MOUNT"), NB_TEST_VOLUMES "/NimbrelDrive");
    EXPECT_EQ(f.mounter->helperEnvironment(),
              (Environment{{"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/NimbrelDrive"}}));

    f.mounter->updateExtraEnvironment(
        [](Environment& e) { e["NB_FSKIT_MOUNT"] = NB_TEST_VOLUMES "/Other"; });
    EXPECT_EQ(f.mounter->buildMountEnvironment().at("NB_FSKIT_MOUNT"), NB_TEST_VOLUMES "/Other");
    EXPECT_EQ(f.mounter->helperEnvironment(), (Environment{{"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/Other"}}));
    EXPECT_EQ(f.mounter->extraEnvironment().size(), 4u);
}

TEST(JuiceFSMounter, RejectedSettingsEndTheMountBeforeAnythingElse) {
    Fixture f;
    f.settings.bucket = "Bad_Bucket";
    auto mark = test::mountLogLines().size();
    const std::string text = "The bucket name must be 3-63 lowercase letters, digits, . or -.";
    try {
        f.mounter->mount({});
        ADD_FAILURE() << "mounted";
    } catch (const DriveMountError& e) {
        EXPECT_EQ(e, DriveMountError::mountFailed(text));
    }
    EXPECT_EQ(f.mounter->lastError(), text);
    EXPECT_EQ(f.availabilityCalls, 0);
    auto lines = test::mountLogLinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" juicefs-fskit: storage settings rejected: " + text),
              std::string::npos);
}

TEST(JuiceFSMounter, WaitForMountEndsAtOnceWhenStopped) {
    Fixture f;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto url = f.mounter->waitForMount(60s, stop.get_token());
    stopper.join();
    EXPECT_EQ(url, std::nullopt);
    EXPECT_LT(test::secondsSince(start), 30.0);

    // Unstopped it keeps polling to the deadline.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.mounter->waitForMount(600ms, {}), std::nullopt);
    EXPECT_GE(test::secondsSince(start), 0.55);
}

TEST(JuiceFSMounter, WaitForMountFindsATrailingSlashEntry) {
    Fixture f;
    test::writeFile(f.mountInfo,
                    "40 22 0:40 / " NB_TEST_VOLUMES "/NimbrelDrive/ rw - fuse.juicefs JuiceFS:sites "
                    "rw,user_id=" +
                        std::to_string(::getuid()) + ",group_id=0\n");
    EXPECT_EQ(f.mounter->waitForMount(1s, {}), NB_TEST_VOLUMES "/NimbrelDrive");
    EXPECT_TRUE(f.mounter->isMounted());
}

TEST(JuiceFSMounter, SandboxMarkerSelectsTheHelper) {
    {
        test::ScopedEnv marker("APP_SANDBOX_CONTAINER_ID", "");
        EXPECT_NE(JuiceFSMounter::defaultHelperClient(), nullptr);
    }
    test::ScopedEnv marker("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    EXPECT_EQ(JuiceFSMounter::defaultHelperClient(), nullptr);
}

}  // namespace
}  // namespace nimbrel
