#include "app/qt/menu_bar_window.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/qt/settings_widgets.hpp"
#include "app/qt/widget_util.hpp"

namespace nimbrel {

namespace {

// A flat row whose text starts at the window's left edge, like the labels above it.
QPushButton* rowButton(const QString& text, const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(objectName));
    button->setFlat(true);
    button->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 2px 0px; border: none; }"
                       "QPushButton:hover { color: palette(highlight); }"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton* rowButton(const char* text, const char* objectName, QWidget* parent) {
    return rowButton(actionText(text), objectName, parent);
}

// The disclosure triangle of the pinned section: pointing right when closed, down when open.
QIcon disclosureIcon(bool open, const QColor& color) {
    QPixmap pixmap(20, 20);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath triangle;
    if (open) {
        triangle.moveTo(0.5, 2.5);
        triangle.lineTo(8.5, 2.5);
        triangle.lineTo(4.5, 7.5);
    } else {
        triangle.moveTo(1, 1);
        triangle.lineTo(6, 5);
        triangle.lineTo(1, 9);
    }
    triangle.closeSubpath();
    p.drawPath(triangle);
    return QIcon(pixmap);
}

// The pinned rows sit under the "Pinned" title's text, past the triangle.
constexpr int kPinnedIndent = 16;
// Beyond this height the pinned rows scroll inside the popup.
constexpr int kPinnedMaximumHeight = 320;

}  // namespace

MenuBarWindow::MenuBarWindow(MenuBarModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("menuBarWindow"));
    setFixedWidth(windowWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* title = plainLabel(QStringLiteral("Nimbrel Storage"), "title", this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);

    status_ = plainLabel(QStringLiteral("Not mounted"), "status", this);
    styleCaption(status_, secondaryColor(this));
    layout->addWidget(status_);

    fallbackNotice_ = plainLabel({}, "fallbackNotice", this);
    fallbackNotice_->setWordWrap(true);
    styleCaption(fallbackNotice_, statusColor::orange());
    layout->addWidget(fallbackNotice_);

    mountError_ = plainLabel({}, "mountError", this);
    mountError_->setWordWrap(true);
    styleCaption(mountError_, statusColor::red());
    layout->addWidget(mountError_);

    layout->addWidget(divider(this));
    auto* openDrive = rowButton(MenuBarModel::openDriveTitle, "openDrive", this);
    connect(openDrive, &QPushButton::clicked, this, [this] { model_.openDrive(); });
    layout->addWidget(openDrive);
    layout->addWidget(divider(this));

    // The pin section.
    pinUnavailable_ = plainLabel(qs(PinSectionModel::unavailableText), "pinUnavailable", this);
    pinUnavailable_->setWordWrap(true);
    styleCaption(pinUnavailable_, secondaryColor(this));
    layout->addWidget(pinUnavailable_);
    pinButton_ = rowButton(PinSectionModel::pinTitle, "pinButton", this);
    connect(pinButton_, &QPushButton::clicked, this, [this] { model_.pinSection().pin(); });
    layout->addWidget(pinButton_);
    evictButton_ = rowButton(PinSectionModel::evictTitle, "evictButton", this);
    connect(evictButton_, &QPushButton::clicked, this, [this] { model_.pinSection().evict(); });
    layout->addWidget(evictButton_);
    pinnedButton_ = rowButton(QString(), "pinnedMenuButton", this);
    pinnedButton_->setIconSize(QSize(10, 10));
    connect(pinnedButton_, &QPushButton::clicked, this,
            [this] { setPinnedExpanded(!pinnedExpanded_); });
    layout->addWidget(pinnedButton_);
    pinnedSection_ = new QScrollArea(this);
    pinnedSection_->setObjectName(QStringLiteral("pinnedSection"));
    pinnedSection_->setFrameShape(QFrame::NoFrame);
    pinnedSection_->setWidgetResizable(true);
    pinnedSection_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pinnedSection_->viewport()->setAutoFillBackground(false);
    pinnedRows_ = new QWidget;
    pinnedRows_->setObjectName(QStringLiteral("pinnedRows"));
    pinnedRows_->setAutoFillBackground(false);
    pinnedRowsLayout_ = new QVBoxLayout(pinnedRows_);
    pinnedRowsLayout_->setContentsMargins(kPinnedIndent, 0, 0, 0);
    pinnedRowsLayout_->setSpacing(2);
    pinnedSection_->setWidget(pinnedRows_);
    pinnedSection_->hide();
    layout->addWidget(pinnedSection_);
    layout->addWidget(divider(this));
    showArchived_ = rowButton("", "showArchived", this);
    connect(showArchived_, &QPushButton::clicked, this, [this] { model_.showArchived(); });
    layout->addWidget(showArchived_);
    auto* settings = rowButton(MenuBarModel::settingsTitle, "settings", this);
    connect(settings, &QPushButton::clicked, this, [this] { model_.openSettings(); });
    layout->addWidget(settings);
    auto* tour = rowButton(MenuBarModel::restartTourTitle, "restartTour", this);
    connect(tour, &QPushButton::clicked, this, [this] { model_.restartTour(); });
    layout->addWidget(tour);
    layout->addWidget(divider(this));
    auto* quit = rowButton(MenuBarModel::quitTitle, "quit", this);
    connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
    layout->addWidget(quit);

    subscription_ =
        model_.view().subscribe([this](const MenuBarViewState& state) { render(state); });
}

void MenuBarWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.onAppear();
}

void MenuBarWindow::render(const MenuBarViewState& state) {
    status_->setText(qs(state.status));
    fallbackNotice_->setVisible(state.fallbackNotice.has_value());
    fallbackNotice_->setText(qs(state.fallbackNotice.value_or("")));
    mountError_->setVisible(state.mountError.has_value());
    mountError_->setText(qs(state.mountError.value_or("")));

    const auto& pin = state.pin;
    bool available = !pin.unavailableReason;
    pinUnavailable_->setVisible(!available);
    if (pin.unavailableReason) pinUnavailable_->setText(qs(*pin.unavailableReason));
    pinButton_->setVisible(available);
    evictButton_->setVisible(available);
    bool hasPinned = available && pin.pinnedMenuTitle.has_value();
    pinnedButton_->setVisible(hasPinned);
    pinnedButton_->setText(actionText(pin.pinnedMenuTitle.value_or("")));
    if (!hasPinned) pinnedExpanded_ = false;
    showPinnedDisclosure();
    renderPinnedRows(pin);

    showArchived_->setVisible(state.showArchivedTitle.has_value());
    showArchived_->setText(actionText(state.showArchivedTitle.value_or("")));
    fitToRows();
}

void MenuBarWindow::setPinnedExpanded(bool expanded) {
    if (expanded == pinnedExpanded_ || (expanded && pinnedButton_->isHidden())) return;
    pinnedExpanded_ = expanded;
    showPinnedDisclosure();
    fitToRows();
}

void MenuBarWindow::showPinnedDisclosure() {
    pinnedButton_->setIcon(disclosureIcon(pinnedExpanded_, palette().color(QPalette::WindowText)));
    pinnedSection_->setVisible(pinnedExpanded_);
}

// Rows come and go: the window (and the popup holding it) takes the new height.
void MenuBarWindow::fitToRows() {
    pinnedRowsLayout_->activate();
    pinnedSection_->setFixedHeight(
        std::min(pinnedRows_->sizeHint().height(), kPinnedMaximumHeight));
    layout()->activate();
    adjustSize();
    if (auto* holder = window(); holder != this) holder->adjustSize();
}

void MenuBarWindow::renderPinnedRows(const PinSectionState& pin) {
    if (pin.rows == shownRows_) return;
    shownRows_ = pin.rows;
    while (auto* item = pinnedRowsLayout_->takeAt(0)) {
        if (auto* widget = item->widget()) discardWidget(widget);
        delete item;
    }
    bool first = true;
    for (const auto& row : pin.rows) {
        if (!first) pinnedRowsLayout_->addWidget(divider(pinnedRows_));
        first = false;
        pinnedRowsLayout_->addWidget(plainLabel(qs(row.name), "pinnedName", pinnedRows_));
        auto caption = [this](const std::string& text, const char* objectName) {
            auto* label = plainLabel(qs(text), objectName, pinnedRows_);
            styleCaption(label, secondaryColor(this));
            pinnedRowsLayout_->addWidget(label);
        };
        if (row.cachedText) caption(*row.cachedText, "cached");
        std::string path = row.path;
        auto action = [this](const char* text, const char* objectName, auto onClick) {
            auto* button = rowButton(QString::fromUtf8(text), objectName, pinnedRows_);
            connect(button, &QPushButton::clicked, this, onClick);
            pinnedRowsLayout_->addWidget(button);
        };
        if (row.warmingText) {
            caption(*row.warmingText, "warming");
            action("Cancel", "cancel", [this, path] { model_.pinSection().cancel(path); });
        } else {
            action("Check...", "check", [this, path] { model_.pinSection().check(path); });
        }
        action("Remove from Pinned", "remove", [this, path] { model_.pinSection().remove(path); });
    }
    // A layout shows a new child of a visible widget only later, and until then measures it as
    // hidden: shown now, the rows count in the height fitToRows gives the section.
    for (auto* row : pinnedRows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!row->testAttribute(Qt::WA_WState_ExplicitShowHide)) row->show();
    }
}

}  // namespace nimbrel
