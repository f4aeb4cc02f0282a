// The settings file linked into a mount that has stopped answering (dotfiles kept in a network
// or synced folder, or in the drive itself).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/settings_store.hpp"
#include "tests/support/hung_mount.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

std::string linkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(SettingsOnAHungMount, StartWithTheDefaultsAndNeverWriteOverTheFile) {
    NB_REQUIRE_REALMOUNT();
    test::HungMount hung;
    ASSERT_TRUE(hung.ready());
    test::TempDir config;
    const std::string path = config / "settings.json";
    const std::string target = hung.path() + "/settings.json";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    auto mark = test::mountLogLines().size();
    std::unique_ptr<SettingsStore> store;
    EXPECT_TRUE(test::returnsWhileHung(hung, [&] { store = std::make_unique<SettingsStore>(path, 1s); }));
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              std::vector<std::string>{"settings: " + path +
                                       " did not answer within 1 s; using the defaults and "
                                       "leaving the file as it is"});
    EXPECT_TRUE(store->showInDockSetting());
    EXPECT_EQ(store->loadPersistedBackend(), MountBackend::webdavBridge);

    // A change is kept in memory only, also once the mount answers again.
    EXPECT_FALSE(store->setBool(settingsKeys::showInDock, false));
    EXPECT_EQ(store->boolValue(settingsKeys::showInDock), false);
    EXPECT_TRUE(store->pendingSaveFailure());
    hung.release();
    EXPECT_FALSE(store->retryPendingSave());
    EXPECT_EQ(linkTarget(path), target);
    // Nothing was copied aside or half-written beside it either.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(config.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace nimbrel
