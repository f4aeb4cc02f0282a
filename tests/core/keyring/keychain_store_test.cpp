#include "core/keychain_store.hpp"

#include <libsecret/secret.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mount_log.hpp"
#include "core/settings_store.hpp"
#include "tests/support/test_support.hpp"

using namespace nimbrel;
using namespace nimbrel::test;

namespace {

const std::string service(keychainServiceName);

// Stores raw bytes the way the store lays items out (schema named after the service, attributes
// "service" and "account"), or under another schema name with the same attributes.
bool storeRaw(const std::string& schemaName, const std::string& serviceAttr,
              const std::string& account, const std::string& bytes) {
    SecretSchema schema{};
    schema.name = schemaName.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        &schema, SECRET_COLLECTION_DEFAULT, "test item", value, nullptr, &error, "service",
        serviceAttr.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) {
        ADD_FAILURE() << "storing a test item failed: " << error->message;
        g_error_free(error);
    }
    return ok;
}

// `read(item)` for each item carrying these attributes, under any schema.
template <typename Read>
std::vector<std::string> eachItem(const std::string& serviceAttr, const std::string& account,
                                  Read read) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(serviceAttr.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    g_hash_table_unref(attributes);
    std::vector<std::string> found;
    for (GList* it = items; it; it = it->next) found.push_back(read(SECRET_ITEM(it->data)));
    g_list_free_full(items, g_object_unref);
    return found;
}

int itemCount(const std::string& serviceAttr, const std::string& account) {
    return static_cast<int>(
        eachItem(serviceAttr, account, [](SecretItem*) { return std::string(); }).size());
}

// The schema name ("xdg:schema") of each item with these attributes.
std::vector<std::string> schemaNames(const std::string& serviceAttr, const std::string& account) {
    return eachItem(serviceAttr, account, [](SecretItem* item) {
        GHashTable* found = secret_item_get_attributes(item);
        auto* name = static_cast<const char*>(g_hash_table_lookup(found, "xdg:schema"));
        std::string text = name ? name : "";
        g_hash_table_unref(found);
        return text;
    });
}

// The label of each item with these attributes.
std::vector<std::string> labels(const std::string& serviceAttr, const std::string& account) {
    return eachItem(serviceAttr, account, [](SecretItem* item) {
        gchar* label = secret_item_get_label(item);
        std::string text = label ? label : "";
        g_free(label);
        return text;
    });
}

}  // namespace

// A person reads the labels in the desktop's password manager; the attributes are for programs.
TEST(KeychainStore, NewItemsCarryLabelsAPersonReads) {
    NB_REQUIRE_KEYRING();
    const std::pair<std::string, std::string> cases[] = {
        {"r2-access-key", "Nimbrel Storage R2 access key"},
        {"s3-secret-key", "Nimbrel Storage S3 secret key"},
        {"cf-analytics-token", "Nimbrel Storage Cloudflare analytics token"},
        {"rsa-passphrase", "Nimbrel Storage JuiceFS passphrase"},
        {"something-new", "Nimbrel Storage something-new"},
    };
    for (const auto& [account, label] : cases) {
        SCOPED_TRACE(account);
        ASSERT_TRUE(keychainWriteString(service, account, "v"));
        EXPECT_EQ(labels(service, account), std::vector<std::string>{label});
    }
    // Another service's items keep a plain label.
    ASSERT_TRUE(keychainWriteString("org.example.other", "token", "v"));
    EXPECT_EQ(labels("org.example.other", "token"),
              std::vector<std::string>{"org.example.other token"});
}

