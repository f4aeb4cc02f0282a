/*
 * Places the tour's card and works out what the overlay draws, in plain functions that keep no
 * state. A target picks its screen, the screen's limits place the card, and overlayLayout moves
 * both rectangles into the panel's coordinates, the ones ringDrawing works in. The pulse phase is
 * passed in and returned, so the caller holds it between ticks.
 */
#include "app/tour/tour_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nimbrel {

// The new y is the bottom edge: with a primary height of 1080, y 100 and height 50 give 1080 - 100
// - 50 = 930.
TourRect flippedScreenRect(double x, double y, double width, double height, double primaryHeight) {
    double w = std::abs(width);
    double h = std::abs(height);
    return {x, primaryHeight - y - h, w, h};
}

// A gap at the top is not looked at, so a panel there alone gives none. Side strips span the
// frame's full height.
std::optional<TourRect> dockFrame(const std::optional<TourScreen>& mainScreen) {
    if (!mainScreen) return std::nullopt;
    const TourRect& f = mainScreen->frame;
    const TourRect& v = mainScreen->visibleFrame;
    double left = v.minX() - f.minX();
    if (left > 8) return TourRect{f.minX(), f.minY(), left, f.height};
    double right = f.maxX() - v.maxX();
    if (right > 8) return TourRect{v.maxX(), f.minY(), right, f.height};
    double bottom = v.minY() - f.minY();
    if (bottom > 8) return TourRect{f.minX(), f.minY(), f.width, bottom};
    return std::nullopt;
}

std::optional<TourScreen> screenFor(const std::optional<TourRect>& target,
                                    const std::vector<TourScreen>& screens,
                                    const std::optional<TourScreen>& mainScreen) {
    if (!target) return mainScreen;
    for (const TourScreen& s : screens) {
        if (s.frame.intersects(*target)) return s;
    }
    return mainScreen;
}

TourRect cardOrigin(const std::optional<TourRect>& target, const TourScreen& screen) {
    const TourRect& s = screen.frame;
    if (!target) {
        return {s.midX() - kTourCardWidth / 2, s.midY() - kTourCardHeight / 2, kTourCardWidth,
                kTourCardHeight};
    }
    const TourRect& t = *target;
    double x = t.midX() - kTourCardWidth / 2;
    double y = t.minY() - kTourCardHeight - 24;
    // On a screen starting at y 0, a target at y 200 gives 200 - 190 - 24 = -14, so the card goes
    // above.
    if (s.minY() + 20 > y) y = t.maxY() + 24;
    // std::clamp would assert on a screen too small for both limits; the lower limit wins there.
    x = std::max(s.minX() + 20, std::min(x, s.maxX() - kTourCardWidth - 20));
    y = std::max(s.minY() + 20, std::min(y, s.maxY() - kTourCardHeight - 20));
    return {x, y, kTourCardWidth, kTourCardHeight};
}

OverlayLayout overlayLayout(const std::optional<TourRect>& target,
                            const std::optional<TourRect>& card, const TourScreen& screen) {
    const TourRect& s = screen.frame;
    OverlayLayout layout;
    layout.panelFrame = s;
    if (target) layout.targetRect = target->offsetBy(-s.minX(), -s.minY());
    if (card) layout.cardRect = card->offsetBy(-s.minX(), -s.minY());
    return layout;
}

double nextPulsePhase(double phase) {
    phase += 0.05;
    if (phase > 1) phase -= 1;
    return phase;
}

std::optional<RingDrawing> ringDrawing(const std::optional<TourRect>& target,
                                       const std::optional<TourRect>& card, double pulsePhase) {
    if (!target) return std::nullopt;
    RingDrawing d;
    d.ring = target->insetBy(-10, -10);
    double s = std::sin(2 * std::numbers::pi * pulsePhase);
    double scale = 1 + 0.25 * s;
    // The opposite sign makes the pulse fade as it grows: phase 0.25 gives scale 1.25 and alpha
    // 0.15, phase 0.75 gives 0.75 and 0.85.
    d.pulseAlpha = 0.5 - 0.35 * s;
    double w = d.ring.width * scale;
    double h = d.ring.height * scale;
    d.pulse = {d.ring.midX() - w / 2, d.ring.midY() - h / 2, w, h};
    if (card) {
        double cx = d.ring.midX();
        double cy = d.ring.midY();
        // Limiting the ring's centre to the card's edges gives the card's nearest point; a centre
        // inside the card gives a line of no length.
        TourPoint to{std::max(card->minX(), std::min(cx, card->maxX())),
                     std::max(card->minY(), std::min(cy, card->maxY()))};
        d.connector = std::make_pair(TourPoint{cx, cy}, to);
    }
    return d;
}

}  // namespace nimbrel
