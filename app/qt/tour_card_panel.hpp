#pragma once

// The tour's floating card: icon, title, Skip, text, the note when nothing was found, the step
// dots, Back and Next / Done (the default button). A frameless tool window that stays on top and
// is shown without taking focus; a click on it makes it active, after which Return presses the
// default button.

#include <QWidget>

#include "app/tour/tour_controller.hpp"

class QLabel;
class QPushButton;

namespace nimbrel {

class TourDots;

class TourCardWidget : public QWidget {
public:
    explicit TourCardWidget(QWidget* parent = nullptr);
    void setContent(const TourCardContent& content, const TourCardPanelPort::Actions& actions);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* icon_;
    QLabel* title_;
    QPushButton* skip_;
    QLabel* body_;
    QLabel* note_;
    TourDots* dots_;
    QPushButton* back_;
    QPushButton* next_;
    TourCardPanelPort::Actions actions_;
};

class QtTourCardPanel final : public TourCardPanelPort {
public:
    QtTourCardPanel() = default;
    ~QtTourCardPanel() override;
    void present(const TourCardContent& content, const Actions& actions, TourPoint origin) override;
    void close() override;
    // The panel while a tour shows one (for tests and screenshots).
    TourCardWidget* panel() const { return panel_; }

private:
    TourCardWidget* panel_ = nullptr;
};

}  // namespace nimbrel
