#include "app/qt/widget_util.hpp"

#include <QFile>
#include <QImageReader>
#include <QPalette>
#include <QPixmap>

namespace nimbrel {

QString actionText(const std::string& text) {
    return qs(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QLabel* plainLabel(const QString& text, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setObjectName(QLatin1String(objectName));
    return label;
}

QColor secondaryColor(const QWidget* widget) {
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

void styleCaption(QLabel* label, const QColor& color) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QIcon symbolIcon(const QString& name) {
    QString path = QStringLiteral(":/symbols/") + name + QStringLiteral(".png");
    if (!QFile::exists(path)) return {};
    // Read as the PNG it is: left to guess, Qt loads every image format plugin (GIF, ICO, JPEG
    // and libjpeg) to ask each whether it reads "png", at the start for the tray's icon.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) return {};
    return QIcon(QPixmap::fromImage(std::move(image)));
}

QIcon appIcon() {
    return symbolIcon(QStringLiteral("externaldrive.fill.badge.icloud"));
}

}  // namespace nimbrel
