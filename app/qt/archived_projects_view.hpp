#pragma once

// The Settings window's "Archived" tab: one row per archived project with its badge, a link that
// shows it in the drive and its restore control, in columns that line up from row to row; the
// last restore's error under the row of its project (under the list when that project is not
// listed), in a scrollable box of bounded height.

#include <QWidget>

#include "app/archived_projects.hpp"

class QLabel;
class QPlainTextEdit;
class QVBoxLayout;
class QScrollArea;

namespace nimbrel {

class ArchivedProjectsView final : public QWidget {
public:
    explicit ArchivedProjectsView(ArchivedProjectsViewModel& model, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void fitErrorHeight();

    ArchivedProjectsViewModel& model_;
    QScrollArea* list_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QWidget* emptyBox_;
    QLabel* empty_;
    QLabel* emptyHint_;
    QLabel* revealMessage_;
    QPlainTextEdit* error_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace nimbrel
