#pragma once

// The Mount section: one row per backend drawn from MountSettingsModel, and the "Remount now?"
// confirmation. The check of what JuiceFS needs runs while the section shows.

#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>

#include <vector>

#include "app/mount_settings_model.hpp"

class QVBoxLayout;

namespace nimbrel {

class MountSettingsSection final : public QGroupBox {
public:
    MountSettingsSection(MountSettingsModel& model, QWidget* parent = nullptr);

    // The confirmation while it is open.
    QMessageBox* remountDialog() const { return dialog_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void syncDialog();

    MountSettingsModel& model_;
    QVBoxLayout* rows_;
    QPointer<QMessageBox> dialog_;
    Subscription watch_;
};

}  // namespace nimbrel
