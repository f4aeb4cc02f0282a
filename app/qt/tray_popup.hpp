#pragma once

// The tray icon and the frameless popup at it that holds the menu-bar window; a click on the icon
// shows or hides the popup.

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
    QWidget* popup() const { return popup_; }
    MenuBarWindow* menuBarWindow() const { return window_; }

    void toggle();
    void show();
    void hide();

private:
    void place();

    QSystemTrayIcon* tray_;
    QWidget* popup_;
    MenuBarWindow* window_;
    // Keeps the popup at the icon when its rows change its height.
    QObject* placer_;
};

}  // namespace nimbrel
