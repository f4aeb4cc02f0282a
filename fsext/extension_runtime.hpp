#pragma once

// What the file-system extension runs on: a shared pool of threads on which every operation
// performs its work and replies, and the log its lifecycle lines go to.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel {

// A fixed set of threads taking work from one FIFO. The threads block every signal, so signals
// reach the program's main thread.
class TaskPool {
public:
    // One thread per processor, at least two.
    static unsigned defaultThreadCount();

    explicit TaskPool(unsigned threads = defaultThreadCount());
    // Runs what is already queued, then joins the threads.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The subsystem every log line of the extension is filed under.
inline constexpr const char* kExtensionLogSubsystem = "com.radivadivivererireve.nimbrelstorage.fs";

// Info-level log lines of one category ("module", "volume").
class ExtensionLog {
public:
    virtual ~ExtensionLog() = default;
    virtual void info(std::string_view category, std::string_view message) = 0;
};

// The system log, with the subsystem as its ident and the category as a prefix of each line.
class SyslogExtensionLog : public ExtensionLog {
public:
    SyslogExtensionLog();
    ~SyslogExtensionLog() override;
    void info(std::string_view category, std::string_view message) override;
};

// One line per message, "<category>: <message>", on a descriptor (standard error in the
// foreground). Each line goes out in one write, so lines from several threads never mix.
class StreamExtensionLog : public ExtensionLog {
public:
    explicit StreamExtensionLog(int fd) : fd_(fd) {}
    void info(std::string_view category, std::string_view message) override;

private:
    int fd_;
};

// The pool is not owned: its maker keeps it until every module and volume that posts to it is
// gone, which its destructor makes sure of by running the tasks still queued (a task may hold
// the last reference to a volume).
struct ExtensionRuntime {
    TaskPool* tasks = nullptr;
    std::shared_ptr<ExtensionLog> log;
};

}  // namespace nimbrel
