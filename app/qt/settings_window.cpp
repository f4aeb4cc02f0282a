#include "app/qt/settings_window.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/app_delegate.hpp"
#include "app/qt/archived_projects_view.hpp"
#include "app/qt/widget_util.hpp"

namespace nimbrel {

BrandHeaderWidget::BrandHeaderWidget(const BrandHeaderTexts& texts, const QIcon& icon,
                                     QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("brandHeader"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignTop);

    auto* iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("brandIcon"));
    iconLabel->setFixedSize(64, 64);
    if (!icon.isNull()) iconLabel->setPixmap(icon.pixmap(64, 64));
    iconLabel->setScaledContents(true);
    layout->addWidget(iconLabel, 0, Qt::AlignTop);

    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(4);
    auto* name = plainLabel(qs(texts.name), "brandName", this);
    QFont title = name->font();
    title.setPointSizeF(title.pointSizeF() * 1.6);
    title.setBold(true);
    name->setFont(title);
    textColumn->addWidget(name);
    auto* version = plainLabel(qs(texts.version), "brandVersion", this);
    styleCaption(version, secondaryColor(this));
    textColumn->addWidget(version);
    auto* tagline = plainLabel(qs(texts.tagline), "brandTagline", this);
    tagline->setWordWrap(true);
    QFont medium = tagline->font();
    medium.setWeight(QFont::Medium);
    tagline->setFont(medium);
    textColumn->addWidget(tagline);
    if (texts.mission) {
        auto* mission = plainLabel(qs(*texts.mission), "brandMission", this);
        mission->setWordWrap(true);
        QPalette palette = mission->palette();
        palette.setColor(QPalette::WindowText, secondaryColor(this));
        mission->setPalette(palette);
        textColumn->addWidget(mission);
    }
    layout->addLayout(textColumn, 1);
}

SettingsWindow::SettingsWindow(ArchivedProjectsViewModel& archived, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QLatin1String(settingsWindowTitle));
    setWindowIcon(appIcon());
    setMinimumSize(minimumWindowWidth, minimumWindowHeight);
    // Closing hides the window; it is shown again by Settings…
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new BrandHeaderWidget(brandHeaderTexts(buildVersion(), settingsMissionText),
                                            appIcon(), this));
    layout->addWidget(divider(this));

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("settingsTabs"));
    tabs_->setDocumentMode(true);
    auto page = [this](const char* objectName) {
        auto* widget = new QWidget;
        widget->setObjectName(QLatin1String(objectName));
        auto* pageLayout = new QVBoxLayout(widget);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        return widget;
    };
    general_ = page("generalTab");
    accounts_ = page("accountsTab");
    archived_ = page("archivedTab");
    archived_->layout()->addWidget(new ArchivedProjectsView(archived, archived_));
    tabs_->addTab(general_, symbolIcon(QStringLiteral("gearshape")), QStringLiteral("General"));
    tabs_->addTab(accounts_, symbolIcon(QStringLiteral("person.crop.circle")),
                  QStringLiteral("Accounts"));
    tabs_->addTab(archived_, symbolIcon(QStringLiteral("archivebox")), QStringLiteral("Archived"));
    layout->addWidget(tabs_, 1);
}

void SettingsWindow::present() {
    show();
    raise();
    activateWindow();
}

}  // namespace nimbrel
