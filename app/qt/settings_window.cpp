/*
 * Builds the settings window and decides its size and place each time it is presented. The
 * constructor stacks header, divider and tabs in one column and wraps each page in a scroll area.
 * It fills the header from the current drive facts, then subscribes so that later changes replace
 * the mission text. present() first calls fitToScreen(), which takes preferredSize() until the
 * window has been placed once and from then on starts from the size and position it has. The
 * placed_ flag separates the two cases.
 */
#include "app/qt/settings_window.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/app_delegate.hpp"
#include "app/brand_header.hpp"
#include "app/qt/archived_projects_view.hpp"
#include "app/qt/widget_util.hpp"
#include "app/screen_layout.hpp"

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
    // A null icon leaves the label empty, but its fixed size still holds the space, so the text
    // beside it does not shift.
    if (!icon.isNull()) iconLabel->setPixmap(icon.pixmap(64, 64));
    iconLabel->setScaledContents(true);
    layout->addWidget(iconLabel, 0, Qt::AlignTop);

    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(4);
    auto* name = plainLabel(qs(texts.name), "brandName", this);
    QFont title = name->font();
    // Scaled from the label's own font, so the title follows the system's text size.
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
    // Without a mission text no label is made and mission_ stays null, so a later setMission()
    // does nothing.
    if (texts.mission) {
        auto* mission = plainLabel(qs(*texts.mission), "brandMission", this);
        mission_ = mission;
        mission->setWordWrap(true);
        QPalette palette = mission->palette();
        palette.setColor(QPalette::WindowText, secondaryColor(this));
        mission->setPalette(palette);
        textColumn->addWidget(mission);
    }
    layout->addLayout(textColumn, 1);
}

void BrandHeaderWidget::setMission(const QString& text) {
    if (mission_) mission_->setText(text);
}

SettingsWindow::SettingsWindow(ArchivedProjectsViewModel& archived,
                               const Observable<DriveFacts>& driveFacts, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QLatin1String(settingsWindowTitle));
    setWindowIcon(appIcon());
    setMinimumSize(minimumWindowWidth, minimumWindowHeight);
    // Closing hides the window; it is shown again by Settings…
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Without this attribute Qt does not count the window among those whose closing decides
    // whether the application quits.
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const DriveFacts& facts = driveFacts.get();
    header_ = new BrandHeaderWidget(
        brandHeaderTexts(buildVersion(), missionText(facts.provider, facts.backend)), appIcon(),
        this);
    layout->addWidget(header_);
    layout->addWidget(divider(this));

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("settingsTabs"));
    tabs_->setDocumentMode(true);
    auto page = [](const char* objectName) {
        // Made without a parent: the scroll area takes ownership of the page, and the tab widget
        // takes the area.
        auto* widget = new QWidget;
        widget->setObjectName(QLatin1String(objectName));
        auto* pageLayout = new QVBoxLayout(widget);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        return widget;
    };
    // Each page scrolls as a whole when the window is smaller than the page's own minimum (a
    // small screen); otherwise the pages' own scrolling parts take the slack.
    auto scrolling = [](QWidget* content) {
        auto* area = new QScrollArea;
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidget(content);
        return area;
    };
    general_ = page("generalTab");
    accounts_ = page("accountsTab");
    archived_ = page("archivedTab");
    archived_->layout()->addWidget(new ArchivedProjectsView(archived, archived_));
    tabs_->addTab(scrolling(general_), symbolIcon(QStringLiteral("gearshape")),
                  QStringLiteral("General"));
    tabs_->addTab(scrolling(accounts_), symbolIcon(QStringLiteral("person.crop.circle")),
                  QStringLiteral("Accounts"));
    tabs_->addTab(scrolling(archived_), symbolIcon(QStringLiteral("archivebox")),
                  QStringLiteral("Archived"));
    layout->addWidget(tabs_, 1);
    // The header was built from the facts read above; this keeps it current. The callback uses
    // `this`, so the subscription is held as a member of the window.
    factsWatch_ = driveFacts.subscribe([this](const DriveFacts& now) {
        header_->setMission(qs(missionText(now.provider, now.backend)));
    });
}

QSize SettingsWindow::preferredSize() const {
    int width = std::max(defaultWindowWidth, minimumWindowWidth);
    int pages = 0;
    for (QWidget* page : {general_, accounts_, archived_}) {
        // Applies the style and its fonts first, because the size is asked for before the window
        // has been shown.
        page->ensurePolished();
        // Asks the pages themselves, not the scroll areas around them; the tallest page sets the
        // height, so switching tabs needs no resize.
        pages = std::max(pages, page->sizeHint().height());
    }
    // Everything above the pages at this width (the header's text wraps), plus the tab bar.
    int above = 0;
    auto* column = layout();
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem* item = column->itemAt(i);
        // Stops at the tabs, whose height is added separately from the tab bar and the pages.
        if (item->widget() == tabs_) break;
        above +=
            item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
    }
    int tabBar = tabs_->tabBar()->sizeHint().height();
    // With 150 above, a tab bar of 30 and pages of 400, the height is 150 + 30 + 400 + 4 = 584.
    // Pages of 200 would give 384, so the minimum of 420 is used.
    return {width, std::max(minimumWindowHeight, above + tabBar + pages + 4)};
}

void SettingsWindow::fitToScreen() {
    QScreen* screen = this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    // With no screen at all there is nothing to fit into, and the window keeps its geometry.
    if (!screen) return;
    QRect area = screen->availableGeometry();
    // The window manager's frame: known once the window has been shown, a title bar and thin
    // borders before.
    QRect framed = frameGeometry();
    QRect content = geometry();
    UiMargins frame{6, 30, 6, 6};
    if (isVisible() && framed != content) {
        // The order is left, top, right, bottom. A frame starting at (100, 100) around content at
        // (104, 128) gives a left margin of 4 and a top margin of 28.
        frame = {content.left() - framed.left(), content.top() - framed.top(),
                 framed.right() - content.right(), framed.bottom() - content.bottom()};
    }
    UiRect available{area.x(), area.y(), area.width(), area.height()};
    UiSize minimum = fittedMinimumSize({minimumWindowWidth, minimumWindowHeight}, available, frame);
    // Has to come before setGeometry(), which does not go below the minimum size: on a small
    // screen the old minimum would keep the window too large.
    setMinimumSize(minimum.width, minimum.height);
    std::optional<UiRect> position;
    QSize size = this->size();
    // Once placed, the window keeps the size and position the user gave it, as far as they fit.
    // Only x and y of `position` are filled in; the size is passed separately. The first time
    // `position` stays empty.
    if (placed_) {
        position = UiRect{content.x(), content.y(), 0, 0};
    } else {
        QSize preferred = preferredSize();
        size = preferred;
    }
    UiRect fitted =
        fittedWindowFrame({size.width(), size.height()}, minimum, available, frame, position);
    setGeometry(fitted.x, fitted.y, fitted.width, fitted.height);
    placed_ = true;
}

void SettingsWindow::present() {
    // Fitted before show(), so the window appears at its final geometry instead of jumping there.
    fitToScreen();
    show();
    raise();
    activateWindow();
}

}  // namespace nimbrel
