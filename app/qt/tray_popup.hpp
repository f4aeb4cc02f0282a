#pragma once

// The tray icon and the frameless popup at it that holds the menu-bar window; a click on the icon
// shows or hides the popup. The popup is built the first time it is shown, so that a start puts up
// the icon without building (and laying out text in) a window nobody has asked for yet.

#include <QObject>

class QSystemTrayIcon;
class QWidget;

namespace nimbrel {

class MenuBarModel;
class MenuBarWindow;

class TrayPopup {
public:
    explicit TrayPopup(MenuBarModel& model);
    ~TrayPopup();
    TrayPopup(const TrayPopup&) = delete;
    TrayPopup& operator=(const TrayPopup&) = delete;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    // The popup and its menu-bar window, built on first use.
    QWidget* popup();
    MenuBarWindow* menuBarWindow();

    void toggle();
    void show();
    void hide();

private:
    void place();

    MenuBarModel& model_;
    QSystemTrayIcon* tray_;
    QWidget* popup_ = nullptr;
    MenuBarWindow* window_ = nullptr;
};

}  // namespace nimbrel
