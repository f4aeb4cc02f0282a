#pragma once

// A FUSE mount that never answers: nimbrel-storage-fs serving a fresh folder in the test volumes
// folder, then stopped with SIGSTOP, so every look inside waits. release() kills the server,
// which fails the waiting calls with "Transport endpoint is not connected", and detaches the
// mount. For realmount suites (it needs NB_BUNDLE_DIR and NB_TEST_VOLUMES).

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel::test {

class HungMount {
public:
    HungMount() {
        char folder[] = NB_TEST_VOLUMES "/hung-XXXXXX";
        if (!::mkdtemp(folder)) return;
        path_ = folder;
        server_ = std::make_unique<Child>(std::vector<std::string>{
            std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage-fs", "-f", path_});
        if (!server_->started() || !waitUntil([&] { return mounted(); })) return;
        stopped_ = ::kill(server_->pid(), SIGSTOP) == 0;
    }
    ~HungMount() { release(); }
    HungMount(const HungMount&) = delete;
    HungMount& operator=(const HungMount&) = delete;

    // Serving and stopped.
    bool ready() const { return stopped_; }
    const std::string& path() const { return path_; }

    void release() {
        if (server_) {
            ::kill(server_->pid(), SIGKILL);
            server_->stop();
            server_.reset();
        }
        if (!path_.empty()) {
            ::umount2(path_.c_str(), MNT_DETACH);
            ::rmdir(path_.c_str());
            path_.clear();
        }
        stopped_ = false;
    }

private:
    bool mounted() const {
        for (const auto& line : splitLines(readFile("/proc/self/mountinfo"))) {
            if (line.find(" " + path_ + " ") != std::string::npos) return true;
        }
        return false;
    }

    std::string path_;
    std::unique_ptr<Child> server_;
    bool stopped_ = false;
};

// Runs `body` on this thread. Should it still wait on `mount` after `patience`, the mount is
// released so that it returns. True when it returned without that.
inline bool returnsWhileHung(HungMount& mount, const std::function<void()>& body,
                             std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool released = false;
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, patience, [&] { return done; })) return;
        released = true;
        lock.unlock();
        mount.release();
    });
    body();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    guard.join();
    return !released;
}

}  // namespace nimbrel::test
