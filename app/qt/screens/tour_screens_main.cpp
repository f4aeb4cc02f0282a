// Renders the onboarding tour's steps on the real desktop for the screenshot script: a tray icon,
// the tour started and moved to the step asked for, the whole screen grabbed into a PNG.
//
//   nimbrel-storage-tour-screens STEP OUT.png      (STEP 1–8)
// Step 4 opens the drive, which fails here: the coordinator's alert shows with the card.

#include <sys/stat.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/archived_projects.hpp"
#include "app/drive_facts.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/tour_card_panel.hpp"
#include "app/qt/tour_overlay.hpp"
#include "app/qt/tour_platform.hpp"
#include "app/qt/widget_util.hpp"
#include "app/tour/tour_controller.hpp"
#include "app/tour/tour_target_finder.hpp"
#include "mount/worker.hpp"

namespace {

using namespace nimbrel;

// No drive here: the file-manager step finds no window. When asked, opening it fails with the
// coordinator's alert, as when the bridge is not running.
class NoDrive final : public TourDrive {
public:
    explicit NoDrive(bool alerts) : alerts_(alerts) {}
    void openDrive(std::function<void()> done) override {
        if (alerts_) {
            auto error = DriveMountError::serverUnreachable("https://127.0.0.1:9007/");
            presenter_.presentError(error.title(), error.detail());
        }
        done();
    }
    std::optional<std::string> mountedURL() override { return std::nullopt; }

private:
    bool alerts_;
    MessageBoxPresenter presenter_;
};

}  // namespace

int main(int argc, char** argv) {
    int step = argc == 3 ? std::atoi(argv[1]) : 0;
    if (step < 1 || step > 8) {
        std::fprintf(stderr, "usage: nimbrel-storage-tour-screens STEP(1-8) OUT.png\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);

    Q_INIT_RESOURCE(icons);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QtMainExecutor executor(&app);

    char homeTemplate[] = "/tmp/nb-tour-screens-XXXXXX";
    std::string home = mkdtemp(homeTemplate);
    ArchivedProjectsViewModel archived(
        executor, {home + "/archived.tsv", home + "/Sites", home + "/sites-archive.sh"}, {});
    Observable<MountBackend> backend{MountBackend::webdavBridge};
    DriveFactsModel driveFacts(backend, StorageProvider::r2);
    SettingsWindow settings(archived, driveFacts.facts());

    QSystemTrayIcon tray{appIcon()};
    tray.show();

    QtTourPlatform platform(
        {[&tray] { return tray.geometry(); }, [&settings] { settings.present(); }});
    NoDrive drive(step == 4);
    TourTargetFinder finder(platform, drive);
    QtTourCardPanel card;
    QtTourOverlay overlay;
    QtTourKeyMonitor keys;
    auto tour = TourController::create(
        {executor, platform, finder, card, overlay, keys, [] {}, &driveFacts.facts()});

    // Give the tray time to embed the icon, then walk to the step: only the last one is shown.
    QTimer::singleShot(1500, [&] {
        tour->start();
        for (int i = 1; i < step; ++i) tour->goNext();
    });
    QTimer::singleShot(step == 4 ? 5000 : 3500, [&] {
        QScreen* screen = QGuiApplication::primaryScreen();
        bool saved = screen && screen->grabWindow(0).save(out, "PNG");
        if (!saved)
            std::fprintf(stderr, "nimbrel-storage-tour-screens: couldn't save %s\n", argv[2]);
        QCoreApplication::exit(saved ? 0 : 1);
    });
    int status = app.exec();
    waitForWorkers(std::chrono::seconds(5));
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
