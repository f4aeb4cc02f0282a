#pragma once

// The one conversion between the tour's coordinates (bottom-left origin of the primary screen,
// y up) and Qt's (top-left origin, y down).

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include "app/tour/tour_geometry.hpp"

namespace nimbrel {

inline double primaryScreenHeight() {
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? 0 : screens.front()->geometry().height();
}

inline TourRect tourRectFromQt(const QRectF& r) {
    return flippedScreenRect(r.x(), r.y(), r.width(), r.height(), primaryScreenHeight());
}

// Flipping is its own inverse.
inline QRectF qtRectFromTour(const TourRect& r) {
    TourRect f = flippedScreenRect(r.minX(), r.minY(), r.width, r.height, primaryScreenHeight());
    return {f.x, f.y, f.width, f.height};
}

inline TourScreen tourScreenFromQt(const QScreen* screen) {
    return {tourRectFromQt(screen->geometry()), tourRectFromQt(screen->availableGeometry())};
}

}  // namespace nimbrel
