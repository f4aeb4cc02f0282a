/*
 * Checks the searches that turn a desktop of windows and accessibility elements into the rectangle
 * a tour step points at. The TourSearch tests call the tree searches directly to fix their depth
 * limits. The fixture gives TourTargetFinder a fake platform and drive: plain lookups return their
 * frame, while task-based ones go through run(), which moves a manual clock until the completion
 * is called. Window-list and element positions count down from the top of a 900-high screen and
 * the answers count up from the bottom, so y becomes 900 - y - height. Stages of one test share
 * the fixture, so clock and counters carry over.
 */
#include <gtest/gtest.h>

#include "app/tour/tour_target_finder.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/app/unit/tour_test_fakes.hpp"

namespace nimbrel {
namespace {

using namespace tourtest;

// The default pid 7 differs from the fake platform's own 4242, so an entry that should pass as our
// own window has to give its pid.
WindowListEntry window(std::string owner, std::int64_t layer, TourRect bounds,
                       std::int64_t pid = 7) {
    return {pid, std::move(owner), layer, bounds};
}

// The root is level 0 and can itself be the match; the same outline one level past 11 is no longer
// found.
TEST(TourSearch, DescendantByRoleLooksElevenLevelsDown) {
    auto outline = element("AXOutline");
    EXPECT_EQ(findDescendant(chainAbove(outline, 11), "AXOutline", 0), outline);
    EXPECT_EQ(findDescendant(chainAbove(outline, 12), "AXOutline", 0), nullptr);
    EXPECT_EQ(findDescendant(chainAbove(outline, 0), "AXOutline", 0), outline);
}

TEST(TourSearch, ElementByTitleAndRoleLooksThirteenLevelsDown) {
    auto accounts = element("AXRadioButton", "Accounts");
    EXPECT_EQ(findElement("Accounts", "AXRadioButton", chainAbove(accounts, 13), 0), accounts);
    EXPECT_EQ(findElement("Accounts", "AXRadioButton", chainAbove(accounts, 14), 0), nullptr);
    EXPECT_EQ(findElement("Accounts", "AXButton", chainAbove(accounts, 2), 0), nullptr);
    EXPECT_EQ(findElement("General", "AXRadioButton", chainAbove(accounts, 2), 0), nullptr);
}

TEST(TourSearch, ElementTitleFallsBackToValueThenChildrenWithinSixtyFourLevels) {
    // The row has neither title nor value. Its first child, an image, has none either, so the
    // search goes on to the second child and takes its AXValue.
    auto row = element("AXRow");
    auto text = element("AXStaticText");
    text->strings["AXValue"] = "NimbrelDrive";
    addChild(row, element("AXImage"));
    addChild(row, text);
    EXPECT_EQ(elementTitle(row), "NimbrelDrive");

    auto titled = element("AXRow", "Own");
    addChild(titled, text);
    EXPECT_EQ(elementTitle(titled), "Own");

    auto deep = element("AXStaticText", "deep");
    EXPECT_EQ(elementTitle(chainAbove(deep, 64)), "deep");
    EXPECT_EQ(elementTitle(chainAbove(deep, 65)), std::nullopt);

    // A cycle ends at the depth limit instead of overflowing the stack.
    auto a = element("AXGroup");
    auto b = element("AXGroup");
    addChild(a, b);
    addChild(b, a);
    EXPECT_EQ(elementTitle(a), std::nullopt);
    a->lists.clear();  // break the cycle so the fakes are freed
}

struct FinderFixture : ::testing::Test {
    ManualClock clock;
    ManualExecutor executor{clock};
    FakePlatform platform;
    FakeDrive drive;
    TourTargetFinder finder{platform, drive};

