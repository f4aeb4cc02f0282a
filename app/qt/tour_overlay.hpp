#pragma once

// The tour's full-screen overlay: a click-through window over one screen that draws the pulsing
// ring around the target and the dashed connector to the card. The pulse ticks 30 times a second
// while a ring is on screen and not at all otherwise, so an idle application never wakes for it.

#include <QTimer>
#include <QWidget>

#include "app/tour/tour_controller.hpp"

namespace nimbrel {

class TourRingWidget : public QWidget {
public:
    TourRingWidget();
    // Target and card in the widget's own tour coordinates (bottom-left origin, y up).
    void setRects(const std::optional<TourRect>& target, const std::optional<TourRect>& card);
    double pulsePhase() const { return pulsePhase_; }
    void setPulsePhase(double phase);
    bool isPulsing() const { return pulseTimer_.isActive(); }
    const std::optional<TourRect>& targetRect() const { return targetRect_; }
    const std::optional<TourRect>& cardRect() const { return cardRect_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateMask();
    void updatePulse();
    QRectF toWidget(const TourRect& r) const;
    QPointF toWidget(const TourPoint& p) const;

    std::optional<TourRect> targetRect_;
    std::optional<TourRect> cardRect_;
    double pulsePhase_ = 0;
    QTimer pulseTimer_;
};

class QtTourOverlay final : public TourOverlayPort {
public:
    QtTourOverlay();
    ~QtTourOverlay() override;
    void show(const std::optional<TourRect>& target, const std::optional<TourRect>& card,
              const TourScreen& screen) override;
    void hide() override;
    TourRingWidget* panel() const { return ring_; }

private:
    TourRingWidget* ring_;
};

}  // namespace nimbrel
