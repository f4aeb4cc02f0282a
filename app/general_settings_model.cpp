#include "app/general_settings_model.hpp"

#include <utility>

namespace nimbrel {

GeneralSettingsModel::GeneralSettingsModel(SettingsStore& settings, GeneralSettingsPorts ports)
    : settings_(settings),
      ports_(std::move(ports)),
      showInMenuBar_(showInMenuBarSetting(settings)),
      showInDock_(settings.showInDockSetting()) {}

void GeneralSettingsModel::setShowInMenuBar(bool on) {
    if (on == showInMenuBar_ || !isMenuBarSwitchEnabled()) return;
    showInMenuBar_ = on;
    // Written at once: the tray icon reads the stored value.
    settings_.setBool(appSettingsKeys::showInMenuBar, on);
    if (ports_.showInMenuBarChanged) ports_.showInMenuBarChanged();
    changed();
}

void GeneralSettingsModel::setShowInDock(bool on) {
    if (on == showInDock_ || !isDockSwitchEnabled()) return;
    showInDock_ = on;
    settings_.setBool(settingsKeys::showInDock, on);
    if (ports_.setActivationPolicy) {
        ports_.setActivationPolicy(on ? ActivationPolicy::regular : ActivationPolicy::accessory);
    }
    changed();
}

void GeneralSettingsModel::restartTour() {
    if (ports_.restartTour) ports_.restartTour();
}

}  // namespace nimbrel