    // Starts a lookup and drives time until it answers. The outer optional is empty when the
    // completion was never called; the inner one is empty when the lookup answered that there is
    // no target. The default maxWait allows at most 100 steps of 50 ms.
    std::optional<std::optional<TourRect>> run(
        void (TourTargetFinder::*lookup)(const std::shared_ptr<TourTask>&, TargetCompletion),
        std::chrono::milliseconds maxWait = std::chrono::seconds(5)) {
        std::optional<std::optional<TourRect>> result;
        auto task = TourTask::create(executor);
        (finder.*lookup)(task, [&](std::optional<TourRect> r) { result = r; });
        executor.runUntilIdle();
        auto waited = std::chrono::milliseconds(0);
        while (!result && waited < maxWait) {
            executor.advance(std::chrono::milliseconds(50));
            waited += std::chrono::milliseconds(50);
        }
        return result;
    }
};

TEST_F(FinderFixture, StatusItemIsTheTrayIconElseOurOwnStatusWindow) {
    platform.tray = TourRect{1300, 876, 24, 24};
    EXPECT_EQ(finder.statusItemFrame(), (TourRect{1300, 876, 24, 24}));

    platform.tray.reset();
    // All four entries have layer 25, so size, process and owner name decide. The last one is
    // taken: 900 - 0 - 24 = 876.
    platform.windows = std::vector<WindowListEntry>{
        window("Nimbrel Storage", 25, {1200, 0, 0, 24}, 4242),  // empty
        window("Other", 25, {1000, 0, 30, 24}, 99),             // another process
        {4242, std::nullopt, 25, TourRect{900, 0, 30, 24}},     // no owner name: skipped
        window("Nimbrel Storage", 25, {1250, 0, 30, 24}, 4242),
    };
    EXPECT_EQ(finder.statusItemFrame(), (TourRect{1250, 876, 30, 24}));
    platform.windows.reset();
    EXPECT_EQ(finder.statusItemFrame(), std::nullopt);
}

TEST_F(FinderFixture, FrontFileManagerWindowMustBeLargerThan200By100) {
    platform.windows = std::vector<WindowListEntry>{
        window("Terminal", 0, {0, 0, 800, 600}),
        window("org.gnome.Nautilus", 0, {10, 10, 200, 300}),  // exactly 200 wide: not taken
        window("org.gnome.Nautilus", 3, {10, 10, 800, 600}),  // not a normal window
        window("org.gnome.Nautilus", 0, {100, 50, 700, 500}),
        window("org.gnome.Nautilus", 0, {0, 0, 900, 700}),
    };
    // Order in the list decides, not size: the 700 by 500 window comes before the 900 by 700 one.
    // Its y is 900 - 50 - 500 = 350.
    EXPECT_EQ(finder.frontFinderWindowFrame(), (TourRect{100, 350, 700, 500}));
    EXPECT_TRUE(isFileManagerOwner("dolphin"));
    EXPECT_TRUE(isFileManagerOwner("thunar"));
    EXPECT_FALSE(isFileManagerOwner("firefox"));
}

// The rows hang on the outline's AXRows, not its AXChildren, and the outline lies depth levels
// below the application's only window. The outline search reaches a depth of 11 and no further.
std::shared_ptr<FakeElement> sidebarApp(std::vector<std::shared_ptr<FakeElement>> rows, int depth) {
    auto outline = element("AXOutline");
    for (auto& r : rows) outline->lists["AXRows"].push_back(r);
    auto window = chainAbove(outline, depth);
    auto app = element("AXApplication");
    app->lists["AXWindows"] = {window};
    return app;
}

std::shared_ptr<FakeElement> row(std::string title, std::optional<TourPoint> pos, TourPoint size) {
    auto r = element("AXRow", std::move(title));
    if (pos) r->points["AXPosition"] = *pos;
    r->points["AXSize"] = size;
    return r;
}

TEST_F(FinderFixture, SidebarRowTakesTheFirstMatchingRowWithAFrame) {
    auto titledByChild = element("AXRow");
    auto text = element("AXStaticText");
    text->strings["AXValue"] = "127.0.0.1";
    addChild(titledByChild, text);
    titledByChild->points["AXPosition"] = {20, 300};
    titledByChild->points["AXSize"] = {180, 20};
    platform.fileManager =
        sidebarApp({row("Desktop", TourPoint{20, 100}, {180, 20}),
                    row("127.0.0.1", std::nullopt, {180, 20}),  // no position
                    titledByChild, row("127.0.0.1", TourPoint{20, 400}, {180, 20})},
                   11);
    // The matching row without a position is passed over, and the one titled through its child
    // comes next: 900 - 300 - 20 = 580. The last row would have given 480.
    EXPECT_EQ(finder.finderSidebarRowFrame("127.0.0.1"), (TourRect{20, 580, 180, 20}));
    EXPECT_EQ(finder.finderSidebarRowFrame("127.0.0.2"), std::nullopt);
    platform.trusted = false;
    EXPECT_EQ(finder.finderSidebarRowFrame("127.0.0.1"), std::nullopt);
    platform.trusted = true;
    platform.fileManager = sidebarApp({row("127.0.0.1", TourPoint{20, 400}, {180, 20})}, 12);
    EXPECT_EQ(finder.finderSidebarRowFrame("127.0.0.1"), std::nullopt) << "outline too deep";
}

TEST_F(FinderFixture, FinderDriveTargetPollsThenFallsBackToTheSidebarStrip) {
    // No window at all: ten calls with a wait after each, then none.
    auto result = run(&TourTargetFinder::finderDriveTarget);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(drive.opens, 1);
    EXPECT_GE(clock.now(), std::chrono::milliseconds(2000));

    // A window that shows up on opening; not mounted: the left strip, at most 190 wide.
    platform.trusted = false;
    drive.onOpen = [&] {
        platform.windows =
            std::vector<WindowListEntry>{window("org.gnome.Nautilus", 0, {100, 100, 800, 500})};
    };
    result = run(&TourTargetFinder::finderDriveTarget);
    ASSERT_TRUE(result && *result);
    // 35 % of 800 is 280, above the cap, so the strip is 190 wide; its y is 900 - 100 - 500 = 300.
    EXPECT_EQ(**result, (TourRect{100, 300, 190, 500}));
    EXPECT_EQ(platform.prompts, 1) << "an untrusted run asks for the prompt";

    // 35 % of a narrow window.
    drive.onOpen = nullptr;
    platform.windows =
        std::vector<WindowListEntry>{window("org.gnome.Nautilus", 0, {0, 0, 400, 500})};
    result = run(&TourTargetFinder::finderDriveTarget);
    ASSERT_TRUE(result && *result);
    EXPECT_NEAR((*result)->width, 140, 1e-9);

    // Mounted with a sidebar row of the mount's last path component.
    platform.trusted = true;
    // The trailing slash must not yield an empty last component: the row looked for is
    // NimbrelDrive. The 400 by 500 window of the stage before is still listed.
    drive.url = "/Volumes/NimbrelDrive/";
    platform.fileManager = sidebarApp({row("NimbrelDrive", TourPoint{20, 300}, {180, 20})}, 3);
    result = run(&TourTargetFinder::finderDriveTarget);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, (TourRect{20, 580, 180, 20}));
}

TEST_F(FinderFixture, AccountsTargetOpensSettingsPressesAccountsAndAnswersTheWindow) {
    auto radio = element("AXRadioButton", "Accounts");
    auto window = chainAbove(radio, 13);
    auto app = element("AXApplication");
    app->lists["AXWindows"] = {window};
    platform.own = app;
    // Reads 1 to 3 show no window and the fourth does, so the lookup has to keep polling. This
    // window's frame is answered as it is, without turning y round.
    platform.settingsAppearsAfterReads = 3;
    auto result = run(&TourTargetFinder::accountsTabTarget);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, (TourRect{300, 200, 640, 480}));
    EXPECT_EQ(platform.activations, 1);
    EXPECT_EQ(platform.settingsShown, 1);
    EXPECT_EQ(radio->presses, 1);

