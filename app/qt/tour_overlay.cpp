/*
 * Draws the tour's ring, its pulse and the connector in a frameless window laid over one screen,
 * and cuts the window down to those strokes. Showing the overlay goes from overlayLayout, which
 * gives the window's frame and the rectangles inside it, to the ring widget, which stores them and
 * rebuilds its mask. The mask and the painting each call ringDrawing with the same stored
 * rectangles and phase, so a change to one drawing step needs its match in the other. A timer
 * moves the phase on while a target is visible.
 */
#include "app/qt/tour_overlay.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include "app/qt/tour_card_panel.hpp"
#include "app/qt/tour_qt_geometry.hpp"

namespace nimbrel {

namespace {
const QColor kSystemBlue(0, 122, 255);

// Clamping comes first because setAlphaF expects 0 to 1: an alpha of 1.2 ends up fully opaque.
QColor blueAt(double alpha) {
    QColor c = kSystemBlue;
    c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return c;
}
}  // namespace

TourRingWidget::TourRingWidget()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint) {
    setObjectName("tourOverlay");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    // The cast keeps whole milliseconds, so a tick of 1/30 s would become 33 ms.
    pulseTimer_.setInterval(static_cast<int>(kPulseTickSeconds * 1000));
    QObject::connect(&pulseTimer_, &QTimer::timeout, this,
                     [this] { setPulsePhase(nextPulsePhase(pulsePhase_)); });
}

void TourRingWidget::setRects(const std::optional<TourRect>& target,
                              const std::optional<TourRect>& card) {
    // Both rectangles are stored before updateMask, which reads them. The pulse comes last, since
    // a missing target has to stop the timer.
    targetRect_ = target;
    cardRect_ = card;
    updateMask();
    update();
    updatePulse();
}

// While hidden, only the number is kept; setRects builds the mask from it on the next showing.
void TourRingWidget::setPulsePhase(double phase) {
    pulsePhase_ = phase;
    if (isVisible()) {
        updateMask();
        update();
    }
}

// Flips from y up to y down, so the rectangle's upper edge, maxY, becomes the widget's top. In a
// widget 1000 high, a rectangle from y 200 to 250 starts at 750.
QRectF TourRingWidget::toWidget(const TourRect& r) const {
    return {r.minX(), height() - r.maxY(), std::abs(r.width), std::abs(r.height)};
}

QPointF TourRingWidget::toWidget(const TourPoint& p) const {
    return {p.x, height() - p.y};
}

// The pulse runs only while a ring is on screen (shown, with a target); the phase carries on from
// where it stopped, so a ring shown again looks the same.
void TourRingWidget::updatePulse() {
    bool wanted = isVisible() && targetRect_.has_value();
    if (wanted && !pulseTimer_.isActive()) pulseTimer_.start();
    if (!wanted) pulseTimer_.stop();
}

void TourRingWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updatePulse();
}

void TourRingWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updatePulse();
}

void TourRingWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The flip in toWidget depends on height(), so a mask made for the old size would lie in the
    // wrong place.
    updateMask();
}

// Without a compositor a translucent window is black: the window is shaped to the strokes it
// draws for the current phase, and nothing else of it reaches the screen.
void TourRingWidget::updateMask() {
    auto drawing = ringDrawing(targetRect_, cardRect_, pulsePhase_);
    if (!drawing) {
        setMask(QRegion(-1, -1, 1, 1));  // nothing on screen (an empty region would clear the mask)
        return;
    }
    auto stroked = [](const QPainterPath& path, double width, bool dashed) {
        QPainterPathStroker stroker;
        // One pixel wider than the pen, half on each side, so that the mask does not cut off the
        // antialiased edges.
        stroker.setWidth(width + 1);
        // The stroker counts dashes in its own width, here width + 1. With a dash of 4 and a line
        // of 2, 4/3 units of 3 pixels make 4 pixels, the same length as the 2 units of 2 that
        // paintEvent draws.
        if (dashed)
            stroker.setDashPattern(
                QList<qreal>{kConnectorDash / (width + 1), kConnectorDash / (width + 1)});
        // The polygon holds the outer and inner outline of a closed stroke; QRegion's default
        // odd-even fill leaves the area between them and keeps the inside of the ring open.
        return QRegion(stroker.createStroke(path).toFillPolygon().toPolygon());
    };
    QPainterPath pulse;
    pulse.addRoundedRect(toWidget(drawing->pulse), kRingPulseCornerRadius, kRingPulseCornerRadius);
    QPainterPath ring;
    ring.addRoundedRect(toWidget(drawing->ring), kRingCornerRadius, kRingCornerRadius);
    QRegion region = stroked(pulse, kRingLineWidth, false) + stroked(ring, kRingLineWidth, false);
    if (drawing->connector) {
        QPainterPath line;
        line.moveTo(toWidget(drawing->connector->first));
        line.lineTo(toWidget(drawing->connector->second));
        region += stroked(line, kConnectorLineWidth, true);
    }
    setMask(region);
}

void TourRingWidget::paintEvent(QPaintEvent*) {
    auto drawing = ringDrawing(targetRect_, cardRect_, pulsePhase_);
    if (!drawing) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    // The pulse is drawn first, so the solid ring covers it where the two overlap.
    p.setPen(QPen(blueAt(drawing->pulseAlpha), kRingLineWidth));
    p.drawRoundedRect(toWidget(drawing->pulse), kRingPulseCornerRadius, kRingPulseCornerRadius);
    p.setPen(QPen(kSystemBlue, kRingLineWidth));
    p.drawRoundedRect(toWidget(drawing->ring), kRingCornerRadius, kRingCornerRadius);
    if (drawing->connector) {
        QPen dashed(blueAt(kConnectorAlpha), kConnectorLineWidth);
        // Qt's dash lengths are in units of the pen width.
        dashed.setDashPattern(
            {kConnectorDash / kConnectorLineWidth, kConnectorDash / kConnectorLineWidth});
        p.setPen(dashed);
        p.drawLine(toWidget(drawing->connector->first), toWidget(drawing->connector->second));
    }
}

QtTourOverlay::QtTourOverlay() : ring_(new TourRingWidget) {}

QtTourOverlay::~QtTourOverlay() {
    // The ring has no parent widget, so nothing else would delete it.
    delete ring_;
}

void QtTourOverlay::show(const std::optional<TourRect>& target, const std::optional<TourRect>& card,
                         const TourScreen& screen) {
    auto layout = overlayLayout(target, card, screen);
    // The geometry is set before the rectangles because the mask is computed from the widget's
    // height.
    ring_->setGeometry(qtRectFromTour(layout.panelFrame).toRect());
    ring_->setRects(layout.targetRect, layout.cardRect);
    ring_->show();
    ring_->raise();
    // Stacking has to follow show(), as stackTourWindows passes over a ring that is not visible.
    QtTourCardPanel::stackTourWindows(ring_);
}

void QtTourOverlay::hide() {
    // The hide event stops the pulse timer; rectangles and phase stay stored.
    ring_->hide();
}

}  // namespace nimbrel
