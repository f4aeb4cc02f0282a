/*
 * Exercises the JSON settings store against real files in a temporary configuration folder: where
 * the file is looked for, how stored values are read with defaults, how writes merge with keys
 * already present, and how a failed save is held and retried. Where a test needs stored content,
 * the document is written before the store is constructed. A second store opened on the same path
 * then proves that a value reached the disk and not just the first store's memory. The last test
 * stands apart and checks the form of the built-in URLs and account ID.
 */
#include "core/settings_store.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app_config.hpp"
#include "tests/core/unit/settings_test_fixture.hpp"

using namespace nimbrel;
using namespace nimbrel::test;
using nlohmann::json;

namespace {

// Gives the shared fixture its own suite name. GoogleTest builds a new fixture object for each
// test, so no test sees a settings file left by another.
class SettingsStoreTest : public SettingsFileTest {};

// Takes the same number that the JSON holds in pinnedAt, so at(1.25) is the expected date for
// "pinnedAt":1.25.
Date at(double seconds) {
    return dateFromReferenceSeconds(seconds);
}

}  // namespace

TEST(SettingsStorePath, FollowsXDGConfigHomeElseHome) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    };
    // An empty or relative XDG_CONFIG_HOME counts as unset: "relative/config" leads to the path
    // under HOME, not to one below the working directory.
    for (const auto& c : std::vector<Case>{
             {"/xdg/config", "/xdg/config/nimbrel-storage/settings.json"},
             {std::nullopt, home / ".config/nimbrel-storage/settings.json"},
             {"", home / ".config/nimbrel-storage/settings.json"},
             {"relative/config", home / ".config/nimbrel-storage/settings.json"},
         }) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(SettingsStore::defaultFilePath(), c.expected) << c.xdg.value_or("(unset)");
    }
}

TEST_F(SettingsStoreTest, StoredValuesReadThroughTheAccessors) {
    // Starts out as what the accessors return for an empty document; each case changes only the
    // fields its own document should affect.
    struct Expected {
        bool showInDock = true;
        MountBackend backend = MountBackend::webdavBridge;
        // Member order is provider, endpoint, region, bucket, account ID. The account ID comes
        // from the application configuration, and no document in the table changes it.
        StorageLaunchSettings storage{StorageProvider::r2, "", "", "kvb-nimbrel-storage-sites",
                                      r2AccountID()};
        std::vector<PinnedItem> pinned;
    };
    struct Case {
        const char* name;
        std::string document;
        // A case that leaves this out expects pure defaults, which is how the table says that a
        // stored value must be ignored.
        std::function<void(Expected&)> expect = [](Expected&) {};
    };
    // A value of the wrong type or with an unknown spelling falls back to the default without an
    // error or a conversion. For example, "showInDock":0 still reads as true, and "nativeFSKit"
    // reads as webdavBridge.
    const std::vector<Case> cases{
        {"nothing stored", "{}"},
        {"showInDock false", R"({"showInDock":false})", [](auto& e) { e.showInDock = false; }},
        {"showInDock true", R"({"showInDock":true})"},
        {"showInDock as text", R"({"showInDock":"false"})"},
        {"showInDock as number", R"({"showInDock":0})"},
        {"juicefs backend", R"({"mountBackend":"juicefsFSKit"})",
         [](auto& e) { e.backend = MountBackend::juicefsFSKit; }},
        {"backend in other case", R"({"mountBackend":"JuiceFSFSKit"})"},
        {"backend lower case", R"({"mountBackend":"juicefsfskit"})"},
        {"native backend", R"({"mountBackend":"nativeFSKit"})"},
        {"webdav backend", R"({"mountBackend":"webdavBridge"})"},
        {"backend not text", R"({"mountBackend":1})"},
        {"provider s3", R"({"storageProvider":"s3"})",
         [](auto& e) { e.storage.provider = StorageProvider::s3; }},
        {"provider s3c", R"({"storageProvider":"s3c"})",
         [](auto& e) { e.storage.provider = StorageProvider::s3Compatible; }},
        {"provider upper case", R"({"storageProvider":"S3"})"},
        {"provider empty", R"({"storageProvider":""})"},
        {"provider not text", R"({"storageProvider":["s3"]})"},
        {"endpoint and region untrimmed",
         R"({"storageEndpoint":"  minio.lan:9000 ","storageRegion":" us-east-1\n"})",
         [](auto& e) {
             // The store hands text back exactly as saved. Trimming belongs to
             // StorageLaunchSettings, which does it when it builds the URL or the environment.
             e.storage.endpoint = "  minio.lan:9000 ";
             e.storage.region = " us-east-1\n";
         }},
        {"endpoint and region not text", R"({"storageEndpoint":7,"storageRegion":null})"},
        {"bucket", R"({"storageBucket":"my-bucket"})",
         [](auto& e) { e.storage.bucket = "my-bucket"; }},
        {"empty bucket is a value", R"({"storageBucket":""})",
         [](auto& e) { e.storage.bucket = ""; }},
        {"bucket not text", R"({"storageBucket":42})"},
        {"pinned items", R"({"pinnedItems":[{"path":"/a","pinnedAt":1.25,"bytes":9},
                                            {"path":"/b","pinnedAt":2}]})",
         [](auto& e) {
             // A whole number is accepted as a date, and a missing "bytes" becomes nullopt, not 0.
             e.pinned = {{"/a", at(1.25), 9}, {"/b", at(2), std::nullopt}};
         }},
        {"pinned item without path", R"({"pinnedItems":[{"path":"/a","pinnedAt":1},
                                                       {"pinnedAt":2}]})"},
        {"pinned items as text", R"({"pinnedItems":"[]"})"},
        {"pinned items as object", R"({"pinnedItems":{"path":"/a","pinnedAt":1}})"},
        {"shell keys are not ours",
         R"({"showInMenuBar":false,"hasSeenTour":true,"cacheSizeGiB":5,"cacheDirectoryBookmark":"/c"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeDocument(c.document);
        Expected expected;
        c.expect(expected);
        // Built after the document is written and anew for each case, so nothing loaded earlier
        // can leak in. Using the default path also proves that the lookup through XDG_CONFIG_HOME
        // ends at the fixture's file.
        SettingsStore store(SettingsStore::defaultFilePath());
        EXPECT_EQ(store.showInDockSetting(), expected.showInDock);
        EXPECT_EQ(store.loadPersistedBackend(), expected.backend);
        EXPECT_EQ(store.readStorageLaunchSettings(), expected.storage);
        EXPECT_EQ(store.storedBucketName(), expected.storage.bucket);
        // One bad entry discards the whole list: with a valid "/a" followed by an item lacking its
        // path, the result is empty, not just "/a".
        EXPECT_EQ(store.loadPinnedItems(), expected.pinned);
        // Reading never rewrites the file.
        EXPECT_EQ(readFile(file()), c.document);
    }
}

