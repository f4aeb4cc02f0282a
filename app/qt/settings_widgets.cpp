/*
 * Small helpers for building settings pages: they style labels, filter wheel events, measure
 * columns and turn a frame into a clickable row. The helper functions keep no state of their own
 * and work on the widget or layout passed in. A row remembers a press until the matching release,
 * then calls onClick, which its owner sets; the keyboard reaches the same callback.
 */
#include "app/qt/settings_widgets.hpp"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QWheelEvent>

#include "app/qt/widget_util.hpp"

namespace nimbrel {

QLabel* captionLabel(const QString& text, const char* objectName, const QColor& color,
                     QWidget* parent) {
    auto* label = plainLabel(text, objectName, parent);
    styleCaption(label, color);
    label->setWordWrap(true);
    return label;
}

// Changes a copy of the label's palette, so its other colour roles stay as they were.
void setLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

namespace {

class FocusedWheelOnly final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // A focused control gets the event as usual; false means the filter lets it through.
        if (!widget || widget->hasFocus()) return false;
        // Not delivered to the control and left unaccepted, so it goes on to the page.
        event->ignore();
        return true;
    }
};

}  // namespace

void takeWheelOnlyWhenFocused(QWidget* control) {
    control->setFocusPolicy(Qt::StrongFocus);
    // The filter is a child of the control, so it is deleted along with it.
    control->installEventFilter(new FocusedWheelOnly(control));
}

void discardWidget(QWidget* widget) {
    // Hidden before it is detached, since a widget without a parent is a window of its own.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

int heightThrough(const QLayout* column, const QWidget* last) {
    QMargins margins = column->contentsMargins();
    int height = margins.top();
    bool first = true;
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem* item = column->itemAt(i);
        if (item->isEmpty()) continue;
        // Spacing goes between visible items. With margins of 10, spacing 6, and items of 20,
        // hidden and 30, the height is 10 + 20 + 6 + 30 + 10 = 76. If `last` itself is hidden, the
        // loop runs on to the end of the column.
        if (!first) height += column->spacing();
        first = false;
        height += item->sizeHint().height();
        if (item->widget() == last) break;
    }
    return height + margins.bottom();
}

QGroupBox* sectionBox(const QString& title, const char* objectName, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QLatin1String(objectName));
    return box;
}

ClickableRow::ClickableRow(QWidget* parent) : QFrame(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

void ClickableRow::setClickable(bool clickable) {
    clickable_ = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
}

void ClickableRow::mousePressEvent(QMouseEvent* event) {
    // The base handler is not called, so the event stays accepted and the release comes here too,
    // even outside the row.
    pressed_ = event->button() == Qt::LeftButton;
}

void ClickableRow::mouseReleaseEvent(QMouseEvent* event) {
    bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
    // Cleared before the callback runs, so nothing in the row is touched after onClick.
    pressed_ = false;
    if (click && clickable_ && isEnabled() && onClick) onClick();
}

void ClickableRow::keyPressEvent(QKeyEvent* event) {
    // Other keys, and these two while the row is not clickable, go on to the base class.
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) && clickable_ &&
        isEnabled() && onClick) {
        onClick();
        return;
    }
    QFrame::keyPressEvent(event);
}

}  // namespace nimbrel
