/*
 * Finds the rectangles the tour points at by asking the platform for window lists, accessibility
 * trees and our own windows. The step lookups are built from the single lookups: the tray icon and
 * the dock strip are read at once, while the drive and Settings lookups first open something and
 * then poll for its window through the task's sleep. Rectangles with a top-left origin pass
 * through flipped before they are returned; those the platform already gives in tour coordinates
 * must not. Pending callbacks hold a plain pointer to the finder, so it has to outlive them.
 */
#include "app/tour/tour_target_finder.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace nimbrel {

namespace {

// Window classes of the file managers a Linux desktop shows the drive in. Kept in this one place.
constexpr std::array<std::string_view, 10> kFileManagerOwners = {"org.gnome.Nautilus",
                                                                 "Nautilus",
                                                                 "dolphin",
                                                                 "Thunar",
                                                                 "Nemo",
                                                                 "Caja",
                                                                 "Pcmanfm",
                                                                 "pcmanfm-qt",
                                                                 "spacefm",
                                                                 "io.elementary.files"};

// Passing both ends makes std::equal compare lengths too, so a name that merely starts with a
// known one does not match. The casts are needed because std::tolower is undefined for negative
// char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Both limits are inclusive and the starting element is depth 0, so a limit of 11 visits up to
// twelve levels.
constexpr int kDescendantDepthLimit = 11;
constexpr int kElementDepthLimit = 13;
// A deep or cyclic tree must not overflow the stack.
constexpr int kTitleDepthLimit = 64;
// The status-window level our tray icon's window sits at.
constexpr std::int64_t kStatusWindowLayer = 25;

// Goes depth first and passes over empty strings, so a row with a blank title still gets the text
// of a label nested inside it.
std::optional<std::string> elementTitleAt(const AccessibilityElementPtr& element, int depth) {
    if (!element || depth > kTitleDepthLimit) return std::nullopt;
    if (auto title = element->stringAttribute("AXTitle"); title && !title->empty()) return title;
    if (auto value = element->stringAttribute("AXValue"); value && !value->empty()) return value;
    if (auto children = element->elementsAttribute("AXChildren")) {
        for (const auto& child : *children) {
            if (auto title = elementTitleAt(child, depth + 1)) return title;
        }
    }
    return std::nullopt;
}

// Has to be checked before a lookup dereferences these members, since reading an absent optional
// is undefined.
bool complete(const WindowListEntry& e) {
    return e.ownerPid && e.ownerName && e.layer && e.bounds;
}

// "/mnt/drive/" gives "drive" and "/" gives an empty view. The result points into the argument,
// which must stay alive while it is used.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isFileManagerOwner(std::string_view ownerName) {
    return std::any_of(
        kFileManagerOwners.begin(), kFileManagerOwners.end(),
        [&](std::string_view known) { return equalsIgnoringCase(known, ownerName); });
}

// Parents are tested before their children and the starting element can itself match. An element
// without a role is still searched below.
AccessibilityElementPtr findDescendant(const AccessibilityElementPtr& element,
                                       std::string_view role, int depth) {
    if (!element || depth > kDescendantDepthLimit) return nullptr;
    if (auto r = element->stringAttribute("AXRole"); r && *r == role) return element;
    if (auto children = element->elementsAttribute("AXChildren")) {
        for (const auto& child : *children) {
            if (auto found = findDescendant(child, role, depth + 1)) return found;
        }
    }
    return nullptr;
}

std::optional<std::string> elementTitle(const AccessibilityElementPtr& element) {
    return elementTitleAt(element, 0);
}

AccessibilityElementPtr findElement(std::string_view title, std::string_view role,
                                    const AccessibilityElementPtr& element, int depth) {
    if (!element || depth > kElementDepthLimit) return nullptr;
    auto r = element->stringAttribute("AXRole");
    // An element with the right role but another title does not end the search; its children are
    // looked at next.
    if (r && *r == role) {
        if (auto t = element->stringAttribute("AXTitle"); t && *t == title) return element;
    }
    if (auto children = element->elementsAttribute("AXChildren")) {
        for (const auto& child : *children) {
            if (auto found = findElement(title, role, child, depth + 1)) return found;
        }
    }
    return nullptr;
}

