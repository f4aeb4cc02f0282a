#pragma once

// The General tab: the tray-icon switch with its note, "Restart Tour…", "Quit Nimbrel Storage",
// and the Mount, Storage and Cache sections, in a scrolling form.

#include <QWidget>

#include "app/cache_settings_view_model.hpp"
#include "app/general_settings_model.hpp"
#include "app/mount_settings_model.hpp"
#include "accounts/accounts_view_model.hpp"
#include "accounts/storage_settings_view_model.hpp"

class QCheckBox;
class QLabel;

namespace nimbrel {

class MountSettingsSection;
class StorageSettingsSection;
class CacheSettingsSection;

class GeneralSettingsView final : public QWidget {
public:
    GeneralSettingsView(GeneralSettingsModel& general, MountSettingsModel& mount,
                        StorageSettingsViewModel& storage, CacheSettingsViewModel& cache,
                        QWidget* parent = nullptr);

    MountSettingsSection* mountSection() const { return mount_; }
    StorageSettingsSection* storageSection() const { return storage_; }
    CacheSettingsSection* cacheSection() const { return cache_; }
    // Tall enough for the switches and the Mount section; Storage and Cache may need scrolling.
    QSize sizeHint() const override;

private:
    void refresh();

    GeneralSettingsModel& general_;
    QCheckBox* menuBar_;
    QLabel* note_;
    QWidget* content_;
    MountSettingsSection* mount_;
    StorageSettingsSection* storage_;
    CacheSettingsSection* cache_;
    Subscription watch_;
};

// The models behind the General and Accounts tabs, made once per Settings window and kept with
// it, separate from the menu-bar window's.
struct SettingsTabsServices {
    MainExecutor& executor;
    SettingsStore& settings;
    MountCoordinator& coordinator;
    GeneralSettingsPorts general;
};

class SettingsTabs {
public:
    explicit SettingsTabs(SettingsTabsServices services, CacheSettingsPorts cachePorts = {},
                          StorageSettingsPorts storagePorts = {}, AccountsPorts accountsPorts = {},
                          MountSettingsModel::AvailabilityCheck availability = {});
    ~SettingsTabs();

    // Fills the two pages (each with a vertical layout).
    void install(QWidget* generalPage, QWidget* accountsPage);

    GeneralSettingsModel& general() { return general_; }
    MountSettingsModel& mount() { return mount_; }
    StorageSettingsViewModel& storage() { return storage_; }
    CacheSettingsViewModel& cache() { return cache_; }
    AccountsViewModel& accounts() { return accounts_; }

private:
    SettingsWriter writer_;
    GeneralSettingsModel general_;
    MountSettingsModel mount_;
    StorageSettingsViewModel storage_;
    CacheSettingsViewModel cache_;
    AccountsViewModel accounts_;
};

}  // namespace nimbrel
