#pragma once

// Finds what the tour's steps point at: the tray icon, the dock strip, the drive in a file
// manager window and the Accounts tab of the Settings window. Every result is a rectangle in the
// tour's coordinates (bottom-left origin, y up) or none; no lookup throws or logs.
//
// The platform is reached through ports so the rules are tested on fakes: a window list of other
// programs' windows (front to back, top-left origin), an accessibility element tree, the screens
// and our own windows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tour/tour_geometry.hpp"
#include "app/tour/tour_task.hpp"

namespace nimbrel {

// One window of the window list. A member the list does not give is absent; an entry missing its
// owner, owner name, layer or bounds is skipped by every lookup.
struct WindowListEntry {
    std::optional<std::int64_t> ownerPid;
    std::optional<std::string> ownerName;
    std::optional<std::int64_t> layer;
    std::optional<TourRect> bounds;  // top-left origin, as the window system reports it
};

// An element of an accessibility tree. A failed read or a value of another type is absent.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
    // "AXRole", "AXTitle", "AXValue".
    virtual std::optional<std::string> stringAttribute(std::string_view name) = 0;
    // "AXChildren", "AXWindows", "AXRows".
    virtual std::optional<std::vector<std::shared_ptr<AccessibilityElement>>> elementsAttribute(
        std::string_view name) = 0;
    // "AXPosition" (top-left origin) and "AXSize".
    virtual std::optional<TourPoint> pointAttribute(std::string_view name) = 0;
    // "AXPress"; the result is not looked at.
    virtual void performAction(std::string_view action) = 0;
};
using AccessibilityElementPtr = std::shared_ptr<AccessibilityElement>;

// What the target finder reads of the desktop.
class TourPlatform {
public:
    virtual ~TourPlatform() = default;
    // Every screen; the first is the primary one.
    virtual std::vector<TourScreen> screens() = 0;
    virtual std::optional<TourScreen> mainScreen() = 0;
    // The window list, front to back, on-screen windows only; none when it cannot be read.
    virtual std::optional<std::vector<WindowListEntry>> windowList(bool excludeDesktopElements) = 0;
    virtual std::int64_t ownProcessId() = 0;
    // The tray icon's frame where the platform gives it directly (tour coordinates). When it
    // gives none, the window list is searched for our own status window.
    virtual std::optional<TourRect> trayIconFrame() = 0;
    virtual bool isAccessibilityTrusted() = 0;
    virtual void promptForAccessibility() = 0;
    // The file manager's application element, or none when it is not running or not reachable.
    virtual AccessibilityElementPtr fileManagerApplication() = 0;
    // Our own application's element (its "AXWindows" are our top-level windows).
    virtual AccessibilityElementPtr ownApplication() = 0;
    // Our own top-level windows in order: title and frame in tour coordinates.
    struct AppWindow {
        std::string title;
        TourRect frame;
    };
    virtual std::vector<AppWindow> appWindows() = 0;
    virtual void activateApplication() = 0;
    virtual void showSettingsWindow() = 0;
};

// The drive, as the tour's file-manager step needs it.
class TourDrive {
public:
    virtual ~TourDrive() = default;
    // Mounts the active backend if needed and reveals it; failures are shown by the mount
    // engine. `done` runs on the main queue when the attempt ends.
    virtual void openDrive(std::function<void()> done) = 0;
    // The active mounter's mounted location, if mounted.
    virtual std::optional<std::string> mountedURL() = 0;
};

// The window-list owner names that count as the file manager: the Finder's own name and the
// window classes of Linux file managers, compared without case.
bool isFileManagerOwner(std::string_view ownerName);

// Searches of an accessibility tree.
// The first element with `role`, looking at most 11 levels below the element given at depth 0.
AccessibilityElementPtr findDescendant(const AccessibilityElementPtr& element,
                                       std::string_view role, int depth);
// The first non-empty "AXTitle", else "AXValue", else a child's title, at most 64 levels deep.
std::optional<std::string> elementTitle(const AccessibilityElementPtr& element);
// The first element with `role` whose "AXTitle" equals `title`, at most 13 levels below.
AccessibilityElementPtr findElement(std::string_view title, std::string_view role,
                                    const AccessibilityElementPtr& element, int depth);

using TargetCompletion = std::function<void(std::optional<TourRect>)>;

class TourTargetFinder {
public:
    TourTargetFinder(TourPlatform& platform, TourDrive& drive)
        : platform_(platform), drive_(drive) {}

    // Single lookups.
    std::optional<TourRect> statusItemFrame();
    std::optional<TourRect> dockFrame();
    std::optional<TourRect> frontFinderWindowFrame();
    std::optional<TourRect> finderSidebarRowFrame(std::string_view name);
    std::optional<TourRect> settingsWindowFrame();
    void pressSettingsAccountsTab();
    TourRect flipped(const TourRect& topLeftRect);

    // Step lookups: each completes on the main queue; waits end at once once `task` is cancelled.
    void menuBarIconTarget(const std::shared_ptr<TourTask>& task, TargetCompletion done);
    void dockIconTarget(const std::shared_ptr<TourTask>& task, TargetCompletion done);
    void finderDriveTarget(const std::shared_ptr<TourTask>& task, TargetCompletion done);
    void accountsTabTarget(const std::shared_ptr<TourTask>& task, TargetCompletion done);

    // Poll limits of the two waiting lookups.
    static constexpr int kPollCalls = 10;
    static constexpr std::chrono::milliseconds kFinderPollInterval{200};
    static constexpr std::chrono::milliseconds kSettingsPollInterval{150};

private:
    void pollFinderWindow(std::shared_ptr<TourTask> task, int calls, TargetCompletion done);
    void finishFinderDriveTarget(TargetCompletion done);
    void pollSettingsWindow(std::shared_ptr<TourTask> task, int calls, TargetCompletion done);

    TourPlatform& platform_;
    TourDrive& drive_;
};

}  // namespace nimbrel
