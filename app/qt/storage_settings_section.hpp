#pragma once

// The Storage section: provider, endpoint, region, bucket, the two key fields, Save Credentials,
// Test Connection with its result, and the note on changing providers.

#include <QGroupBox>

#include "accounts/storage_settings_view_model.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;

namespace nimbrel {

class StorageSettingsSection final : public QGroupBox {
public:
    StorageSettingsSection(StorageSettingsViewModel& model, QWidget* parent = nullptr);

private:
    void refresh();
    static void setTextKeepingCursor(QLineEdit* field, const std::string& text);

    StorageSettingsViewModel& model_;
    QComboBox* provider_;
    QLabel* endpointLabel_;
    QLineEdit* endpoint_;
    QLabel* regionLabel_;
    QLineEdit* region_;
    QLineEdit* bucket_;
    QLabel* accessTitle_;
    QLineEdit* accessKey_;
    QLabel* secretTitle_;
    QLineEdit* secretKey_;
    QPushButton* save_;
    QPushButton* test_;
    QProgressBar* testing_;
    QLabel* result_;
    QLabel* saveMessage_;
    Subscription watch_;
};

}  // namespace nimbrel
