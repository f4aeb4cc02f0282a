#pragma once

// Pieces the Settings window's sections share: the status colours, a caption label in one of
// them, the wheel rule of controls in scrolling pages, a clickable row, and a group box that
// holds a section.

#include <QColor>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QString>

#include <functional>

#include "app/screen_layout.hpp"

namespace nimbrel {

inline QColor qtColor(Rgb color) {
    return {color.r, color.g, color.b};
}

namespace statusColor {
inline QColor orange() {
    return qtColor(uiColors::orangeText);
}
inline QColor green() {
    return qtColor(uiColors::greenText);
}
inline QColor red() {
    return qtColor(uiColors::redText);
}
inline QColor blue() {
    return qtColor(uiColors::blueText);
}
}  // namespace statusColor

// Pickers, sliders and spin boxes in a scrolling page take the mouse wheel only while they have
// keyboard focus; otherwise the wheel scrolls the page (a control passing under the pointer would
// change a saved setting). Also keeps the wheel from giving them focus.
void takeWheelOnlyWhenFocused(QWidget* control);

// A plain-text caption in `color` that wraps onto as many lines as it needs.
QLabel* captionLabel(const QString& text, const char* objectName, const QColor& color,
                     QWidget* parent);
void setLabelColor(QLabel* label, const QColor& color);
// Takes `widget` out of its parent at once and deletes it once control returns to the event
// loop (it may be the widget whose click led here).
void discardWidget(QWidget* widget);
// The height a column layout needs to show its items from the top down to `last` (hidden items
// skipped): what a page's size hint asks for when the rest of it may scroll.
int heightThrough(const class QLayout* column, const QWidget* last);

// A section of a form: the title above its rows.
QGroupBox* sectionBox(const QString& title, const char* objectName, QWidget* parent);

// A row that takes clicks over its whole rectangle while clickable; it is drawn the same
// either way (its content says why it cannot be picked).
class ClickableRow final : public QFrame {
public:
    explicit ClickableRow(QWidget* parent = nullptr);
    std::function<void()> onClick;
    void setClickable(bool clickable);
    bool isClickable() const { return clickable_; }

protected:
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
    void keyPressEvent(class QKeyEvent* event) override;

private:
    bool pressed_ = false;
    bool clickable_ = true;
};

}  // namespace nimbrel
