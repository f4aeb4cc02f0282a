#include "core/script_keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "core/script_keeper_loop.hpp"
#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace nimbrel {

namespace {

// "+PID PATH" or "-PID".
std::string message(char kind, pid_t group, const std::string* path = nullptr) {
    std::string text(1, kind);
    text += std::to_string(group);
    if (path) {
        text += ' ';
        text += *path;
    }
    return text;
}

}  // namespace

ScriptKeeper& ScriptKeeper::shared() {
    // Never destroyed: the watching thread may outlive static destruction.
    static ScriptKeeper* keeper = new ScriptKeeper;
    return *keeper;
}

bool ScriptKeeper::start(const std::string& program) {
    std::lock_guard lock(mutex_);
    if (started_) return true;
    program_ = program;
    if (!spawnLocked()) return false;
    try {
        std::thread([this] { watch(); }).detach();
    } catch (const std::system_error&) {
        // Without a watcher a killed keeper would go unnoticed: no keeper at all then.
        ::close(socket_);
        socket_ = -1;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return false;
    }
    started_ = true;
    return true;
}

bool ScriptKeeper::running() const {
    std::lock_guard lock(mutex_);
    return started_;
}

pid_t ScriptKeeper::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

bool ScriptKeeper::spawnLocked() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, ends[1], keeper::socketFd);
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, keeper::socketFd + 1);
    // A group of its own: a signal to our group (a terminal's ^C) ends us, and the keeper then
    // does its work.
    if (!err) err = setCleanSignalsAndOwnGroup(attr);
    // The groups still kept (a keeper that replaces one that died) are queued before it starts:
    // once it runs it has the whole list, and nothing is lost should we end right then. What
    // does not fit in the socket's buffer follows once it reads.
    socket_ = ends[0];
    auto unsent = kept_.begin();
    for (; !err && unsent != kept_.end(); ++unsent) {
        const std::string text = message('+', unsent->first, &unsent->second);
        if (text.size() <= keeper::maxMessage &&
            ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            break;
    }
    std::vector<char*> argv{program_.data(), const_cast<char*>("keep"), nullptr};
    pid_t pid = 0;
    if (!err) err = posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (err) {
        ::close(ends[0]);
        socket_ = -1;
        return false;
    }
    pid_ = pid;
    startedAt_ = std::chrono::steady_clock::now();
    // The new keeper reads these as it starts (or ends, and the send fails).
    for (; unsent != kept_.end(); ++unsent)
        sendLocked(message('+', unsent->first, &unsent->second), /*mayWait=*/true);
    return true;
}

void ScriptKeeper::sendLocked(const std::string& text, bool mayWait) {
    // A keeper that has gone is replaced by the watcher, which sends the whole list again.
    if (socket_ < 0 || text.size() > keeper::maxMessage) return;
    const int flags = MSG_NOSIGNAL | (mayWait ? 0 : MSG_DONTWAIT);
    while (::send(socket_, text.data(), text.size(), flags) < 0) {
        if (errno == EINTR) continue;
        // A keeper that stopped reading would hold up every run waiting here: it is replaced,
        // and its replacement gets the whole list.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && pid_ > 0) ::kill(pid_, SIGKILL);
        return;
    }
}

void ScriptKeeper::keep(pid_t group, const std::string& outputPath) {
    std::lock_guard lock(mutex_);
    kept_[group] = outputPath;
    sendLocked(message('+', group, &outputPath));
}

void ScriptKeeper::release(pid_t group) {
    std::lock_guard lock(mutex_);
    if (kept_.erase(group) == 0) return;
    sendLocked(message('-', group));
}

void ScriptKeeper::watch() {
    for (;;) {
        if (pid_t pid = this->pid(); pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        bool replaced = false;
        {
            std::unique_lock lock(mutex_);
            // A keeper that ends as soon as it starts is not started again at once, over and over.
            const auto lived = std::chrono::steady_clock::now() - startedAt_;
            if (lived < std::chrono::seconds(1)) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::seconds(1) - lived);
                lock.lock();
            }
            if (socket_ >= 0) ::close(socket_);
            socket_ = -1;
            pid_ = 0;
            replaced = spawnLocked();
        }
        // Tried again shortly; the scripts run on meanwhile.
        if (!replaced) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace nimbrel
