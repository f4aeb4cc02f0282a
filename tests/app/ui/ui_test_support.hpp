#pragma once

// Helpers of the widget suites: running the event loop until something holds, and widgets by
// object name.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <chrono>
#include <functional>

namespace nimbrel::test {

// Runs the event loop until `done` holds or `timeout` passes.
inline bool processUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The descendant of `parent` with this object name; a test failure when there is none.
template <class T = QWidget>
T* child(QWidget* parent, const char* name) {
    auto* found = parent->findChild<T*>(QLatin1String(name));
    EXPECT_TRUE(found) << "no widget named " << name;
    return found;
}

}  // namespace nimbrel::test
