#pragma once

// The tour's floating card: icon, title, Skip, text, the note when nothing was found, the step
// dots, Back and Next / Done (the default button). A frameless tool window that stays on top, is
// shown without taking the focus and stays out of the taskbar and pager; a click on it lets it
// take the focus, after which Return presses the default button. It floats above the ring, and the
// application's own dialogs float above it.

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
    // Lets the card take the keyboard focus, as a click on it does.
    void takeFocus();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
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
    bool watching_ = false;
};

class QtTourCardPanel final : public TourCardPanelPort {
public:
    QtTourCardPanel() = default;
    ~QtTourCardPanel() override;
    void present(const TourCardContent& content, const Actions& actions, TourPoint origin) override;
    void close() override;
    // The panel while a tour shows one (for tests and screenshots).
    TourCardWidget* panel() const { return panel_; }
    // Whether a tour card is on screen.
    static bool isShowingCard();
    // Puts the visible card on top, the tour's `ring` (when given) right under it, and the
    // application's visible dialogs above it.
    static void stackTourWindows(QWidget* ring = nullptr);
    // Makes a dialog float like the card, so that it can come above it.
    static void floatAboveOtherWindows(QWidget* window);

private:
    TourCardWidget* panel_ = nullptr;
};

}  // namespace nimbrel