// The height is the primary screen's even for a rectangle on another screen, because both
// coordinate systems are anchored there. It is read on each call, so a changed screen layout is
// picked up.
TourRect TourTargetFinder::flipped(const TourRect& r) {
    auto screens = platform_.screens();
    double primaryHeight = screens.empty() ? 0 : screens.front().frame.height;
    return flippedScreenRect(r.x, r.y, r.width, r.height, primaryHeight);
}

std::optional<TourRect> TourTargetFinder::statusItemFrame() {
    // Already in tour coordinates, so it is returned unflipped, unlike the bounds from the window
    // list below.
    if (auto tray = platform_.trayIconFrame()) return tray;
    auto list = platform_.windowList(false);
    if (!list) return std::nullopt;
    std::int64_t own = platform_.ownProcessId();
    for (const auto& e : *list) {
        if (!complete(e)) continue;
        if (*e.ownerPid == own && *e.layer == kStatusWindowLayer && e.bounds->width > 0 &&
            e.bounds->height > 0) {
            return flipped(*e.bounds);
        }
    }
    return std::nullopt;
}

std::optional<TourRect> TourTargetFinder::dockFrame() {
    return nimbrel::dockFrame(platform_.mainScreen());
}

std::optional<TourRect> TourTargetFinder::frontFinderWindowFrame() {
    auto list = platform_.windowList(true);
    if (!list) return std::nullopt;
    for (const auto& e : *list) {
        if (!complete(e)) continue;
        // The list runs front to back, so the first match is the frontmost window. The size limits
        // are strict: 200 by 400 is passed over, 201 by 101 is taken.
        if (isFileManagerOwner(*e.ownerName) && *e.layer == 0 && e.bounds->width > 200 &&
            e.bounds->height > 100) {
            return flipped(*e.bounds);
        }
    }
    return std::nullopt;
}

// Each failed read gives none rather than an error, and finishFinderDriveTarget then falls back to
// the window's frame. Only the first window and the first outline in it are searched.
std::optional<TourRect> TourTargetFinder::finderSidebarRowFrame(std::string_view name) {
    if (!platform_.isAccessibilityTrusted()) return std::nullopt;
    auto app = platform_.fileManagerApplication();
    if (!app) return std::nullopt;
    auto windows = app->elementsAttribute("AXWindows");
    if (!windows || windows->empty()) return std::nullopt;
    auto outline = findDescendant(windows->front(), "AXOutline", 0);
    if (!outline) return std::nullopt;
    auto rows = outline->elementsAttribute("AXRows");
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
        auto title = elementTitle(row);
        if (!title || *title != name) continue;
        auto position = row->pointAttribute("AXPosition");
        auto size = row->pointAttribute("AXSize");
        // A row without a position or size is passed over, so a later row of the same name can
        // still answer.
        if (!position || !size) continue;
        // The size arrives as a point: its x is the width and its y the height.
        return flipped({position->x, position->y, size->x, size->y});
    }
    return std::nullopt;
}

std::optional<TourRect> TourTargetFinder::settingsWindowFrame() {
    for (const auto& w : platform_.appWindows()) {
        // Matching the start of the title lets the window carry further text after the name.
        if (w.title.starts_with("Nimbrel Storage")) return w.frame;
    }
    return std::nullopt;
}

void TourTargetFinder::pressSettingsAccountsTab() {
    if (!platform_.isAccessibilityTrusted()) return;
    auto app = platform_.ownApplication();
    if (!app) return;
    auto windows = app->elementsAttribute("AXWindows");
    if (!windows) return;
    for (const auto& window : *windows) {
        auto control = findElement("Accounts", "AXRadioButton", window, 0);
        // The whole window is searched for a radio button first, so one deep in the tree is
        // preferred to a plain button nearer the top.
        if (!control) control = findElement("Accounts", "AXButton", window, 0);
        if (control) {
            control->performAction("AXPress");
            return;
        }
    }
}

