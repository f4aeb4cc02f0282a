#pragma once

// Dialogs: the coordinator's warning alert and the pin/evict picker.

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "mount/mount_coordinator.hpp"

class QTreeView;
class QFileSystemModel;

namespace nimbrel {

// A warning dialog: the title as its text, the detail as its informative text, both plain.
// Non-modal, so the main queue keeps running while it shows.
class MessageBoxPresenter final : public ErrorPresenter {
public:
    void presentError(const std::string& title, const std::string& detail) override;
};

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
    QTreeView* view_;
};

}  // namespace nimbrel
