#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include "app/archived_projects.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/tour_card_panel.hpp"
#include "app/qt/tour_overlay.hpp"
#include "app/qt/tour_platform.hpp"
#include "app/tour/tour_step.hpp"
#include "app/tour/tour_target_finder.hpp"
#include "mount/worker.hpp"
#include "tests/app/ui/ui_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using test::child;
using test::processUntil;

struct NoDrive : TourDrive {
    void openDrive(std::function<void()> done) override { done(); }
    std::optional<std::string> mountedURL() override { return std::nullopt; }
};

TEST(TourCard, TextsAndControlsPerStep) {
    NoDrive drive;
    QtTourPlatform platform({});
    TourTargetFinder finder(platform, drive);
    auto steps = builtInTourSteps(finder, "127.0.0.1");
    ASSERT_EQ(steps.size(), 8u);

    struct Case {
        int index;
        bool isPointing;
        bool back;
        bool note;
        const char* next;
    };
    QtTourCardPanel panel;
    for (const Case& c : {Case{0, false, false, false, "Next"}, Case{3, false, true, true, "Next"},
                          Case{3, true, true, false, "Next"}, Case{7, true, true, false, "Done"}}) {
        SCOPED_TRACE(c.index);
        const auto& step = steps[static_cast<std::size_t>(c.index)];
        panel.present(tourCardContent(step, c.index, 8, c.isPointing), {}, {100, 100});
        QWidget* card = panel.panel();
        ASSERT_TRUE(card && card->isVisible());
        EXPECT_EQ(child<QLabel>(card, "tourTitle")->text().toStdString(), step.title);
        EXPECT_EQ(child<QLabel>(card, "tourBody")->text().toStdString(), step.body);
        EXPECT_EQ(child<QLabel>(card, "tourTitle")->textFormat(), Qt::PlainText);
        EXPECT_EQ(child(card, "tourBack")->isVisibleTo(card), c.back);
        EXPECT_EQ(child(card, "tourNote")->isVisibleTo(card), c.note);
        if (c.note) {
            EXPECT_EQ(child<QLabel>(card, "tourNote")->text(), "(Couldn't locate this on screen.)");
        }
        EXPECT_EQ(child<QPushButton>(card, "tourNext")->text(), c.next);
        EXPECT_EQ(card->width(), 320);
        EXPECT_GE(card->height(), 150);
    }
    EXPECT_NE(steps[3].body.find("“127.0.0.1”"), std::string::npos);
    panel.close();
    EXPECT_EQ(panel.panel(), nullptr);
}

TEST(TourCard, ReturnPressesNextAndButtonsReachTheirActions) {
    QtTourCardPanel panel;
    int next = 0, back = 0, skip = 0;
    TourStep step{"archivebox", "Archiving a project", "body", {}};
    panel.present(tourCardContent(step, 4, 8, true),
                  {[&] { ++back; }, [&] { ++next; }, [&] { ++skip; }}, {0, 0});
    QWidget* card = panel.panel();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(card, &press);
    EXPECT_EQ(next, 1);
    child<QPushButton>(card, "tourBack")->click();
    child<QPushButton>(card, "tourSkip")->click();
    EXPECT_EQ(back, 1);
    EXPECT_EQ(skip, 1);
}

TEST(TourCard, EscapeReachesTheMonitorOnlyWhileInstalled) {
    QtTourKeyMonitor monitor;
    QWidget window;
    window.show();
    int escapes = 0;
    auto token = monitor.install([&](int code) {
        if (code != kEscapeKeyCode) return false;
        ++escapes;
        return true;
    });
    ASSERT_TRUE(token);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window, &esc);
    EXPECT_EQ(escapes, 1);
    monitor.remove(*token);
    QApplication::sendEvent(&window, &esc);
    EXPECT_EQ(escapes, 1);
}

TEST(TourOverlay, CoversTheTargetsScreenAndPulsesOnlyWhileShown) {
    QtTourOverlay overlay;
    auto* ring = overlay.panel();
    // Built at launch and hidden until a tour runs: nothing may tick.
    auto stillFor = [&](std::chrono::milliseconds span) {
        double phase = ring->pulsePhase();
        processUntil([] { return false; }, span);
        return ring->pulsePhase() == phase && !ring->isPulsing();
    };
    EXPECT_TRUE(stillFor(std::chrono::milliseconds(200))) << "the hidden overlay pulses";

    TourScreen screen{{0, 0, 800, 600}, {0, 0, 800, 600}};
    overlay.show(TourRect{100, 500, 40, 20}, TourRect{300, 200, 320, 190}, screen);
    ASSERT_TRUE(ring->isVisible());
    EXPECT_TRUE(ring->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(ring->targetRect(), (TourRect{100, 500, 40, 20}));
    double before = ring->pulsePhase();
    EXPECT_TRUE(processUntil([&] { return ring->pulsePhase() != before; }, std::chrono::seconds(2)))
        << "the pulse ticks";

    overlay.hide();
    EXPECT_FALSE(ring->isVisible());
    EXPECT_TRUE(stillFor(std::chrono::milliseconds(200))) << "the pulse goes on after the tour";

    // A centred step draws no ring, so nothing pulses; the next step's ring pulses again.
    overlay.show(std::nullopt, std::nullopt, screen);
    EXPECT_TRUE(stillFor(std::chrono::milliseconds(200))) << "a step without a ring pulses";
    overlay.show(TourRect{100, 500, 40, 20}, std::nullopt, screen);
    before = ring->pulsePhase();
    EXPECT_TRUE(processUntil([&] { return ring->pulsePhase() != before; }, std::chrono::seconds(2)));
}

TEST(TourLookups, AccountsTabIsPressedThroughTheAccessibilityTree) {
    test::TempDir dir;
    QtMainExecutor executor{qApp};
    ArchivedProjectsViewModel archived(
        executor, ArchivedProjectsPaths{dir / "archived.tsv", dir / "Sites", dir / "pull.sh"},
        ArchivedProjectsPorts{});
    SettingsWindow window(archived);
    window.show();
    window.tabs()->setCurrentIndex(0);
    NoDrive drive;
    QtTourPlatform platform({});
    TourTargetFinder finder(platform, drive);
    finder.pressSettingsAccountsTab();
    EXPECT_EQ(window.tabs()->tabText(window.tabs()->currentIndex()), "Accounts");
    auto frame = finder.settingsWindowFrame();
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->width, 0);
    window.close();
    waitForWorkers(std::chrono::seconds(10));
}

}  // namespace
}  // namespace nimbrel
