#pragma once

// Geometry of the onboarding tour. Rectangles are in global screen coordinates with the origin at
// the bottom-left corner of the primary screen and y growing upwards; window-system rectangles
// (top-left origin) are converted with flippedScreenRect where they are read, and the Qt layer
// converts back once at its boundary.

#include <optional>
#include <vector>

#include "platform/rect.hpp"

namespace nimbrel {

struct TourPoint {
    double x = 0;
    double y = 0;
    bool operator==(const TourPoint&) const = default;
};

// y grows upwards (see above).
using TourRect = Rect<double>;

struct TourScreen {
    TourRect frame;         // the whole screen
    TourRect visibleFrame;  // without panels and docks
    bool operator==(const TourScreen&) const = default;
};

// The card is laid out as this nominal size wherever it is placed.
inline constexpr double kTourCardWidth = 320;
inline constexpr double kTourCardHeight = 190;
inline constexpr double kTourCardMinimumHeight = 150;

// Converts a top-left-origin rectangle to bottom-left origin; `primaryHeight` is the height of
// the first screen's frame (0 without screens).
TourRect flippedScreenRect(double x, double y, double width, double height, double primaryHeight);

// The dock strip of the main screen, from the gap between its frame and its visible frame:
// left, then right, then bottom; a gap of 8 points or less counts as none.
std::optional<TourRect> dockFrame(const std::optional<TourScreen>& mainScreen);

// The screen a target lies on: the first screen whose frame intersects it, else the main screen.
std::optional<TourScreen> screenFor(const std::optional<TourRect>& target,
                                    const std::vector<TourScreen>& screens,
                                    const std::optional<TourScreen>& mainScreen);

// The card's frame: centred on the screen without a target; otherwise 24 points below the target
// (above it when that would leave the screen's lower margin), kept 20 points inside the screen.
TourRect cardOrigin(const std::optional<TourRect>& target, const TourScreen& screen);

// What the full-screen overlay shows on one screen: its panel covers the screen's frame and the
// target and card move into the panel's own coordinates.
struct OverlayLayout {
    TourRect panelFrame;
    std::optional<TourRect> targetRect;
    std::optional<TourRect> cardRect;
};
OverlayLayout overlayLayout(const std::optional<TourRect>& target,
                            const std::optional<TourRect>& card, const TourScreen& screen);

// The pulse advances by 0.05 per tick (30 ticks a second) and wraps past 1.
inline constexpr double kPulseTickSeconds = 1.0 / 30.0;
double nextPulsePhase(double phase);

// Everything the ring view strokes for one frame, in the view's own coordinates.
struct RingDrawing {
    TourRect pulse;  // corner radius 10, line width 3, blue at pulseAlpha
    double pulseAlpha = 0;
    TourRect ring;  // corner radius 8, line width 3, solid blue
    std::optional<std::pair<TourPoint, TourPoint>> connector;  // 1.5 wide, dashed 4/4, blue at 0.7
};
inline constexpr double kRingPulseCornerRadius = 10;
inline constexpr double kRingCornerRadius = 8;
inline constexpr double kRingLineWidth = 3;
inline constexpr double kConnectorLineWidth = 1.5;
inline constexpr double kConnectorAlpha = 0.7;
inline constexpr double kConnectorDash = 4;
// Nothing is drawn without a target.
std::optional<RingDrawing> ringDrawing(const std::optional<TourRect>& target,
                                       const std::optional<TourRect>& card, double pulsePhase);

}  // namespace nimbrel
