#include <gtest/gtest.h>

#include "app/screen_layout.hpp"

namespace nimbrel {
namespace {

// A 1280×800 screen whose bottom 30 pixels hold a taskbar; a title bar of 24 and borders of 4.
constexpr UiRect kArea{0, 0, 1280, 770};
constexpr UiMargins kFrame{4, 24, 4, 4};

TEST(ScreenLayout, WindowFitsTheAvailableArea) {
    struct Case {
        const char* name;
        UiSize preferred;
        UiSize minimum;
        std::optional<UiRect> position;
        UiRect expected;
    };
    const Case cases[] = {
        // Room enough: the preferred size, centred.
        {"fits", {620, 700}, {460, 420}, std::nullopt, {330, 45, 620, 700}},
        // Taller than the area: as tall as the framed window can be.
        {"too tall", {620, 900}, {460, 420}, std::nullopt, {330, 24, 620, 742}},
        // A minimum taller than the area gives way as well.
        {"minimum too tall", {620, 1000}, {460, 900}, std::nullopt, {330, 24, 620, 742}},
        // Never below the minimum when it fits.
        {"below minimum", {100, 100}, {460, 420}, std::nullopt, {410, 185, 460, 420}},
        // A remembered position is kept, pulled back inside where it would leave the area.
        {"kept", {620, 700}, {460, 420}, UiRect{100, 40, 0, 0}, {100, 40, 620, 700}},
        {"pulled back", {620, 700}, {460, 420}, UiRect{900, 300, 0, 0}, {656, 66, 620, 700}},
        {"above the top", {620, 700}, {460, 420}, UiRect{-50, -10, 0, 0}, {4, 24, 620, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiRect frame = fittedWindowFrame(c.preferred, c.minimum, kArea, kFrame, c.position);
        EXPECT_EQ(frame, c.expected);
        UiRect framed{frame.x - kFrame.left, frame.y - kFrame.top,
                      frame.width + kFrame.left + kFrame.right,
                      frame.height + kFrame.top + kFrame.bottom};
        EXPECT_TRUE(kArea.contains(framed));
    }
    EXPECT_EQ(fittedMinimumSize({460, 900}, kArea, kFrame), (UiSize{460, 742}));
    EXPECT_EQ(fittedMinimumSize({460, 420}, kArea, kFrame), (UiSize{460, 420}));
}

TEST(ScreenLayout, DialogWidthFollowsItsTexts) {
    DialogWidthRule rule;  // title bar 120, 3 lines, 300 to 480
    // A short title and a long message: the message in three lines, with room for breaking
    // between words.
    EXPECT_EQ(dialogTextWidth(90, 900, rule), 360);
    // A very long message stops at the maximum (it wraps into more lines).
    EXPECT_EQ(dialogTextWidth(90, 3000, rule), 480);
    // A short message: the minimum.
    EXPECT_EQ(dialogTextWidth(60, 200, rule), 300);
    // A long title wins over a short message, up to the maximum.
    EXPECT_EQ(dialogTextWidth(300, 600, rule), 420);
    EXPECT_EQ(dialogTextWidth(600, 600, rule), 480);
}

TEST(ScreenLayout, ContrastRatios) {
    EXPECT_NEAR(contrastRatio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio({119, 119, 119}, {255, 255, 255}), 4.48, 0.01);
    EXPECT_NEAR(contrastRatio({255, 255, 255}, {119, 119, 119}), 4.48, 0.01);
    EXPECT_EQ(blended({255, 0, 0}, 0.5, {0, 0, 255}), (Rgb{128, 0, 128}));
    EXPECT_EQ(blended({10, 20, 30}, 2.0, {0, 0, 0}), (Rgb{10, 20, 30}));
}

// Every status and badge text colour reads at 4.5:1 or better on what it is drawn on, and keeps
// its hue family (the meaning: orange warns, green fine, red failed, blue informs).
TEST(ScreenLayout, StatusAndBadgeTextsAreReadable) {
    using namespace uiColors;
    struct Case {
        const char* name;
        Rgb text;
        Rgb background;
    };
    const Rgb white{255, 255, 255};
    const Case cases[] = {
        {"orange", orangeText, windowBackground},
        {"green", greenText, windowBackground},
        {"red", redText, windowBackground},
        {"blue", blueText, windowBackground},
        {"orange on white", orangeText, white},
        {"Local + cloud", localBadgeText, blended(localBadge, badgeTintAlpha, windowBackground)},
        {"Cloud only", cloudBadgeText, blended(cloudBadge, badgeTintAlpha, windowBackground)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(contrastRatio(c.text, c.background), minimumTextContrast);
    }
    EXPECT_GT(orangeText.r, orangeText.g);
    EXPECT_GT(orangeText.g, orangeText.b);
    EXPECT_GT(greenText.g, greenText.r);
    EXPECT_GT(greenText.g, greenText.b);
    EXPECT_GT(redText.r, redText.g + redText.b);
    EXPECT_GT(blueText.b, blueText.r + blueText.g / 2);
    EXPECT_GT(localBadgeText.g, localBadgeText.r + localBadgeText.b);
    EXPECT_GT(cloudBadgeText.b, cloudBadgeText.r + cloudBadgeText.g);
}

}  // namespace
}  // namespace nimbrel
