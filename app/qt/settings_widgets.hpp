#pragma once

// Pieces the Settings window's sections share: the status colours, a caption label in one of
// them, a clickable row, and a group box that holds a section.

#include <QColor>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QString>

#include <functional>

namespace nimbrel {

namespace statusColor {
inline QColor orange() { return {214, 110, 20}; }
inline QColor green() { return {36, 150, 70}; }
inline QColor red() { return {190, 40, 40}; }
inline QColor blue() { return {30, 100, 200}; }
}  // namespace statusColor

// A plain-text caption in `color` that wraps onto as many lines as it needs.
QLabel* captionLabel(const QString& text, const char* objectName, const QColor& color,
                     QWidget* parent);
void setLabelColor(QLabel* label, const QColor& color);
// Takes `widget` out of its parent at once and deletes it once control returns to the event
// loop (it may be the widget whose click led here).
void discardWidget(QWidget* widget);
// A section of a form: the title above its rows.
QGroupBox* sectionBox(const QString& title, const char* objectName, QWidget* parent);

// A row that takes clicks over its whole rectangle while enabled.
class ClickableRow final : public QFrame {
public:
    explicit ClickableRow(QWidget* parent = nullptr);
    std::function<void()> onClick;

protected:
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseReleaseEvent(class QMouseEvent* event) override;
    void keyPressEvent(class QKeyEvent* event) override;

private:
    bool pressed_ = false;
};

}  // namespace nimbrel
