#pragma once

// Small helpers every widget uses: outside data is always shown as plain text.

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QString>

#include <string>

namespace nimbrel {

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// An action or button text: "&" would otherwise mark a mnemonic and vanish.
QString actionText(const std::string& text);

// A plain-text label with an object name, for outside data and fixed texts alike.
QLabel* plainLabel(const QString& text, const char* objectName, QWidget* parent = nullptr);

// Caption font (smaller) in the secondary or a given colour.
void styleCaption(QLabel* label, const QColor& color);
QColor secondaryColor(const QWidget* widget);

QFrame* divider(QWidget* parent = nullptr);

// A bundled icon looked up by its symbol name ("archivebox", "gearshape", …); a null icon for an
// unknown name.
QIcon symbolIcon(const QString& name);
// The application's icon.
QIcon appIcon();

}  // namespace nimbrel