void TourTargetFinder::menuBarIconTarget(const std::shared_ptr<TourTask>& task,
                                         TargetCompletion done) {
    auto result = statusItemFrame();
    // The frame is read now, but the answer goes through the executor, so it arrives by the main
    // queue as the header promises.
    task->executor().post([done = std::move(done), result] { done(result); });
}

void TourTargetFinder::dockIconTarget(const std::shared_ptr<TourTask>& task,
                                      TargetCompletion done) {
    // The answer is the whole dock strip, not the frame of a single icon.
    auto result = dockFrame();
    task->executor().post([done = std::move(done), result] { done(result); });
}

void TourTargetFinder::finderDriveTarget(const std::shared_ptr<TourTask>& task,
                                         TargetCompletion done) {
    // The answer to the prompt is not waited for. Without access the sidebar row is not found and
    // the lookup settles for part of the window.
    if (!platform_.isAccessibilityTrusted()) platform_.promptForAccessibility();
    drive_.openDrive([this, task, done = std::move(done)]() mutable {
        pollFinderWindow(task, 1, std::move(done));
    });
}

// Looks first and then sleeps, so a window already open costs no wait. Ten looks with 200 ms after
// each make about 2 seconds at most. The closure's copy of `task` keeps it alive between rounds.
void TourTargetFinder::pollFinderWindow(std::shared_ptr<TourTask> task, int calls,
                                        TargetCompletion done) {
    if (frontFinderWindowFrame()) {
        finishFinderDriveTarget(std::move(done));
        return;
    }
    // A wait also follows the last call that finds nothing.
    task->sleep(kFinderPollInterval, [this, task, calls, done = std::move(done)]() mutable {
        if (calls >= kPollCalls) {
            // Finishing looks for the window once more, so one that appeared during the last wait
            // still counts.
            finishFinderDriveTarget(std::move(done));
        } else {
            pollFinderWindow(task, calls + 1, std::move(done));
        }
    });
}

void TourTargetFinder::finishFinderDriveTarget(TargetCompletion done) {
    if (auto url = drive_.mountedURL()) {
        if (auto row = finderSidebarRowFrame(lastPathComponent(*url))) {
            done(row);
            return;
        }
    }
    auto w = frontFinderWindowFrame();
    if (!w) {
        done(std::nullopt);
        return;
    }
    // Stands in for the sidebar when its row is not found: the window's left 35 percent, at most
    // 190 points. A width of 400 gives 140; a width of 1000 would give 350 and is cut to 190.
    done(TourRect{w->minX(), w->minY(), std::min(w->width * 0.35, 190.0), w->height});
}

void TourTargetFinder::accountsTabTarget(const std::shared_ptr<TourTask>& task,
                                         TargetCompletion done) {
    platform_.activateApplication();
    platform_.showSettingsWindow();
    pollSettingsWindow(task, 1, std::move(done));
}

// Polls like pollFinderWindow but every 150 ms, so about 1.5 seconds at most, plus one more
// interval after the press.
void TourTargetFinder::pollSettingsWindow(std::shared_ptr<TourTask> task, int calls,
                                          TargetCompletion done) {
    // The frame is read again after a pause, so a window that changes while switching tabs is
    // ringed where it ends up. The answer is the whole Settings window, whether or not the tab was
    // found.
    auto pressThenAnswer = [this, task](TargetCompletion done) {
        pressSettingsAccountsTab();
        task->sleep(kSettingsPollInterval,
                    [this, done = std::move(done)] { done(settingsWindowFrame()); });
    };
    if (settingsWindowFrame()) {
        pressThenAnswer(std::move(done));
        return;
    }
    task->sleep(kSettingsPollInterval,
                [this, task, calls, pressThenAnswer, done = std::move(done)]() mutable {
                    if (calls >= kPollCalls) {
                        // The press is tried even if no window was seen; if there is still none
                        // afterwards, the answer is none.
                        pressThenAnswer(std::move(done));
                    } else {
                        pollSettingsWindow(task, calls + 1, std::move(done));
                    }
                });
}

}  // namespace nimbrel
