#pragma once

// The menu-bar window: the rows of MenuBarModel's view, 240 wide. Shown in a frameless popup at
// the tray icon; it only draws the model's state and forwards clicks.

#include <QWidget>

#include "app/menu_bar_model.hpp"

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace nimbrel {

class MenuBarWindow final : public QWidget {
public:
    static constexpr int windowWidth = 240;

    explicit MenuBarWindow(MenuBarModel& model, QWidget* parent = nullptr);

    // The pinned items' pop-up menu (for its owner to open and for tests).
    QMenu* pinnedMenu() const { return pinnedMenu_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const MenuBarViewState& state);
    void renderPinnedMenu(const PinSectionState& pin);

    MenuBarModel& model_;
    QLabel* status_;
    QLabel* fallbackNotice_;
    QLabel* pinUnavailable_;
    QPushButton* pinButton_;
    QPushButton* evictButton_;
    QToolButton* pinnedButton_;
    QMenu* pinnedMenu_;
    QPushButton* showArchived_;
    Subscription subscription_;
};

}  // namespace nimbrel
