/*
 * Keeps plain in-memory state that a test sets before a call and reads after it. The platform,
 * drive and element fakes answer from public fields as they stand, so the desktop can change
 * between two calls, while the card and overlay ports store what they are given. Element trees are
 * built from the leaf up with element(), addChild() and chainAbove(). Parents own their children
 * through shared pointers, so a test that makes a cycle has to break it.
 */
#pragma once

// Fakes of the tour's ports: a desktop with screens, a window list and accessibility trees, and
// recording card, overlay and key-monitor ports.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tour/tour_controller.hpp"
#include "app/tour/tour_target_finder.hpp"

namespace nimbrel::tourtest {

// An attribute missing from its map reads as nullopt, which differs from one that is present but
// empty. The maps use std::less<> so that a string_view can be looked up without building a
// string.
struct FakeElement : AccessibilityElement {
    std::map<std::string, std::string, std::less<>> strings;
    std::map<std::string, std::vector<std::shared_ptr<AccessibilityElement>>, std::less<>> lists;
    std::map<std::string, TourPoint, std::less<>> points;
    int presses = 0;

    std::optional<std::string> stringAttribute(std::string_view name) override {
        auto it = strings.find(name);
        return it == strings.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::vector<AccessibilityElementPtr>> elementsAttribute(
        std::string_view name) override {
        auto it = lists.find(name);
        if (it == lists.end()) return std::nullopt;
        return it->second;
    }
    std::optional<TourPoint> pointAttribute(std::string_view name) override {
        auto it = points.find(name);
        return it == points.end() ? std::nullopt : std::optional<TourPoint>(it->second);
    }
    void performAction(std::string_view action) override {
        if (action == "AXPress") ++presses;
    }
};

inline std::shared_ptr<FakeElement> element(std::string role, std::string title = "") {
    auto e = std::make_shared<FakeElement>();
    e->strings["AXRole"] = std::move(role);
    // An empty title leaves AXTitle unset, so a search sees no title rather than an empty one.
    if (!title.empty()) e->strings["AXTitle"] = std::move(title);
    return e;
}

inline void addChild(const std::shared_ptr<FakeElement>& parent,
                     const std::shared_ptr<AccessibilityElement>& child) {
    parent->lists["AXChildren"].push_back(child);
}

// `leaf` placed `levels` below a new root (levels = 0: the root is the leaf itself).
inline std::shared_ptr<FakeElement> chainAbove(const std::shared_ptr<FakeElement>& leaf,
                                               int levels) {
    // Each round wraps the tree in one more AXGroup: levels = 2 gives group, group, leaf, and the
    // outer group is returned.
    auto top = leaf;
    for (int i = 0; i < levels; ++i) {
        auto parent = element("AXGroup");
        addChild(parent, top);
        top = parent;
    }
    return top;
}

struct FakePlatform : TourPlatform {
    std::vector<TourScreen> screenList{{{0, 0, 1440, 900}, {0, 70, 1440, 805}}};
    std::optional<int> mainIndex = 0;
    // Present but empty by default; reset it to make windowList() answer that there is no list.
    std::optional<std::vector<WindowListEntry>> windows = std::vector<WindowListEntry>{};
    std::optional<TourRect> tray;
    bool trusted = true;
    int prompts = 0;
    AccessibilityElementPtr fileManager;
    AccessibilityElementPtr own;
    std::vector<AppWindow> ownWindows;
    int activations = 0;
    int settingsShown = 0;
    // Settings window appears on this showSettingsWindow call's n-th later appWindows() read.
    std::optional<int> settingsAppearsAfterReads;
    int appWindowReads = 0;

    std::vector<TourScreen> screens() override { return screenList; }
    std::optional<TourScreen> mainScreen() override {
        // mainIndex must lie inside screenList: only an unset index or an empty list gives
        // nullopt.
        if (!mainIndex || screenList.empty()) return std::nullopt;
        return screenList[static_cast<std::size_t>(*mainIndex)];
    }
    std::optional<std::vector<WindowListEntry>> windowList(bool) override { return windows; }
    std::int64_t ownProcessId() override { return 4242; }
    std::optional<TourRect> trayIconFrame() override { return tray; }
    bool isAccessibilityTrusted() override { return trusted; }
    void promptForAccessibility() override { ++prompts; }
    AccessibilityElementPtr fileManagerApplication() override { return fileManager; }
    AccessibilityElementPtr ownApplication() override { return own; }
    std::vector<AppWindow> appWindows() override {
        // Reads are counted from the fake's construction, and showSettingsWindow() does not
        // restart the count. With settingsAppearsAfterReads = 3, reads 1 to 3 return ownWindows
        // and those from the fourth on return the settings window.
        ++appWindowReads;
        if (settingsAppearsAfterReads && appWindowReads > *settingsAppearsAfterReads) {
            return {{"Nimbrel Storage Settings", {300, 200, 640, 480}}};
        }
        return ownWindows;
    }
    void activateApplication() override { ++activations; }
    void showSettingsWindow() override { ++settingsShown; }
};

struct FakeDrive : TourDrive {
    int opens = 0;
    std::optional<std::string> url;
    std::function<void()> onOpen;  // runs when the drive is opened (e.g. a window appears)
    // Runs onOpen and then done before returning, so a window added by onOpen is already listed
    // when the caller goes on.
    void openDrive(std::function<void()> done) override {
        ++opens;
        if (onOpen) onOpen();
        done();
    }
    std::optional<std::string> mountedURL() override { return url; }
};

struct RecordingCard : TourCardPanelPort {
    struct Shown {
        TourCardContent content;
        TourPoint origin;
    };
    std::vector<Shown> shown;
    Actions actions;
    int closes = 0;
    void present(const TourCardContent& content, const Actions& a, TourPoint origin) override {
        shown.push_back({content, origin});
        // Only the latest card's actions are kept, while shown holds each card presented.
        actions = a;
    }
    void close() override { ++closes; }
};

struct RecordingOverlay : TourOverlayPort {
    struct Shown {
        std::optional<TourRect> target;
        std::optional<TourRect> card;
        TourScreen screen;
    };
    std::vector<Shown> shown;
    int hides = 0;
    void show(const std::optional<TourRect>& target, const std::optional<TourRect>& card,
              const TourScreen& screen) override {
        shown.push_back({target, card, screen});
    }
    void hide() override { ++hides; }
};

struct RecordingKeys : TourKeyMonitorPort {
    std::map<Token, std::function<bool(int)>> handlers;
    Token next = 1;
    std::optional<Token> install(std::function<bool(int)> handler) override {
        // The handler is stored under next before next is raised, so the first token is 1 and
        // removing a handler does not free its token for reuse.
        handlers[next] = std::move(handler);
        return next++;
    }
    void remove(Token token) override { handlers.erase(token); }
    // Delivers a key-down to the installed monitors; true when one swallowed it.
    bool press(int keyCode) {
        // Loops over a copy because a handler may remove itself or another, which could invalidate
        // a loop over handlers. One removed during this press is still called if its turn comes
        // later; the first to return true ends the delivery.
        auto copy = handlers;
        for (auto& [token, h] : copy) {
            if (h(keyCode)) return true;
        }
        return false;
    }
};

}  // namespace nimbrel::tourtest
