#pragma once

// Layout and colour rules the windows follow, free of Qt: a window fitted into the screen's
// available area, a dialog as wide as its texts need, and text colours that stay readable on the
// backgrounds they are drawn on.

#include <optional>

#include "platform/rect.hpp"

namespace nimbrel {

struct UiSize {
    int width = 0;
    int height = 0;
    bool operator==(const UiSize&) const = default;
};

// In the window system's pixels, y growing downwards.
using UiRect = Rect<int>;

// What the window manager adds around a window's content (title bar, borders).
struct UiMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The largest content size whose framed window fits into `available`.
UiSize contentSizeFitting(const UiRect& available, const UiMargins& frame);

// A window's minimum size, lowered where it would not fit into `available` (its pages scroll).
UiSize fittedMinimumSize(UiSize minimum, const UiRect& available, const UiMargins& frame);

// Where a window's content goes: `preferred` shrunk to fit the available area (never below the
// fitted minimum), at `position` when given and moved back inside the area where the framed
// window would leave it, centred in the area otherwise.
UiRect fittedWindowFrame(UiSize preferred, UiSize minimum, const UiRect& available,
                         const UiMargins& frame, std::optional<UiRect> position = std::nullopt);

// Width of a dialog's text column: wide enough for its title in the window's title bar (with the
// bar's buttons beside it) and for its message in about `maxMessageLines` lines, within
// [minimum, maximum].
struct DialogWidthRule {
    int titleBarAllowance = 120;  // the title bar's buttons and padding
    int maxMessageLines = 3;
    int minimum = 300;
    int maximum = 480;
};
int dialogTextWidth(int titleWidth, int messageWidth, const DialogWidthRule& rule = {});

// sRGB colours and the WCAG contrast ratio between two of them.
struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const Rgb&) const = default;
};
double relativeLuminance(Rgb color);
double contrastRatio(Rgb a, Rgb b);
// `color` at `alpha` over `background`.
Rgb blended(Rgb color, double alpha, Rgb background);

// Small text must reach this ratio against its background.
inline constexpr double minimumTextContrast = 4.5;

// The colours of status texts and badges. Each keeps its meaning (orange warns, green is fine,
// red failed, blue informs) in a shade dark enough for caption-sized text on the light window
// background.
namespace uiColors {
inline constexpr Rgb windowBackground{239, 239, 239};  // the light palette's window colour
inline constexpr Rgb orangeText{160, 80, 0};
inline constexpr Rgb greenText{22, 120, 50};
inline constexpr Rgb redText{180, 30, 30};
inline constexpr Rgb blueText{30, 100, 200};
// The Archived tab's badges: a light tint of the badge colour behind a dark shade of it.
inline constexpr double badgeTintAlpha = 0.15;
inline constexpr Rgb localBadge{0x34, 0xC7, 0x59};
inline constexpr Rgb localBadgeText{20, 110, 45};
inline constexpr Rgb cloudBadge{0x0A, 0x84, 0xFF};
inline constexpr Rgb cloudBadgeText{0, 84, 190};
}  // namespace uiColors

}  // namespace nimbrel