TEST_F(SettingsStoreTest, S3WithoutRegionIsRejectedWithTheMissingRegionText) {
    storeDocument(R"({"storageProvider":"s3","storageBucket":"bkt"})");
    SettingsStore store(file());
    try {
        // Reading alone accepts s3 without a region, as the "provider s3" case above shows; the
        // refusal comes from launchEnvironment().
        store.readStorageLaunchSettings().launchEnvironment();
        ADD_FAILURE() << "accepted";
    } catch (const StorageLaunchSettings::Invalid& e) {
        EXPECT_EQ(e.description(),
                  "Amazon S3 needs a region (e.g. us-west-2). Set it in Settings > Storage.");
    }
}

TEST_F(SettingsStoreTest, WritesReachTheFileSafelyAndKeepOtherKeys) {
    storeDocument(R"({"hasSeenTour":true,"cacheSizeGiB":20,"cacheDirectoryBookmark":"/c"})");
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    {
        SettingsStore store(file());
        store.persistBackend(MountBackend::juicefsFSKit);
        store.persistBackend(MountBackend::nativeFSKit);  // never stored: juicefs stays
        store.storeStorageProvider(StorageProvider::s3Compatible);
        store.savePinnedItems({{"/Volumes/NimbrelDrive/x", at(757382400.5), 12}});
        EXPECT_EQ(store.loadPersistedBackend(), MountBackend::juicefsFSKit);
    }
    const json stored = json::parse(readFile(file()));
    // Both sides are parsed first, so key order and white space in the written file do not matter,
    // while a lost or extra key does.
    EXPECT_EQ(stored, json::parse(R"({"hasSeenTour":true,"cacheSizeGiB":20,
        "cacheDirectoryBookmark":"/c","mountBackend":"juicefsFSKit","storageProvider":"s3c",
        "pinnedItems":[{"path":"/Volumes/NimbrelDrive/x","pinnedAt":757382400.5,"bytes":12}]})"));
    EXPECT_EQ(fileMode(file()), 0600u);
    // The message is evaluated only if the expectation fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(otherFiles().empty()) << "left behind: " << otherFiles().front();

    // A new store reads what the old one wrote; an empty list is stored as [].
    SettingsStore again(file());
    EXPECT_EQ(again.loadPinnedItems(),
              (std::vector<PinnedItem>{{"/Volumes/NimbrelDrive/x", at(757382400.5), 12}}));
    again.savePinnedItems({});
    // webdavBridge is also what a missing key reads as, so the check below looks in the file
    // itself; the accessor could not tell a stored value from an absent one.
    again.persistBackend(MountBackend::webdavBridge);
    const json after = json::parse(readFile(file()));
    EXPECT_EQ(after["pinnedItems"], json::array());
    EXPECT_EQ(after["mountBackend"], "webdavBridge");
}