TEST(KeychainStore, WriteCreatesThenReplacesInPlace) {
    NB_REQUIRE_KEYRING();
    const std::string account = "r2-access-key";
    EXPECT_FALSE(keychainItemExists(service, account));
    EXPECT_EQ(keychainReadString(service, account), std::nullopt);

    ASSERT_TRUE(keychainWriteString(service, account, "first-value"));
    EXPECT_TRUE(keychainItemExists(service, account));
    EXPECT_EQ(keychainReadString(service, account), "first-value");

    ASSERT_TRUE(keychainWriteString(service, account, "second ✓ value"));
    EXPECT_EQ(keychainReadString(service, account), "second ✓ value");
    EXPECT_EQ(itemCount(service, account), 1);

    // Secrets are bytes: an embedded NUL survives.
    const std::string withNul("a\0b", 3);
    ASSERT_TRUE(keychainWriteString(service, account, withNul));
    EXPECT_EQ(keychainReadString(service, account), withNul);
}

TEST(KeychainStore, EmptyAndNonUTF8Secrets) {
    NB_REQUIRE_KEYRING();
    ASSERT_TRUE(keychainWriteString(service, "empty-secret", ""));
    EXPECT_TRUE(keychainItemExists(service, "empty-secret"));
    EXPECT_EQ(keychainReadString(service, "empty-secret"), std::string());

    for (const std::string bytes : {"\xff\xfe", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        ASSERT_TRUE(storeRaw(service, service, "binary-secret", bytes));
        EXPECT_TRUE(keychainItemExists(service, "binary-secret"));
        EXPECT_EQ(keychainReadString(service, "binary-secret"), std::nullopt);
    }
}

TEST(KeychainStore, OtherServicesAreInvisibleItemsOfAnySchemaAreOurs) {
    NB_REQUIRE_KEYRING();
    const std::string account = "s3-secret-key";
    ASSERT_TRUE(keychainWriteString("org.example.other", account, "other-service-secret"));
    EXPECT_FALSE(keychainItemExists(service, account));
    EXPECT_EQ(keychainReadString(service, account), std::nullopt);

    // What `secret-tool store service S account A` makes: the same attributes under libsecret's
    // generic schema. Found, and replaced in place rather than shadowed by a second item.
    ASSERT_TRUE(storeRaw("org.freedesktop.Secret.Generic", service, account, "typed-by-hand"));
    EXPECT_TRUE(keychainItemExists(service, account));
    EXPECT_EQ(keychainReadString(service, account), "typed-by-hand");
    ASSERT_TRUE(keychainWriteString(service, account, "ours"));
    EXPECT_EQ(keychainReadString(service, account), "ours");
    EXPECT_EQ(itemCount(service, account), 1);
    EXPECT_EQ(schemaNames(service, account),
              std::vector<std::string>{"org.freedesktop.Secret.Generic"});
    EXPECT_EQ(keychainReadString("org.example.other", account), "other-service-secret");

    // A new item carries the application's own schema.
    ASSERT_TRUE(keychainWriteString(service, "s3-access-key", "new"));
    EXPECT_EQ(schemaNames(service, "s3-access-key"), std::vector<std::string>{service});
}

TEST(KeychainStore, SecretsNeverReachTheSettingsFileOrTheLog) {
    NB_REQUIRE_KEYRING();
    TempDir tmp;
    const std::string accessKey = "AKIAQ7NB5SECRETACCESS";
    const std::string secretKey = "nb-secret-9f8e7d6c5b4a3210zyxwvut";
    ASSERT_TRUE(keychainWriteString(service, "s3-access-key", accessKey));
    ASSERT_TRUE(keychainWriteString(service, "s3-secret-key", secretKey));
    ASSERT_EQ(keychainReadString(service, "s3-secret-key"), secretKey);
    EXPECT_TRUE(keychainItemExists(service, "s3-access-key"));
    // A missing item is no error and logs nothing.
    EXPECT_FALSE(keychainItemExists(service, "rsa-passphrase"));

    SettingsStore settings(tmp / "config/nimbrel-storage/settings.json");
    settings.storeStorageProvider(StorageProvider::s3);
    settings.setString("storageRegion", "us-west-2");
    settings.savePinnedItems({{"/Volumes/NimbrelDrive/x", DateClock::now(), 1}});

    // A script that repeats a key it was given, in words no rule knows.
    MountLog::write("mount: the script said the key " + secretKey + " is wrong");
    MountLog::write("mount: the script said the key " + accessKey + "x is wrong");

    const std::string file = readFile(settings.filePath());
    ASSERT_FALSE(file.empty());
    for (const auto& secret : {accessKey, secretKey}) {
        EXPECT_EQ(file.find(secret), std::string::npos);
        for (const auto& line : mountLogLines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// The process id of the Secret Service on this test's private bus.
std::optional<pid_t> secretServicePid() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

TEST(KeychainStore, AKeyringThatDoesNotAnswerIsGivenUpOnWithinTheLimit) {
    NB_REQUIRE_KEYRING();
    const std::string secret = "stopped-keyring-secret-77";
    ASSERT_TRUE(keychainWriteString(service, "s3-secret-key", secret));
    auto daemon = secretServicePid();
    ASSERT_TRUE(daemon) << "no Secret Service on the test's bus";
    ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{*daemon};

    struct Case {
        const char* what;
        std::function<bool()> call;  // true when it reads as a locked keyring
    };
    const std::vector<Case> cases = {
        {"exists", [] { return !keychainItemExists(service, "s3-secret-key"); }},
        {"read", [] { return !keychainReadString(service, "s3-secret-key"); }},
        // The same value: a store given up on may still land once the keyring wakes.
        {"write", [&] { return !keychainWriteString(service, "s3-secret-key", secret); }},
    };
    auto mark = mountLogLines().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.call());
        const double seconds = secondsSince(start);
        // Given up at the limit, well before D-Bus's own 25 s would end the call; the upper
        // bound leaves room for a loaded machine.
        EXPECT_GE(seconds, 4.5);
        EXPECT_LT(seconds, 20.0);
    }
    auto messages = mountLogMessagesSince(mark);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "keyring: the keyring did not answer within 5 s"),
              3);

    // Once it answers again, so does the store.
    ::kill(*daemon, SIGCONT);
    EXPECT_EQ(keychainReadString(service, "s3-secret-key"), secret);
}

