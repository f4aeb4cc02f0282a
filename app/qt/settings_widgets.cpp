#include "app/qt/settings_widgets.hpp"

#include <QKeyEvent>
#include <QMouseEvent>

#include "app/qt/widget_util.hpp"

namespace nimbrel {

QLabel* captionLabel(const QString& text, const char* objectName, const QColor& color,
                     QWidget* parent) {
    auto* label = plainLabel(text, objectName, parent);
    styleCaption(label, color);
    label->setWordWrap(true);
    return label;
}

void setLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void discardWidget(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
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

void ClickableRow::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
}

void ClickableRow::mouseReleaseEvent(QMouseEvent* event) {
    bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
    pressed_ = false;
    if (click && isEnabled() && onClick) onClick();
}

void ClickableRow::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) && isEnabled() &&
        onClick) {
        onClick();
        return;
    }
    QFrame::keyPressEvent(event);
}

}  // namespace nimbrel
