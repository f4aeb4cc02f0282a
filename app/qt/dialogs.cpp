#include "app/qt/dialogs.hpp"

#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/qt/widget_util.hpp"

namespace nimbrel {

void MessageBoxPresenter::presentError(const std::string& title, const std::string& detail) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Nimbrel Storage"), qs(title),
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("errorAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(qs(detail));
    // The informative label guesses its format from the text: make it plain as well.
    for (auto* label : box->findChildren<QLabel*>()) {
        if (label->objectName() == QLatin1String("qt_msgbox_informativelabel"))
            label->setTextFormat(Qt::PlainText);
    }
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
    model_->setReadOnly(true);
    model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QModelIndex rootIndex = model_->setRootPath(root);

    view_ = new QTreeView(this);
    view_->setObjectName(QStringLiteral("pickerView"));
    view_->setModel(model_);
    view_->setRootIndex(rootIndex);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(view_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    auto* accept =
        buttons->addButton(QString(prompt).replace(QLatin1Char('&'), QLatin1String("&&")),
                           QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("pickerAccept"));
    accept->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::vector<std::string> PathPickerDialog::selectedPaths() const {
    std::vector<std::string> paths;
    for (const auto& index : view_->selectionModel()->selectedRows(0)) {
        paths.push_back(model_->filePath(index).toStdString());
    }
    return paths;
}

std::optional<std::vector<std::string>> PathPickerDialog::choose(const std::string& title,
                                                                 const std::string& prompt,
                                                                 const std::string& root) {
    PathPickerDialog dialog(qs(title), qs(prompt), qs(root));
    dialog.raise();
    dialog.activateWindow();
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedPaths();
}

}  // namespace nimbrel