TEST_F(SettingsStoreTest, FirstWriteCreatesPrivateFolderAndFile) {
    SettingsStore store(SettingsStore::defaultFilePath());
    // Constructing a store on a missing path creates nothing; folder and file first appear with
    // the write below.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(store.setBool("hasSeenTour", true));
    EXPECT_EQ(fileMode(folder()), 0700u);
    EXPECT_EQ(fileMode(file()), 0600u);
    EXPECT_EQ(json::parse(readFile(file())), json::parse(R"({"hasSeenTour":true})"));
}

TEST_F(SettingsStoreTest, AFailedSaveStaysPendingUntilALaterSaveSucceeds) {
    storeDocument(R"({"hasSeenTour":true})");
    SettingsStore store(file());
    // Collects one entry per reported save: the failure text, or nullopt for a success.
    std::vector<std::optional<std::string>> heard;
    store.setSaveObserver(
        [&](const std::optional<std::string>& failure) { heard.push_back(failure); });
    // A plain file where the settings folder was: nothing can be saved there (root included).
    auto blockFolder = [&] {
        // This deletes settings.json as well, so whatever is in the file after recovery,
        // hasSeenTour included, must have come from the store's memory.
        std::filesystem::remove_all(folder());
        writeFile(folder(), "in the way");
    };
    const std::string why = "could not create " + folder() + ": Not a directory";
    const std::vector<PinnedItem> pinned{{"/Volumes/NimbrelDrive/a", at(757382400), 1}};

    // Recovered by the next change.
    blockFolder();
    store.savePinnedItems(pinned);
    EXPECT_FALSE(store.setInt("cacheSizeGiB", 20));
    // The failed change stays visible to readers, although the disk does not have it yet.
    EXPECT_EQ(store.loadPinnedItems(), pinned);
    EXPECT_EQ(store.pendingSaveFailure(), why);
    std::filesystem::remove(folder());
    // A save writes the whole document, so this one also delivers the pinned items and
    // cacheSizeGiB that failed before it.
    EXPECT_TRUE(store.setBool("showInMenuBar", false));
    EXPECT_EQ(store.pendingSaveFailure(), std::nullopt);
    EXPECT_EQ(json::parse(readFile(file())), json::parse(R"({"hasSeenTour":true,
        "cacheSizeGiB":20,"showInMenuBar":false,
        "pinnedItems":[{"path":"/Volumes/NimbrelDrive/a","pinnedAt":757382400,"bytes":1}]})"));
    // Three changes give three reports: the pinned items and setInt fail, then setBool succeeds.
    EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{why, why, std::nullopt}));

    // Recovered by a retry, which does nothing while nothing is pending.
    heard.clear();
    blockFolder();
    store.savePinnedItems({});
    EXPECT_FALSE(store.retryPendingSave());
    std::filesystem::remove(folder());
    EXPECT_TRUE(store.retryPendingSave());
    EXPECT_TRUE(store.retryPendingSave());
    // Four calls but three entries: the save and the first retry fail, the second retry succeeds,
    // and the third finds nothing pending, so it returns true without a report.
    EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{why, why, std::nullopt}));
    EXPECT_EQ(SettingsStore(file()).loadPinnedItems(), std::vector<PinnedItem>{});
    EXPECT_EQ(SettingsStore(file()).intValue("cacheSizeGiB"), 20);
    EXPECT_TRUE(otherFiles().empty());
}

