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
        ports.setActivationPolicy = [this](ActivationPolicy p) { policies.push_back(p); };
        ports.showInMenuBarChanged = [this] { ++trayUpdates; };
        ports.restartTour = [this] { ++tours; };
        return GeneralSettingsModel(settings, ports);
    }
    test::TempDir dir;
    SettingsStore settings{dir / "settings.json"};
    std::vector<ActivationPolicy> policies;
    int trayUpdates = 0;
    int tours = 0;
};

TEST_F(GeneralSettingsTest, SwitchesAndNoteFollowTheTwoIcons) {
    struct Case {
        std::optional<bool> menuBar, dock;
        bool menuBarEnabled, dockEnabled, note;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, true, false},  // both default to on
        {true, true, true, true, false},
        {true, false, false, true, true},
        {false, true, true, false, true},
        {false, false, true, true, false},  // set elsewhere: nothing disabled, no note
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.menuBar.value_or(true) << c.dock.value_or(true));
        settings.removeValue(appSettingsKeys::showInMenuBar);
        settings.removeValue(settingsKeys::showInDock);
        if (c.menuBar) settings.setBool(appSettingsKeys::showInMenuBar, *c.menuBar);
        if (c.dock) settings.setBool(settingsKeys::showInDock, *c.dock);
        auto m = make();
        EXPECT_EQ(m.isMenuBarSwitchEnabled(), c.menuBarEnabled);
        EXPECT_EQ(m.isDockSwitchEnabled(), c.dockEnabled);
        EXPECT_EQ(m.showsNote(), c.note);
    }
    // Showing the tab sets no policy.
    EXPECT_TRUE(policies.empty());
}

TEST_F(GeneralSettingsTest, TurningTheDockIconOffSetsThePolicyAndLocksTheOtherSwitch) {
    auto m = make();
    m.setShowInDock(false);
    EXPECT_EQ(policies, std::vector<ActivationPolicy>{ActivationPolicy::accessory});
    EXPECT_EQ(settings.boolValue(settingsKeys::showInDock), false);
    EXPECT_FALSE(m.isMenuBarSwitchEnabled());
    EXPECT_TRUE(m.showsNote());
    // The last visible icon cannot be hidden.
    m.setShowInMenuBar(false);
    EXPECT_TRUE(m.showInMenuBar());
    EXPECT_EQ(trayUpdates, 0);
    m.setShowInDock(true);
    EXPECT_EQ(policies.back(), ActivationPolicy::regular);
    m.setShowInMenuBar(false);
    EXPECT_EQ(settings.boolValue(appSettingsKeys::showInMenuBar), false);
    EXPECT_EQ(trayUpdates, 1);
    EXPECT_FALSE(m.isDockSwitchEnabled());
    m.restartTour();
    EXPECT_EQ(tours, 1);
}

}  // namespace
}  // namespace nimbrel
