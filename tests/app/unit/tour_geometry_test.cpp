/*
 * Checks the calculations that place the tour's card, ring and connector, each from plain
 * rectangles without a window. The y axis points up: a rectangle's y is its lower edge, and
 * "below" means a smaller y. Screen rectangles pass through overlayLayout into the overlay's own
 * coordinates, and ringDrawing then works on those.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/tour/tour_geometry.hpp"

namespace nimbrel {
namespace {

void expectRect(const TourRect& actual, const TourRect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(TourGeometry, FlipsTopLeftRectanglesAgainstThePrimaryScreen) {
    // The top-left y is turned over as 900 - 0 - 24 = 876. With a primary height of 0 the same sum
    // gives -24.
    expectRect(flippedScreenRect(100, 0, 40, 24, 900), {100, 876, 40, 24});
    expectRect(flippedScreenRect(100, 0, 40, 24, 0), {100, -24, 40, 24});
    // Negative sizes are taken by magnitude.
    expectRect(flippedScreenRect(100, 0, -40, -24, 900), {100, 876, 40, 24});
}

TEST(TourGeometry, DockFrameFollowsTheGapBetweenFrameAndVisibleFrame) {
    const TourRect f{0, 0, 1440, 900};
    struct Case {
        const char* name;
        TourRect visible;
        std::optional<TourRect> dock;
    };
    // A gap has to be more than 8 to count, so 8 gives no dock and 8.5 does. The visible area ends
    // at 875 of 900 in each case, and that gap of 25 at the top is never taken for a dock.
    const Case cases[] = {
        {"bottom 70", {0, 70, 1440, 805}, TourRect{0, 0, 1440, 70}},
        {"bottom exactly 8 is none", {0, 8, 1440, 867}, std::nullopt},
        {"left 8.5", {8.5, 0, 1431.5, 875}, TourRect{0, 0, 8.5, 900}},
        {"right 60", {0, 0, 1380, 875}, TourRect{1380, 0, 60, 900}},
        {"left wins over bottom", {50, 70, 1390, 805}, TourRect{0, 0, 50, 900}},
        {"hidden dock", {0, 4, 1440, 871}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dock = dockFrame(TourScreen{f, c.visible});
        // Stops the test on a mismatch, so that the expected dock can be dereferenced whenever one
        // was found.
        ASSERT_EQ(dock.has_value(), c.dock.has_value());
        if (dock) expectRect(*dock, *c.dock);
    }
    EXPECT_FALSE(dockFrame(std::nullopt));
}

TEST(TourGeometry, CardPlacement) {
    const TourScreen screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
    struct Case {
        const char* name;
        std::optional<TourRect> target;
        TourScreen screen;
        TourRect card;
    };
    // The card is centred on the target: 700 + 20 - 160 = 560. Below it, y is 600 - 24 - 190 =
    // 386; above it, 10 + 20 + 24 = 54. The upper limit is taken from the full frame, not the
    // visible one: 900 - 20 - 190 = 690. On the small screen the right limit would be 300 - 20 -
    // 320 = -40, so the lower limit of 20 holds.
    const Case cases[] = {
        {"centred without a target", std::nullopt, screen, {560, 355, 320, 190}},
        {"below a target", TourRect{700, 600, 40, 20}, screen, {560, 386, 320, 190}},
        // Below would leave the lower margin: above, bottom edge 24 above the target's top.
        {"above a bottom-edge target", TourRect{700, 10, 40, 20}, screen, {560, 54, 320, 190}},
        {"20 from the left edge", TourRect{0, 600, 40, 20}, screen, {20, 386, 320, 190}},
        {"20 from the right edge", TourRect{1420, 600, 20, 20}, screen, {1100, 386, 320, 190}},
        {"above a tall target, 20 below the top",
         TourRect{700, 10, 40, 880},
         screen,
         {560, 690, 320, 190}},
        // On a screen too small for both limits the lower limit wins.
        {"lower limit wins on a small screen",
         TourRect{100, 100, 10, 10},
         {{0, 0, 300, 200}, {0, 0, 300, 200}},
         {20, 20, 320, 190}},
        {"centred on a secondary screen",
         std::nullopt,
         {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}},
         {2240, 445, 320, 190}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRect(cardOrigin(c.target, c.screen), c.card);
    }
}

TEST(TourGeometry, ScreenForATargetIsTheFirstIntersectingElseMain) {
    // The visible frames are left empty, so the choice can rest on the full frames alone.
    std::vector<TourScreen> screens{{{0, 0, 1440, 900}, {}}, {{1440, 0, 1920, 1080}, {}}};
    auto main = screens[0];
    EXPECT_EQ(screenFor(std::nullopt, screens, main), main);
    EXPECT_EQ(screenFor(TourRect{1500, 1050, 40, 20}, screens, main), screens[1]);
    EXPECT_EQ(screenFor(TourRect{5000, 5000, 10, 10}, screens, main), main);
    // Touching an edge is not intersecting.
    EXPECT_EQ(screenFor(TourRect{1440, 10, 10, 10}, screens, main), screens[1]);
}

TEST(TourGeometry, OverlayMovesTargetAndCardIntoTheScreensCoordinates) {
    TourScreen second{{1440, 0, 1920, 1080}, {}};
    auto layout =
        overlayLayout(TourRect{1500, 1050, 40, 20}, TourRect{1600, 800, 320, 190}, second);
    expectRect(layout.panelFrame, {1440, 0, 1920, 1080});
    ASSERT_TRUE(layout.targetRect && layout.cardRect);
    // The screen's origin is subtracted: 1500 - 1440 = 60, while y stays as it is because the
    // screen starts at 0.
    expectRect(*layout.targetRect, {60, 1050, 40, 20});
    expectRect(*layout.cardRect, {160, 800, 320, 190});
    auto drawing = ringDrawing(layout.targetRect, layout.cardRect, 0);
    ASSERT_TRUE(drawing);
    // The ring is the target grown by 10 on each side, so 60 becomes 50 and a width of 40 becomes
    // 60.
    expectRect(drawing->ring, {50, 1040, 60, 40});
    EXPECT_FALSE(overlayLayout(std::nullopt, std::nullopt, second).targetRect);
}

TEST(TourGeometry, PulseAtItsPhases) {
    const TourRect target{100, 100, 40, 20};  // ring: (90, 90, 60, 40), centre (120, 110)
    struct Case {
        double phase;
        double scale;
        double alpha;
    };
    // The samples lie on a sine of the phase: the scale swings by 0.25 around 1 and the alpha by
    // 0.35 around 0.5, the other way round, so the pulse is faintest when largest.
    for (const auto& c : {Case{0, 1, 0.5}, Case{0.25, 1.25, 0.15}, Case{0.75, 0.75, 0.85}}) {
        SCOPED_TRACE(c.phase);
        auto d = ringDrawing(target, std::nullopt, c.phase);
        ASSERT_TRUE(d);
        expectRect(d->ring, {90, 90, 60, 40});
        // The pulse grows around the ring's centre, not its corner: at 1.25 it is 75 by 50 and
        // starts at (82.5, 85).
        expectRect(d->pulse, {120 - 30 * c.scale, 110 - 20 * c.scale, 60 * c.scale, 40 * c.scale});
        EXPECT_NEAR(d->pulseAlpha, c.alpha, 1e-9);
        EXPECT_FALSE(d->connector);
    }
    EXPECT_FALSE(ringDrawing(std::nullopt, TourRect{0, 0, 320, 190}, 0))
        << "no target, nothing drawn";

    // One tick adds 0.05 and the phase wraps past 1: twenty ticks are one pulse.
    EXPECT_NEAR(nextPulsePhase(0.5), 0.55, 1e-9);
    // 0.96 + 0.05 passes 1 and wraps to 0.01, whereas a sum of exactly 1 is kept.
    EXPECT_NEAR(nextPulsePhase(0.96), 0.01, 1e-9);
    EXPECT_NEAR(nextPulsePhase(0.95), 1.0, 1e-9);
}

TEST(TourGeometry, ConnectorEndsOnTheNearestPointOfTheCard) {
    const TourRect target{100, 100, 40, 20};  // ring centre (120, 110)
    struct Case {
        const char* name;
        TourRect card;
        TourPoint end;
    };
    // Each coordinate of the ring's centre is limited to the card's range. For the first card, x
    // 120 is raised to 400, while y 110 already lies between 50 and 240 and stays.
    const Case cases[] = {
        {"card to the right", {400, 50, 320, 190}, {400, 110}},
        {"card to the right and above", {400, 300, 320, 190}, {400, 300}},
        {"card below", {0, -300, 320, 190}, {120, -110}},
        {"card over the centre: zero length", {0, 0, 320, 190}, {120, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = ringDrawing(target, c.card, 0.5);
        ASSERT_TRUE(d && d->connector);
        EXPECT_EQ(d->connector->first, (TourPoint{120, 110}));
        EXPECT_EQ(d->connector->second, c.end);
    }
}

}  // namespace
}  // namespace nimbrel
