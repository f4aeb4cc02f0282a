// The Storage section's connection test against moto_server with signature checking on: the
// keys saved through the section reach a real S3 peer that rejects a wrong signature.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "accounts/storage_settings_view_model.hpp"
#include "core/settings_store.hpp"
#include "core/settings_writer.hpp"
#include "tests/accounts/integration/accounts_fixtures.hpp"
#include "tests/mount/mount_test_support.hpp"

namespace nimbrel {
namespace {

using test::pythonTools;
using Kind = StorageSettingsViewModel::TestState::Kind;

TEST(StorageSettingsMoto, ConnectedWrongSecretAndClosedPort) {
    if (!pythonTools()) GTEST_SKIP() << test::pythonToolsMissing();
    test::TempDir dir;
    int port = test::freePort();
    test::Child moto({pythonTools()->motoServer, "-H", "127.0.0.1", "-p", std::to_string(port)});
    std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(moto.started());
    ASSERT_TRUE(test::waitUntil([&] { return test::canConnect(port); }, std::chrono::seconds(30)));
    auto setup = test::runToEnd(
        pythonTools()->python,
        {test::accountsFixture("moto_setup.py"), endpoint, "section-bucket", "1", dir / "key.json"},
        {{"AWS_CONFIG_FILE", "/dev/null"}, {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}});
    ASSERT_EQ(setup.status, 0) << setup.output;
    auto key = nlohmann::json::parse(test::readFile(dir / "key.json"));

    // A keychain of our own: the section saves into it and the test reads from it.
    std::mutex mutex;
    std::map<std::string, std::string> items;
    StorageSettingsPorts ports;
    ports.itemExists = [&](const std::string& a) {
        std::lock_guard lock(mutex);
        return items.count(a) > 0;
    };
    ports.readString = [&](const std::string& a) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        if (!items.count(a)) return std::nullopt;
        return items[a];
    };
    ports.writeString = [&](const std::string& a, const std::string& v) {
        std::lock_guard lock(mutex);
        items[a] = v;
        return true;
    };
    ports.restartBridge = [] {};
    ManualClock clock;
    ManualExecutor executor(clock);
    SettingsStore settings(dir / "settings.json");
    SettingsWriter writer(settings, false);
    StorageSettingsViewModel model(executor, writer, ports);
    auto runTest = [&] {
        model.testConnection();
        EXPECT_TRUE(executor.runUntil([&] { return model.testState().kind != Kind::testing; }));
        return model.testState();
    };

    model.setProvider(StorageProvider::s3Compatible);
    model.setEndpoint(" " + endpoint + " ");
    model.setBucket("section-bucket ");
    model.setAccessKeyInput(key["accessKey"].get<std::string>());
    model.setSecretKeyInput(key["secretKey"].get<std::string>());
    model.saveCredentials();
    ASSERT_TRUE(executor.runUntil([&] { return model.saveMessage().has_value(); }));
    EXPECT_EQ(model.saveMessage(), "Saved to keyring.");
    EXPECT_EQ(runTest().kind, Kind::success);

    // A typed wrong secret is used for the test (and not saved); the refusal says what it means.
    model.setSecretKeyInput("wrong-secret");
    EXPECT_EQ(runTest(), StorageSettingsViewModel::TestState::failure(
                             "The bucket refused the keys: the request signature does not match; "
                             "check the secret key and this computer's clock."));
    model.setAccessKeyInput("AKIANOSUCHKEY0000000");
    EXPECT_EQ(runTest(), StorageSettingsViewModel::TestState::failure(
                             "The bucket refused the keys: the access key is unknown; check the "
                             "access key."));
    model.setAccessKeyInput("");

    // Nothing listens on a port just closed.
    model.setSecretKeyInput("");
    model.setEndpoint("http://127.0.0.1:" + std::to_string(test::freePort()));
    auto closed = runTest();
    EXPECT_EQ(closed.kind, Kind::failure);
    EXPECT_TRUE(closed.message.starts_with("Network error 7: ")) << closed.message;
    ASSERT_TRUE(test::settleWorkers(executor));
}

}  // namespace
}  // namespace nimbrel
