#pragma once

// The tour's view of a Linux desktop through Qt: screens, our tray icon, our own windows through
// Qt's accessibility tree, other programs' windows from the X server's stacking list (none
// without an X server), and the Esc key through an application-wide event filter.

#include <QObject>
#include <QRect>
#include <functional>
#include <map>

#include "app/tour/tour_controller.hpp"
#include "app/tour/tour_target_finder.hpp"

namespace nimbrel {

class QtTourPlatform final : public TourPlatform {
public:
    struct Hooks {
        std::function<QRect()> trayIconGeometry;  // empty rectangle when there is no tray icon
        std::function<void()> showSettingsWindow;
    };
    explicit QtTourPlatform(Hooks hooks) : hooks_(std::move(hooks)) {}

    std::vector<TourScreen> screens() override;
    std::optional<TourScreen> mainScreen() override;
    std::optional<std::vector<WindowListEntry>> windowList(bool excludeDesktopElements) override;
    std::int64_t ownProcessId() override;
    std::optional<TourRect> trayIconFrame() override;
    // Linux asks no permission for reading our own widgets; other programs' trees are not read.
    bool isAccessibilityTrusted() override { return true; }
    void promptForAccessibility() override {}
    AccessibilityElementPtr fileManagerApplication() override { return nullptr; }
    AccessibilityElementPtr ownApplication() override;
    std::vector<AppWindow> appWindows() override;
    void activateApplication() override;
    void showSettingsWindow() override;

private:
    Hooks hooks_;
};

// Esc (and Return) as the tour's key codes; other keys pass as -1.
class QtTourKeyMonitor final : public QObject, public TourKeyMonitorPort {
public:
    QtTourKeyMonitor() = default;
    std::optional<Token> install(std::function<bool(int keyCode)> handler) override;
    void remove(Token token) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::map<Token, std::function<bool(int)>> handlers_;
    Token next_ = 1;
    bool filtering_ = false;
};

}  // namespace nimbrel
