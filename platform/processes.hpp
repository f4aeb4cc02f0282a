#pragma once

// What /proc says of the processes of this machine: the facts that prove a process is one of
// ours (its owner, state, session and start time), its command line and its open files. Each is
// read afresh: a pid may name another process a moment later.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

struct ProcessFacts {
    uid_t uid = 0;  // the owner of /proc/<pid>
    char state = '?';
    pid_t session = 0;
    // Clock ticks after boot: tells a process from a later one given the same pid.
    unsigned long long startTime = 0;

    // A zombie its parent has not reaped yet, or dead.
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// None when the process is gone.
std::optional<ProcessFacts> processFacts(pid_t pid);

// Whether `pid` has ended: gone, or a zombie its parent has not reaped yet.
bool processEnded(pid_t pid);

// The arguments of `pid`, its command line split on NUL; empty when it is gone, has none (a
// zombie, a kernel thread) or its command line is over 1 MiB.
std::vector<std::string> processArguments(pid_t pid);

// Calls `visit` with each live process of our effective uid and what /proc says of it.
void forEachOwnProcess(const std::function<void(pid_t, const ProcessFacts&)>& visit);

struct OpenFile {
    std::string descriptor;  // its number, the name in /proc/<pid>/fd
    std::string target;      // what the link names: a path, "socket:[<inode>]", …
};

// The descriptors `pid` has open; none when it is gone or not ours to look at.
std::vector<OpenFile> openFilesOf(pid_t pid);

}  // namespace nimbrel
