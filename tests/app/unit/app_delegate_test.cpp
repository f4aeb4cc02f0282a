#include "app/app_delegate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/app/app_test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

struct DelegateFixture {
    explicit DelegateFixture(bool tray = true) : trayAvailable(tray) {}

    AppDelegatePorts ports() {
        AppDelegatePorts p;
        auto note = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
        p.setActivationPolicy = [this](ActivationPolicy policy) {
            calls.push_back(policy == ActivationPolicy::regular ? "policy regular"
                                                                : "policy accessory");
        };
        p.installSettingsTitleObserver = note("title observer");
        p.startCoordinator = note("coordinator start");
        p.installServicesProvider = note("services");
        p.startPanelServer = note("panel start");
        p.stopPanelServer = note("panel stop");
        p.startTour = note("tour start");
        p.showSettingsWindow = note("show settings");
        p.openDrive = [this](std::function<void()> done) {
            calls.push_back("open drive");
            if (done) done();
        };
        p.isTrayAvailable = [this] { return trayAvailable; };
        return p;
    }

    ManualClock clock;
    ManualExecutor executor{clock};
    test::TempSettings settings;
    bool trayAvailable;
    std::vector<std::string> calls;
};

TEST(AppDelegate, LaunchRunsInOrderAndStartsTheTourHalfASecondLater) {
    DelegateFixture f;
    AppDelegate delegate(f.executor, f.settings.store, f.ports());
    delegate.applicationDidFinishLaunching();
    const std::vector<std::string> launch{"policy regular", "title observer", "coordinator start",
                                          "services", "panel start"};
    EXPECT_EQ(f.calls, launch);

    f.executor.advance(499ms);
    EXPECT_EQ(f.calls, launch);
    f.executor.advance(1ms);
    auto withTour = launch;
    withTour.push_back("tour start");
    EXPECT_EQ(f.calls, withTour);
}

TEST(AppDelegate, SeenTourAndHiddenDockIcon) {
    DelegateFixture f;
    f.settings.store.setBool(appSettingsKeys::hasSeenTour, true);
    f.settings.store.setBool(settingsKeys::showInDock, false);
    AppDelegate delegate(f.executor, f.settings.store, f.ports());
    delegate.applicationDidFinishLaunching();
    f.executor.advance(2s);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"policy accessory", "title observer",
                                                 "coordinator start", "services", "panel start"}));
    // The Dock menu's "Restart Tour…" starts it all the same.
    f.calls.clear();
    delegate.makeDockMenu()[1].action();
    EXPECT_EQ(f.calls, std::vector<std::string>{"tour start"});
}

TEST(AppDelegate, ShowInDockThatIsNotABooleanCountsAsTrue) {
    DelegateFixture f;
    f.settings.store.setString(settingsKeys::showInDock, "no");
    f.settings.store.setBool(appSettingsKeys::hasSeenTour, true);
    AppDelegate delegate(f.executor, f.settings.store, f.ports());
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(f.calls.front(), "policy regular");
    f.calls.clear();
    EXPECT_TRUE(delegate.applicationShouldHandleReopen());
    EXPECT_TRUE(f.calls.empty());
}

TEST(AppDelegate, ReopenOpensSettingsWhenNoIconCanBeReached) {
    struct Case {
        std::optional<bool> showInDock;
        bool tray;
        bool opensSettings;
    };
    const Case cases[] = {
        {std::nullopt, true, false},  // first launch: Dock icon on
        {true, true, false},
        {false, true, true},
        // No tray: the menu-bar window can't be reached, whatever the Dock setting says.
        {true, false, true},
        {false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "showInDock " << c.showInDock.value_or(true)
                     << (c.showInDock ? "" : " (absent)") << ", tray " << c.tray);
        DelegateFixture f(c.tray);
        if (c.showInDock) f.settings.store.setBool(settingsKeys::showInDock, *c.showInDock);
        AppDelegate delegate(f.executor, f.settings.store, f.ports());
        EXPECT_TRUE(delegate.applicationShouldHandleReopen());
        EXPECT_EQ(f.calls, c.opensSettings ? std::vector<std::string>{"show settings"}
                                           : std::vector<std::string>{});
    }
}

TEST(AppDelegate, WithoutATrayTheLaunchSaysSoOnce) {
    DelegateFixture f(false);
    f.settings.store.setBool(appSettingsKeys::hasSeenTour, true);
    auto mark = test::mountLogLines().size();
    AppDelegate delegate(f.executor, f.settings.store, f.ports());
    delegate.applicationDidFinishLaunching();
    delegate.applicationShouldHandleReopen();
    delegate.applicationShouldHandleReopen();
    auto messages = test::mountLogMessagesSince(mark);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), AppDelegate::noTrayLogLine), 1);
}

TEST(AppDelegate, DockMenuAndTermination) {
    DelegateFixture f;
    AppDelegate delegate(f.executor, f.settings.store, f.ports());
    auto menu = delegate.makeDockMenu();
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].title, "Open Nimbrel Drive");
    EXPECT_EQ(menu[1].title, "Restart Tour…");
    menu[0].action();
    menu[1].action();
    delegate.applicationWillTerminate();
    EXPECT_EQ(f.calls, (std::vector<std::string>{"open drive", "tour start", "panel stop"}));
}

TEST(AppDelegate, RetitlesExactlyTheThreeTabTitles) {
    const std::pair<const char*, bool> cases[] = {
        {"General", true},   {"Accounts", true}, {"Archived", true},  {"Account", false},
        {"accounts", false}, {"", false},        {"General ", false}, {"Nimbrel Storage", false},
    };
    for (const auto& [title, retitled] : cases) {
        SCOPED_TRACE(title);
        auto result = retitledSettingsTitle(title);
        EXPECT_EQ(result.has_value(), retitled);
        if (result) {
            EXPECT_EQ(*result, "Nimbrel Storage Settings");
        }
    }
}

}  // namespace
}  // namespace nimbrel
