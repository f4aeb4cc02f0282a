#pragma once

// The keeper of the scripts that end with the program that runs them, when that program starts
// them itself (see ProcessRunner::keepScriptsWithKeeper): one process for all of them, started
// once. The program tells it, over a packet socket, each script's process group and output file
// as the script starts and again when it has finished with the group; when the program ends,
// however it ends, its end of the socket closes, and the keeper kills every group still listed
// and removes their output files. libc only, like the supervisor whose program it shares.

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::keeper {

// The keeper's end of the socket.
inline constexpr int socketFd = 3;
// Each message is one packet: "+PID OUTPUT-PATH" (the group of PID is kept) or "-PID" (released).
inline constexpr std::size_t maxMessage = 4096 + 32;

[[noreturn]] inline void run() {
    struct Kept {
        pid_t group;
        char* path;
    };
    Kept* kept = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    ::syscall(SYS_close_range, socketFd + 1, ~0U, 0);
    static char message[maxMessage + 1];
    for (;;) {
        ssize_t n = ::recv(socketFd, message, maxMessage, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program has gone
        message[n] = '\0';
        char* end = nullptr;
        long pid = std::strtol(message + 1, &end, 10);
        if (pid <= 0 || end == message + 1) continue;
        if (message[0] == '+' && *end == ' ') {
            if (count == capacity) {
                std::size_t grown = capacity ? capacity * 2 : 16;
                auto* larger = static_cast<Kept*>(std::realloc(kept, grown * sizeof(Kept)));
                if (!larger) {
                    // Out of memory: this group at least is not left behind.
                    ::kill(static_cast<pid_t>(-pid), SIGKILL);
                    continue;
                }
                kept = larger;
                capacity = grown;
            }
            kept[count++] = {static_cast<pid_t>(pid), ::strdup(end + 1)};
        } else if (message[0] == '-' && *end == '\0') {
            for (std::size_t i = 0; i < count; ++i) {
                if (kept[i].group != pid) continue;
                std::free(kept[i].path);
                kept[i] = kept[--count];
                break;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        ::kill(-kept[i].group, SIGKILL);
        if (kept[i].path) ::unlink(kept[i].path);
    }
    ::_exit(0);
}

}  // namespace nimbrel::keeper
