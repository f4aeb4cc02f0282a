#pragma once

// The Cache section: where the JuiceFS cache lives and on which volume, the folder chooser, the
// size stepper and slider, the free space that stays, and either "Restart Mount to Apply…" or a
// command to copy.

#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>

#include "app/cache_settings_view_model.hpp"

class QLabel;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace nimbrel {

class CacheSettingsSection final : public QGroupBox {
public:
    // The slider moves in tenths so that the rounding to whole sizes is the model's.
    static constexpr int sliderScale = 10;

    CacheSettingsSection(CacheSettingsViewModel& model, QWidget* parent = nullptr);

    // Puts exactly `text` on the clipboard, replacing what was there.
    static void copyToClipboard(const QString& text);
    QMessageBox* restartDialog() const { return dialog_; }

private:
    void refresh();
    void confirmRestart();

    CacheSettingsViewModel& model_;
    QLabel* path_;
    QLabel* volume_;
    QLabel* bookmarkError_;
    QVBoxLayout* warnings_;
    QLabel* sizeLabel_;
    QToolButton* smaller_;
    QToolButton* larger_;
    QSlider* slider_;
    QLabel* range_;
    QLabel* freeSpace_;
    QPushButton* restart_;
    QWidget* commandArea_;
    QLabel* commandCaption_;
    QWidget* commandRow_;
    QLabel* command_;
    QLabel* status_;
    QPointer<QMessageBox> dialog_;
    bool syncing_ = false;
    Subscription watch_;
};

}  // namespace nimbrel
