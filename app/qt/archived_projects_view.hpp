#pragma once

// The Settings window's "Archived" tab: one row per archived project with its badge, a link that
// shows it in the drive and its restore control; the last restore's error below the list.

#include <QWidget>

#include "app/archived_projects.hpp"

class QLabel;
class QVBoxLayout;
class QScrollArea;

namespace nimbrel {

class ArchivedProjectsView final : public QWidget {
public:
    explicit ArchivedProjectsView(ArchivedProjectsViewModel& model, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();

    ArchivedProjectsViewModel& model_;
    QScrollArea* list_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QLabel* empty_;
    QLabel* error_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace nimbrel
