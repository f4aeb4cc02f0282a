#pragma once

// The main queue on the Qt event loop: posted work runs as queued calls on the GUI thread, timers
// are single-shot QTimers there.

#include <QObject>
#include <QPointer>

#include <map>
#include <mutex>

#include "platform/main_executor.hpp"

class QTimer;

namespace nimbrel {

class QtMainExecutor final : public MainExecutor {
public:
    // `context`: an object living on the GUI thread (the application object).
    explicit QtMainExecutor(QObject* context);
    ~QtMainExecutor() override;

    void post(std::function<void()> fn) override;
    TimerId postAfter(Clock::Duration delay, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    void invoke(std::function<void()> fn) override;
    bool isMainThread() const override;
    Clock& clock() override { return Clock::system(); }

private:
    QPointer<QObject> context_;
    std::mutex mutex_;
    std::map<TimerId, QTimer*> timers_;  // GUI thread only
    TimerId nextId_ = 1;
};

}  // namespace nimbrel
