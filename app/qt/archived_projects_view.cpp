#include "app/qt/archived_projects_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/qt/widget_util.hpp"

namespace nimbrel {

namespace {

QWidget* projectRow(ArchivedProjectsViewModel& model, const ArchivedProject& project,
                    const std::optional<std::string>& restoring, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("archivedRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plainLabel(qs(project.name), "projectName", row));
    auto* detail =
        plainLabel(qs("Archived " + project.archivedDate + " · " + project.backingReason),
                   "projectDetail", row);
    styleCaption(detail, secondaryColor(row));
    texts->addWidget(detail);
    layout->addLayout(texts);
    layout->addStretch(1);

    QColor badgeColor = project.isLocal ? QColor(0x34, 0xC7, 0x59) : QColor(0x0A, 0x84, 0xFF);
    QColor badgeBackground = badgeColor;
    badgeBackground.setAlphaF(0.15);
    auto* badge =
        plainLabel(project.isLocal ? QStringLiteral("Local + cloud") : QStringLiteral("Cloud only"),
                   "badge", row);
    QFont caption = badge->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    badge->setFont(caption);
    badge->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 8px; "
                       "padding: 2px 8px;")
            .arg(badgeColor.name(QColor::HexArgb), badgeBackground.name(QColor::HexArgb)));
    layout->addWidget(badge);

    auto* reveal = new QPushButton(QStringLiteral("Show in Nimbrel Drive"), row);
    reveal->setObjectName(QStringLiteral("reveal"));
    reveal->setFlat(true);
    reveal->setCursor(Qt::PointingHandCursor);
    reveal->setStyleSheet(QStringLiteral("color: palette(link); border: none;"));
    QObject::connect(reveal, &QPushButton::clicked, row,
                     [&model, name = project.name] { model.revealInDrive(name); });
    layout->addWidget(reveal);

    if (!project.isLocal) {
        if (restoring == project.name) {
            auto* busy = new QProgressBar(row);
            busy->setObjectName(QStringLiteral("restoring"));
            busy->setRange(0, 0);
            busy->setTextVisible(false);
            busy->setFixedSize(60, 10);
            layout->addWidget(busy);
        } else {
            auto* restore = new QPushButton(QStringLiteral("Restore"), row);
            restore->setObjectName(QStringLiteral("restore"));
            restore->setEnabled(!restoring.has_value());
            QObject::connect(restore, &QPushButton::clicked, row,
                             [&model, project] { model.restore(project); });
            layout->addWidget(restore);
        }
    }
    return row;
}

}  // namespace

ArchivedProjectsView::ArchivedProjectsView(ArchivedProjectsViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("archivedProjectsView"));
    setMinimumSize(420, 320);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("archivedList"));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    rows_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(8, 8, 8, 8);
    rowsLayout_->setSpacing(0);
    list_->setWidget(rows_);
    layout->addWidget(list_, 1);

    empty_ = plainLabel(QStringLiteral("Nothing archived yet."), "emptyText", this);
    empty_->setContentsMargins(20, 20, 20, 20);
    empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette palette = empty_->palette();
    palette.setColor(QPalette::WindowText, secondaryColor(this));
    empty_->setPalette(palette);
    layout->addWidget(empty_, 1);

    error_ = plainLabel({}, "restoreError", this);
    error_->setWordWrap(true);
    error_->setContentsMargins(20, 0, 20, 8);
    styleCaption(error_, QColor(0xD7, 0x26, 0x1E));
    layout->addWidget(error_);

    auto rerender = [this](const auto&) { render(); };
    subscriptions_.push_back(model_.projects().subscribe(rerender));
    subscriptions_.push_back(model_.restoringProject().subscribe(rerender));
    subscriptions_.push_back(model_.restoreErrorMessage().subscribe(rerender));
}

void ArchivedProjectsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.reload();
}

void ArchivedProjectsView::render() {
    const auto& projects = model_.projects().get();
    while (auto* item = rowsLayout_->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    bool first = true;
    for (const auto& project : projects) {
        if (!first) rowsLayout_->addWidget(divider(rows_));
        first = false;
        rowsLayout_->addWidget(projectRow(model_, project, model_.restoringProject().get(), rows_));
    }
    rowsLayout_->addStretch(1);
    list_->setVisible(!projects.empty());
    empty_->setVisible(projects.empty());
    const auto& error = model_.restoreErrorMessage().get();
    error_->setVisible(error.has_value());
    error_->setText(qs(error.value_or("")));
}

}  // namespace nimbrel
