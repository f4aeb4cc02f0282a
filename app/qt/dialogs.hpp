#pragma once

// Dialogs: the coordinator's warning alert and the pin/evict picker.

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "mount/mount_coordinator.hpp"

class QMessageBox;
class QTreeView;
class QFileSystemModel;
class QPushButton;
class QSortFilterProxyModel;

namespace nimbrel {

// Sizes a message box to its texts: wide enough that the window manager shows its whole title
// (the box's text) and that its informative text takes a few lines, not a narrow column. Call
// once its texts are set, before showing it.
void fitMessageBoxToText(QMessageBox* box);

// The application's own dialogs come above the tour's card, which floats over other windows:
// a dialog shown while the card is up floats too; one already open when the card appears is
// made to float and raised above it by the card.
void keepAboveTourCard(QWidget* dialog);

// A warning dialog: the title as its text, the detail as its informative text, both plain.
// Non-modal, so the main queue keeps running while it shows.
class MessageBoxPresenter final : public ErrorPresenter {
public:
    void presentError(const std::string& title, const std::string& detail) override;
};

// An information dialog over `parent`: the title as its text, the body as its informative text,
// both plain. Non-modal.
void presentInformation(QWidget* parent, const std::string& title, const std::string& body);

// Picks files and folders together, several at once, under a root folder.
class PathPickerDialog final : public QDialog {
public:
    PathPickerDialog(const QString& title, const QString& prompt, const QString& root,
                     QWidget* parent = nullptr);
    // The chosen paths in the order they were selected.
    std::vector<std::string> selectedPaths() const;
    QTreeView* view() const { return view_; }

    // Runs the dialog modally; none when it is cancelled.
    static std::optional<std::vector<std::string>> choose(const std::string& title,
                                                          const std::string& prompt,
                                                          const std::string& root);

private:
    QFileSystemModel* model_;
    QSortFilterProxyModel* filter_;
    QTreeView* view_;
    QPushButton* accept_;
    std::string root_;
};

}  // namespace nimbrel
