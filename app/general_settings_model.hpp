#pragma once

// The General tab's switches for the menu-bar and Dock icons, with the rule that one of them
// stays visible, and "Restart Tour…". Main queue only.

#include <cstdint>
#include <functional>

#include "app/app_delegate.hpp"
#include "core/observable.hpp"
#include "core/settings_store.hpp"

namespace nimbrel {

struct GeneralSettingsPorts {
    // Every change of showInDock sets the policy at once (on: regular, off: accessory).
    std::function<void(ActivationPolicy)> setActivationPolicy;
    // The tray icon follows showInMenuBar.
    std::function<void()> showInMenuBarChanged;
    // TourController::start; empty where the application's delegate is not ours: nothing happens.
    std::function<void()> restartTour;
};

class GeneralSettingsModel {
public:
    static constexpr const char* menuBarTitle = "Show in menu bar";
    static constexpr const char* dockTitle = "Show in Dock";
    static constexpr const char* note =
        "At least one of the menu bar icon or Dock icon must stay visible.";
    static constexpr const char* restartTourTitle = "Restart Tour…";

    GeneralSettingsModel(SettingsStore& settings, GeneralSettingsPorts ports);

    bool showInMenuBar() const { return showInMenuBar_; }
    bool showInDock() const { return showInDock_; }
    // The switch of the only visible icon is disabled; with both off (set elsewhere) neither is.
    bool isMenuBarSwitchEnabled() const { return !(showInMenuBar_ && !showInDock_); }
    bool isDockSwitchEnabled() const { return !(showInDock_ && !showInMenuBar_); }
    bool showsNote() const { return showInMenuBar_ != showInDock_; }

    // Refused while the switch is disabled.
    void setShowInMenuBar(bool on);
    void setShowInDock(bool on);
    void restartTour();

    const Observable<std::uint64_t>& changes() const { return changes_; }

private:
    void changed() { changes_.set(changes_.get() + 1); }

    SettingsStore& settings_;
    GeneralSettingsPorts ports_;
    bool showInMenuBar_;
    bool showInDock_;
    Observable<std::uint64_t> changes_{0};
};

}  // namespace nimbrel
