// The smallest Qt Widgets tray application: an icon with a one-item menu, nothing else. The idle
// benchmark sets its wake-ups beside ours; the cold-start benchmark its start, for which it
// writes one byte on the descriptor NB_BENCH_LOOP_FD names at its event loop's first turn.

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkBlue);
    QSystemTrayIcon tray{QIcon(pixmap)};
    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app,
                     &QApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();
    if (const char* fd = std::getenv("NB_BENCH_LOOP_FD")) {
        QTimer::singleShot(0, [fd = std::atoi(fd)] {
            [[maybe_unused]] auto written = ::write(fd, "1", 1);
            ::close(fd);
        });
    }
    return app.exec();
}