TEST_F(SettingsStoreTest, TypedAccessorsCheckTypesAndRanges) {
    storeDocument(R"({"bool":true,"int":-5,"big":9223372036854775807,
        "tooBig":9223372036854775808,"double":2.5,"text":"hi","null":null,"list":[1]})");
    SettingsStore store(file());
    struct Case {
        const char* key;
        std::optional<bool> b;
        std::optional<std::int64_t> i;
        std::optional<double> d;
        std::optional<std::string> s;
    };
    // Integers also read as doubles, but 2.5 does not read as an integer, and booleans and null
    // convert to nothing. "tooBig" is INT64_MAX + 1, so it is available only as a double and is
    // not wrapped or clamped.
    const std::vector<Case> cases{
        {"bool", true, {}, {}, {}},
        {"int", {}, -5, -5.0, {}},
        {"big", {}, INT64_MAX, 9223372036854775807.0, {}},
        {"tooBig", {}, {}, 9223372036854775808.0, {}},
        {"double", {}, {}, 2.5, {}},
        {"text", {}, {}, {}, "hi"},
        {"null", {}, {}, {}, {}},
        {"list", {}, {}, {}, {}},
        {"missing", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.boolValue(c.key), c.b) << c.key;
        EXPECT_EQ(store.intValue(c.key), c.i) << c.key;
        EXPECT_EQ(store.doubleValue(c.key), c.d) << c.key;
        EXPECT_EQ(store.stringValue(c.key), c.s) << c.key;
    }

    EXPECT_TRUE(store.setInt("cacheSizeGiB", 50));
    EXPECT_TRUE(store.setDouble("ratio", 0.25));
    EXPECT_TRUE(store.setString("cacheDirectoryBookmark", "/home/u/cache ✓"));
    EXPECT_TRUE(store.removeValue("bool"));
    // Unstorable values change nothing.
    EXPECT_FALSE(store.setString("text", "bad\xff"));
    EXPECT_FALSE(store.setString("fresh", "bad\xff"));
    EXPECT_FALSE(store.setDouble("ratio", std::nan("")));
    // Saved first so that the refused list after it has something to replace; finding "/drive/a"
    // on rereading shows that the earlier list survived.
    store.savePinnedItems({PinnedItem{"/drive/a", DateClock::now(), 1}});
    store.savePinnedItems({PinnedItem{"/drive/bad\xff", DateClock::now(), 1}});
    EXPECT_EQ(store.stringValue("text"), "hi");
    EXPECT_EQ(store.stringValue("fresh"), std::nullopt);
    SettingsStore reread(file());
    EXPECT_EQ(reread.stringValue("fresh"), std::nullopt);
    // Asserted, not just expected, because the next line indexes element 0.
    ASSERT_EQ(reread.loadPinnedItems().size(), 1u);
    EXPECT_EQ(reread.loadPinnedItems()[0].path, "/drive/a");
    EXPECT_EQ(reread.intValue("cacheSizeGiB"), 50);
    EXPECT_EQ(reread.doubleValue("ratio"), 0.25);
    EXPECT_EQ(reread.stringValue("cacheDirectoryBookmark"), "/home/u/cache ✓");
    EXPECT_EQ(reread.stringValue("text"), "hi");
    EXPECT_EQ(reread.boolValue("bool"), std::nullopt);
}

// Four threads share one store, each counting its own key up to 50. If a save could write out a
// stale copy of the document, some key would end below 50 or be missing.
TEST_F(SettingsStoreTest, ConcurrentWritersLoseNoUpdate) {
    SettingsStore store(file());
    constexpr int rounds = 50;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&store, w] {
            for (int i = 1; i <= rounds; ++i) store.setInt("writer" + std::to_string(w), i);
        });
    }
    for (auto& t : writers) t.join();
    SettingsStore reread(file());
    for (int w = 0; w < 4; ++w) EXPECT_EQ(reread.intValue("writer" + std::to_string(w)), rounds);
    EXPECT_TRUE(otherFiles().empty());
}

TEST(AppConfig, LinksAreAbsoluteURLsAndTheAccountIDIsValid) {
    // Checked separately because the loop below would pass on an empty ID.
    EXPECT_FALSE(r2AccountID().empty());
    for (char c : r2AccountID()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    for (const std::string* url :
         {&dashboardBillingURL(), &dashboardOverviewURL(), &bucketDashboardURL(), &projectHomeURL(),
          &bucketMoveHelpURL(), &vaultItemURL()}) {
        // scheme "://" host, nothing that would need escaping.
        const auto colon = url->find("://");
        // Must stop the test here: with npos, colon + 3 would wrap around to 2 and the size check
        // below could pass.
        ASSERT_NE(colon, std::string::npos) << *url;
        EXPECT_GT(colon, 0u) << *url;
        EXPECT_GT(url->size(), colon + 3) << *url;
        EXPECT_EQ(url->find_first_of(" \t\n\"<>\\"), std::string::npos) << *url;
    }
    // Ends in the same bucket name that the settings tests expect as the default, so the two have
    // to change together.
    EXPECT_TRUE(bucketDashboardURL().ends_with("/r2/default/buckets/kvb-nimbrel-storage-sites"));
    EXPECT_TRUE(bucketMoveHelpURL().ends_with("#moving-a-volume-between-buckets"));
}
