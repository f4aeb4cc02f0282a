#pragma once

// The Settings window: the brand header above three tabs, General, Accounts and Archived. The
// General and Accounts pages are empty containers their own sections fill; Archived holds the
// archived projects. Closing the window only hides it. It opens at a size that shows each tab's
// main content, fitted into the screen's available area (the tabs scroll inside).

#include <QLabel>
#include <QWidget>

#include "app/archived_projects.hpp"
#include "app/brand_header.hpp"
#include "app/drive_facts.hpp"
#include "core/observable.hpp"

class QTabWidget;

namespace nimbrel {

class BrandHeaderWidget final : public QWidget {
public:
    BrandHeaderWidget(const BrandHeaderTexts& texts, const QIcon& icon, QWidget* parent = nullptr);
    // Replaces the mission text (when the header shows one).
    void setMission(const QString& text);

private:
    QLabel* mission_ = nullptr;
};

class SettingsWindow final : public QWidget {
public:
    static constexpr int minimumWindowWidth = 460;
    static constexpr int minimumWindowHeight = 420;
    static constexpr int defaultWindowWidth = 620;

    // `archived`: the tab's own model, separate from the menu-bar window's. The header's mission
    // text follows `driveFacts`.
    SettingsWindow(ArchivedProjectsViewModel& archived, const Observable<DriveFacts>& driveFacts,
                   QWidget* parent = nullptr);

    // Pages to fill (each has a QVBoxLayout).
    QWidget* generalPage() const { return general_; }
    QWidget* accountsPage() const { return accounts_; }
    QWidget* archivedPage() const { return archived_; }
    QTabWidget* tabs() const { return tabs_; }

    // Shows the window (or brings it forward) and activates it; the first time at its default
    // size, and always inside the available area of its screen.
    void present();
    // The size that shows every tab's main content (before fitting it to a screen).
    QSize preferredSize() const;

private:
    void fitToScreen();

    bool placed_ = false;
    BrandHeaderWidget* header_;
    QTabWidget* tabs_;
    QWidget* general_;
    QWidget* accounts_;
    QWidget* archived_;
    Subscription factsWatch_;
};

}  // namespace nimbrel
