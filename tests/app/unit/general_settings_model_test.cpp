#include "app/general_settings_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

class GeneralSettingsTest : public ::testing::Test {
protected:
    GeneralSettingsModel make() {
        GeneralSettingsPorts ports;
        ports.showInMenuBarChanged = [this] { ++trayUpdates; };
        ports.restartTour = [this] { ++tours; };
        ports.quit = [this] { ++quits; };
        return GeneralSettingsModel(settings, ports);
    }
    test::TempDir dir;
    SettingsStore settings{dir / "settings.json"};
    int trayUpdates = 0;
    int tours = 0;
    int quits = 0;
};

TEST_F(GeneralSettingsTest, TheTrayIconCanBeHiddenWithTheWayBackShown) {
    // A stored showInDock has no say on Linux: hiding the tray icon is never refused, because a
    // second start of the application always opens Settings.
    for (std::optional<bool> dock :
         {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        SCOPED_TRACE(dock ? (*dock ? "dock on" : "dock off") : "dock absent");
        settings.removeValue(appSettingsKeys::showInMenuBar);
        settings.removeValue(settingsKeys::showInDock);
        if (dock) settings.setBool(settingsKeys::showInDock, *dock);
        trayUpdates = 0;
        auto m = make();
        EXPECT_TRUE(m.showInMenuBar());
        EXPECT_FALSE(m.showsNote());
        m.setShowInMenuBar(false);
        EXPECT_FALSE(m.showInMenuBar());
        EXPECT_EQ(settings.boolValue(appSettingsKeys::showInMenuBar), false);
        EXPECT_TRUE(m.showsNote());
        m.setShowInMenuBar(false);  // no change: no second update
        EXPECT_EQ(trayUpdates, 1);
        m.setShowInMenuBar(true);
        EXPECT_FALSE(m.showsNote());
        EXPECT_EQ(trayUpdates, 2);
    }
    // A hidden icon stored earlier comes back hidden, with the note.
    settings.setBool(appSettingsKeys::showInMenuBar, false);
    EXPECT_TRUE(make().showsNote());
}

TEST_F(GeneralSettingsTest, RestartTourAndQuitReachTheirPorts) {
    auto m = make();
    m.restartTour();
    m.quit();
    EXPECT_EQ(tours, 1);
    EXPECT_EQ(quits, 1);
    // Without ports (no delegate of ours) nothing happens.
    GeneralSettingsModel bare(settings, {});
    bare.restartTour();
    bare.quit();
}

}  // namespace
}  // namespace nimbrel