    // Only an "Accounts" button, too deep radio: the button is pressed.
    auto deepRadio = element("AXRadioButton", "Accounts");
    auto button = element("AXButton", "Accounts");
    auto top = element("AXWindow");
    // chainAbove puts the radio 14 levels below its own top and this adds one more, so it lies 15
    // below the window, past the limit of 13; the button lies 1 below.
    addChild(top, chainAbove(deepRadio, 14));
    addChild(top, button);
    app->lists["AXWindows"] = {top};
    finder.pressSettingsAccountsTab();
    EXPECT_EQ(button->presses, 1);
    EXPECT_EQ(deepRadio->presses, 0);

    // The window never opens: Accounts is still pressed and the answer is none.
    platform.settingsAppearsAfterReads.reset();
    result = run(&TourTargetFinder::accountsTabTarget);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(button->presses, 2);
}

TEST_F(FinderFixture, ACancelledLookupRunsThroughWithoutWaiting) {
    // run() is not used because it would advance the clock. After cancel() the completion still
    // comes, with no time passing.
    auto task = TourTask::create(executor);
    std::optional<std::optional<TourRect>> result;
    finder.finderDriveTarget(task, [&](std::optional<TourRect> r) { result = r; });
    executor.runUntilIdle();
    EXPECT_FALSE(result) << "waiting for a file-manager window";
    task->cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_EQ(clock.now(), std::chrono::milliseconds(0));
}

// A wait that never ends (the application quits during a lookup) frees the task once the main
// queue goes, though the lookup's next step holds the task.
TEST(TourTaskLifetime, AWaitThatNeverEndsFreesTheTaskWithTheQueue) {
    std::weak_ptr<TourTask> left;
    {
        ManualClock clock;
        ManualExecutor executor{clock};
        auto task = TourTask::create(executor);
        // The step captures the task, and the clock is never advanced, so the step stays queued.
        // At the end of the block the local task goes first, then the executor with its queue,
        // which drops the last reference.
        task->sleep(std::chrono::seconds(1), [task] {});
        left = task;
    }
    EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace nimbrel
