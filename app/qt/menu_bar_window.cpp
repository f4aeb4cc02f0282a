#include "app/qt/menu_bar_window.hpp"

#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "app/qt/widget_util.hpp"

namespace nimbrel {

namespace {

QPushButton* rowButton(const char* text, const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(actionText(text), parent);
    button->setObjectName(QLatin1String(objectName));
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 2px 4px;"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

const QColor orange(0xE6, 0x7E, 0x00);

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
    styleCaption(fallbackNotice_, orange);
    layout->addWidget(fallbackNotice_);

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
    pinnedButton_ = new QToolButton(this);
    pinnedButton_->setObjectName(QStringLiteral("pinnedMenuButton"));
    pinnedButton_->setPopupMode(QToolButton::InstantPopup);
    pinnedButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    pinnedMenu_ = new QMenu(pinnedButton_);
    pinnedMenu_->setObjectName(QStringLiteral("pinnedMenu"));
    pinnedButton_->setMenu(pinnedMenu_);
    layout->addWidget(pinnedButton_);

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

    const auto& pin = state.pin;
    bool available = !pin.unavailableReason;
    pinUnavailable_->setVisible(!available);
    if (pin.unavailableReason) pinUnavailable_->setText(qs(*pin.unavailableReason));
    pinButton_->setVisible(available);
    evictButton_->setVisible(available);
    pinnedButton_->setVisible(available && pin.pinnedMenuTitle.has_value());
    pinnedButton_->setText(actionText(pin.pinnedMenuTitle.value_or("")));
    renderPinnedMenu(pin);

    showArchived_->setVisible(state.showArchivedTitle.has_value());
    showArchived_->setText(actionText(state.showArchivedTitle.value_or("")));
    // Rows come and go: the window (and the popup holding it) takes the new height.
    adjustSize();
    if (auto* holder = window(); holder != this) holder->adjustSize();
}

void MenuBarWindow::renderPinnedMenu(const PinSectionState& pin) {
    pinnedMenu_->clear();
    bool first = true;
    for (const auto& row : pin.rows) {
        if (!first) pinnedMenu_->addSeparator();
        first = false;
        // The texts as plain labels in the menu (a disabled item would grey them out); the
        // actions below them.
        auto addText = [this](const std::string& text, const char* objectName, bool caption) {
            auto* action = new QWidgetAction(pinnedMenu_);
            auto* label = plainLabel(qs(text), objectName);
            label->setContentsMargins(27, caption ? 0 : 4, 20, caption ? 2 : 0);
            if (caption) styleCaption(label, secondaryColor(this));
            action->setDefaultWidget(label);
            action->setText(actionText(text));
            action->setObjectName(QLatin1String(objectName));
            pinnedMenu_->addAction(action);
        };
        addText(row.name, "pinnedName", false);
        if (row.cachedText) addText(*row.cachedText, "cached", true);
        std::string path = row.path;
        if (row.warmingText) {
            addText(*row.warmingText, "warming", true);
            QAction* cancel = pinnedMenu_->addAction(QStringLiteral("Cancel"));
            cancel->setObjectName(QStringLiteral("cancel"));
            connect(cancel, &QAction::triggered, this,
                    [this, path] { model_.pinSection().cancel(path); });
        } else {
            QAction* check = pinnedMenu_->addAction(QStringLiteral("Check..."));
            check->setObjectName(QStringLiteral("check"));
            connect(check, &QAction::triggered, this,
                    [this, path] { model_.pinSection().check(path); });
        }
        QAction* remove = pinnedMenu_->addAction(QStringLiteral("Remove from Pinned"));
        remove->setObjectName(QStringLiteral("remove"));
        connect(remove, &QAction::triggered, this,
                [this, path] { model_.pinSection().remove(path); });
    }
}

}  // namespace nimbrel
