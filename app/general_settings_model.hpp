#pragma once

// The General tab's tray-icon switch with its note, "Restart Tour…" and "Quit Nimbrel Storage".
// Main queue only.
//
// A Linux desktop has no Dock icon: the way back into a running application that can't be hidden
// is starting it again (from the launcher or the command line), which always opens the Settings
// window. So the tray icon may be hidden; the note then says how to come back, and this tab offers
// Quit, which the tray's popup otherwise holds.

#include <cstdint>
#include <functional>

#include "app/app_delegate.hpp"
#include "core/observable.hpp"
#include "core/settings_store.hpp"

namespace nimbrel {

struct GeneralSettingsPorts {
    // The tray icon follows showInMenuBar.
    std::function<void()> showInMenuBarChanged;
    // TourController::start; empty where the application's delegate is not ours: nothing happens.
    std::function<void()> restartTour;
    // Ends the application as the popup's Quit does (the drive stays mounted).
    std::function<void()> quit;
};

class GeneralSettingsModel {
public:
    static constexpr const char* trayIconTitle = "Show tray icon";
    static constexpr const char* note =
        "With the tray icon hidden, start Nimbrel Storage again from the applications menu to "
        "open this window.";
    static constexpr const char* restartTourTitle = "Restart Tour…";
    static constexpr const char* quitTitle = "Quit Nimbrel Storage";

    GeneralSettingsModel(SettingsStore& settings, GeneralSettingsPorts ports);

    bool showInMenuBar() const { return showInMenuBar_; }
    bool showsNote() const { return !showInMenuBar_; }

    void setShowInMenuBar(bool on);
    void restartTour();
    void quit();

    const Observable<std::uint64_t>& changes() const { return changes_; }

private:
    void changed() { changes_.set(changes_.get() + 1); }

    SettingsStore& settings_;
    GeneralSettingsPorts ports_;
    bool showInMenuBar_;
    Observable<std::uint64_t> changes_{0};
};

}  // namespace nimbrel