// Kept last: a locked keyring cannot be unlocked again without a prompt, and a direct run of this
// program shares one keyring between its tests (ctest gives each test its own).
TEST(KeychainStore, LockedKeyringReadsAsAbsentAndTheLogSaysWhy) {
    NB_REQUIRE_KEYRING();
    const std::string secret = "locked-secret-5f4e3d2c1b";
    ASSERT_TRUE(keychainWriteString(service, "r2-secret-key", secret));

    auto keychainLines = [](std::size_t mark) {
        std::vector<std::string> found;
        for (const auto& message : mountLogMessagesSince(mark))
            if (message.starts_with("keyring: ")) found.push_back(message);
        return found;
    };
    // A missing item is not a failure: nothing to tell the user.
    auto mark = mountLogLines().size();
    EXPECT_EQ(keychainReadString(service, "rsa-passphrase"), std::nullopt);
    EXPECT_FALSE(keychainItemExists(service, "rsa-passphrase"));
    EXPECT_TRUE(keychainLines(mark).empty());

    GError* error = nullptr;
    SecretService* secretService =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(secretService, nullptr) << error->message;
    SecretCollection* collection = secret_collection_for_alias_sync(
        secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    GList* toLock = g_list_append(nullptr, collection);
    const int locked = secret_service_lock_sync(secretService, toLock, nullptr, nullptr, &error);
    g_list_free(toLock);
    g_object_unref(collection);
    g_object_unref(secretService);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");

    // No one answers the unlock prompt here, so the keyring stays locked.
    mark = mountLogLines().size();
    EXPECT_EQ(keychainReadString(service, "r2-secret-key"), std::nullopt);
    EXPECT_FALSE(keychainWriteString(service, "r2-secret-key", "replacement"));
    const auto lines = keychainLines(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("keyring: could not read an item: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("keyring: could not save an item: ")) << lines[1];
    for (const auto& line : mountLogLines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("replacement"), std::string::npos) << line;
    }
}
