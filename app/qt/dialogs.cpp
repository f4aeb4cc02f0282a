/*
 * Shows message boxes for information and errors, and a picker for files and folders below a root.
 * The boxes come from one helper that makes their texts plain, fits their width and lets them
 * delete themselves, so callers show them and keep no pointer. The picker puts a filter between
 * the file system model and the tree view; indexes from the view belong to the filter and must be
 * mapped back before the file model can turn them into paths. Each of these dialogs is checked
 * against the tour's card before it is shown.
 */
#include "app/qt/dialogs.hpp"

#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/pin_section_model.hpp"
#include "app/qt/tour_card_panel.hpp"
#include "app/qt/widget_util.hpp"
#include "app/screen_layout.hpp"

namespace nimbrel {

// Measures title and text in bold, the informative text in the normal font, and lets
// dialogTextWidth() settle the width from the two. The informative text is split at its line
// breaks, so three short lines count as wide as the longest of them, not as their sum.
void fitMessageBoxToText(QMessageBox* box) {
    QFont titleFont = box->font();
    titleFont.setBold(true);
    int titleWidth = std::max(QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()),
                              QFontMetrics(titleFont).horizontalAdvance(box->text()));
    QFontMetrics metrics(box->font());
    int messageWidth = 0;
    for (const auto& line : box->informativeText().split(QLatin1Char('\n')))
        messageWidth = std::max(messageWidth, metrics.horizontalAdvance(line));
    int width = dialogTextWidth(titleWidth, messageWidth);
    // The box sizes itself from its layout's minimum width on showing: a spacer across the grid
    // sets that minimum.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        // The spacer gets a new row below the existing ones, spans all columns and has no height,
        // so it widens the box without moving anything.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void keepAboveTourCard(QWidget* dialog) {
    // Looks at the card once, at the time of the call; with no card showing, the dialog keeps its
    // normal place among the windows.
    if (QtTourCardPanel::isShowingCard()) QtTourCardPanel::floatAboveOtherWindows(dialog);
}

namespace {

// Allocates a box that deletes itself on closing, with or without a parent, so a caller must not
// use the pointer after that. `title` becomes the main text; the window's title is the fixed
// application name.
QMessageBox* plainMessageBox(QMessageBox::Icon icon, const std::string& title,
                             const std::string& detail, QWidget* parent) {
    auto* box = new QMessageBox(icon, QStringLiteral("Nimbrel Storage"), qs(title), QMessageBox::Ok,
                                parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(qs(detail));
    // The informative label guesses its format from the text: make it plain as well.
    for (auto* label : box->findChildren<QLabel*>()) {
        if (label->objectName() == QLatin1String("qt_msgbox_informativelabel"))
            label->setTextFormat(Qt::PlainText);
    }
    fitMessageBoxToText(box);
    return box;
}

// Leaves out the drive's virtual entries (juicefs's .control and the like at the root).
class DriveEntriesFilter final : public QSortFilterProxyModel {
public:
    // The source is also kept under its own type, because the filter needs QFileSystemModel's
    // filePath(), which the general model interface lacks.
    DriveEntriesFilter(QFileSystemModel* source, std::string root, QObject* parent)
        : QSortFilterProxyModel(parent), files_(source), root_(std::move(root)) {
        setSourceModel(source);
    }

protected:
    // Row and parent are positions in the source model, so they go to the file model without
    // mapping.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        return !isDriveVirtualEntry(files_->filePath(files_->index(row, 0, parent)).toStdString(),
                                    root_);
    }

private:
    QFileSystemModel* files_;
    std::string root_;
};

}  // namespace

void presentInformation(QWidget* parent, const std::string& title, const std::string& body) {
    auto* box = plainMessageBox(QMessageBox::Information, title, body, parent);
    box->setObjectName(QStringLiteral("informationDialog"));
    box->setWindowModality(Qt::NonModal);
    keepAboveTourCard(box);
    box->show();
    box->raise();
}

// The box has no parent and so no window to appear over; it is raised and activated to bring it to
// the user's notice.
void MessageBoxPresenter::presentError(const std::string& title, const std::string& detail) {
    auto* box = plainMessageBox(QMessageBox::Warning, title, detail, nullptr);
    box->setObjectName(QStringLiteral("errorAlert"));
    keepAboveTourCard(box);
    box->show();
    box->raise();
    box->activateWindow();
}

PathPickerDialog::PathPickerDialog(const QString& title, const QString& prompt, const QString& root,
                                   QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("pathPicker"));
    setWindowTitle(title);
    resize(560, 400);
    auto* layout = new QVBoxLayout(this);

    model_ = new QFileSystemModel(this);
    // Keeps the view from renaming, moving or deleting files through the model.
    model_->setReadOnly(true);
    // Hidden files are listed so that they can be picked too; the drive's virtual entries are then
    // removed by the filter.
    model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QModelIndex rootIndex = model_->setRootPath(root);
    root_ = root.toStdString();
    filter_ = new DriveEntriesFilter(model_, root_, this);

    view_ = new QTreeView(this);
    view_->setObjectName(QStringLiteral("pickerView"));
    view_->setModel(filter_);
    // The root index comes from the file model, while the view accepts only indexes of the filter
    // it was given.
    view_->setRootIndex(filter_->mapFromSource(rootIndex));
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(view_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // An ampersand in a button's text marks a shortcut key, so it is doubled: "Pin R&D" becomes
    // "Pin R&&D" and is displayed as "Pin R&D". The copy is needed because replace() changes the
    // string in place.
    accept_ = buttons->addButton(QString(prompt).replace(QLatin1Char('&'), QLatin1String("&&")),
                                 QDialogButtonBox::AcceptRole);
    accept_->setObjectName(QStringLiteral("pickerAccept"));
    accept_->setDefault(true);
    // Pressable only with something to act on.
    accept_->setEnabled(false);
    // Must follow setModel(), which gives the view a new selection model; a connection made
    // earlier would listen to the wrong one. Each change of selection tests the whole selection
    // again.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { accept_->setEnabled(pickerCanAccept(selectedPaths(), root_)); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::vector<std::string> PathPickerDialog::selectedPaths() const {
    std::vector<std::string> paths;
    // Asking for column 0 yields one index per selected row; the indexes of all columns would
    // repeat each path.
    for (const auto& index : view_->selectionModel()->selectedRows(0)) {
        paths.push_back(model_->filePath(filter_->mapToSource(index)).toStdString());
    }
    return paths;
}

std::optional<std::vector<std::string>> PathPickerDialog::choose(const std::string& title,
                                                                 const std::string& prompt,
                                                                 const std::string& root) {
    PathPickerDialog dialog(qs(title), qs(prompt), qs(root));
    keepAboveTourCard(&dialog);
    dialog.raise();
    dialog.activateWindow();
    // Cancelling gives no value at all, which a caller can tell apart from a list. The paths are
    // read while the dialog, a local object, still exists.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedPaths();
}

}  // namespace nimbrel
