#pragma once

// The menu-bar window: the rows of MenuBarModel's view, 240 wide, every row starting at the same
// left edge. Shown in a frameless popup at the tray icon; it only draws the model's state and
// forwards clicks. The pinned items are a section of the window that "Pinned (<n>)" expands in
// place, so they never cover the rows below.

#include <QWidget>

#include "app/menu_bar_model.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace nimbrel {

class MenuBarWindow final : public QWidget {
public:
    static constexpr int windowWidth = 240;

    explicit MenuBarWindow(MenuBarModel& model, QWidget* parent = nullptr);

    // The pinned items' section: shown while expanded.
    QScrollArea* pinnedSection() const { return pinnedSection_; }
    bool isPinnedExpanded() const { return pinnedExpanded_; }
    void setPinnedExpanded(bool expanded);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const MenuBarViewState& state);
    void renderPinnedRows(const PinSectionState& pin);
    void showPinnedDisclosure();
    void fitToRows();

    MenuBarModel& model_;
    QLabel* status_;
    QLabel* fallbackNotice_;
    QLabel* mountError_;
    QLabel* pinUnavailable_;
    QPushButton* pinButton_;
    QPushButton* evictButton_;
    QPushButton* pinnedButton_;
    QScrollArea* pinnedSection_;
    QWidget* pinnedRows_;
    QVBoxLayout* pinnedRowsLayout_;
    bool pinnedExpanded_ = false;
    std::vector<PinnedRowState> shownRows_;
    QPushButton* showArchived_;
    Subscription subscription_;
};

}  // namespace nimbrel
