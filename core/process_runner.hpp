#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace nimbrel {

using Environment = std::map<std::string, std::string>;

struct ProcessResult {
    // The exit status when the program exited on its own; absent after a launch failure, a
    // time-out, a cancellation, a death by signal, or when no output file could be made.
    std::optional<std::int32_t> status;
    // Standard output and standard error together, in the order written, decoded as UTF-8 with
    // invalid sequences replaced, followed by a note for the cases above.
    std::string output;
    bool operator==(const ProcessResult&) const = default;
};

// The fixed search path the script launches use.
inline constexpr const char* kScriptSearchPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Our environment with PATH set to kScriptSearchPath, then every entry of `extra` over it.
Environment processEnvironment(const Environment& extra = {});

// How a child's process group relates to the life of this process.
enum class ChildScope {
    // A process group of its own that outlives us. No program of ours starts one: a child that
    // must outlive us runs in its own session (ownSession).
    group,
    // The default: a process group of its own that is killed (SIGKILL) when this process ends,
    // however it ends, while the run is going on: the program runs under a small supervisor of
    // ours that leads the group and kills it when we end (a parent-death signal, checked against
    // our pid, so the end of the thread that started the run does not count); a guard beside it
    // kills the group when the supervisor dies or we end, and the run kills what is left of the
    // group when the supervisor dies by a signal (see core/supervisor/supervisor_main.cpp for the
    // cases each of them alone covers). Exit status and death by signal come back as the
    // program's own. What the program leaves in a session of its own (a mount daemon) stays, and
    // so does what it leaves in its group once it has exited (a file manager that xdg-open
    // started).
    endsWithUs,
    // A session of its own, so that it runs to its end after we have gone and no signal of our
    // terminal reaches it.
    ownSession,
};

// The program every run starts through, in the bundle's bin/: it sets the descriptor limit and
// the signal state the child gets before the child exists, and supervises the runs of
// ChildScope::endsWithUs.
inline constexpr const char* kSupervisorProgramName = "nimbrel-storage-supervisor";

// The supervisor program's command line in its "exec" mode, up to the program it starts: for a
// launch made outside run() (core/detached_launch.hpp) that gives its program what run() gives it,
// a clean signal state and the descriptor limit this program started with; the program then
// replaces the supervisor, and a launch error comes back through supervisor::launchErrorFd. None
// when the supervisor program is missing.
std::optional<std::vector<std::string>> supervisorExecPrefix();

// Runs outside programs with a time limit. Never throws.
//
// Each child ends with us unless its run asks otherwise (ChildScope; the restore of an archived
// project does, which must finish after we have gone, and the WebDAV drive's rclone mount, whose
// daemon stays in its group).
//
// Each child gets stdin from /dev/null, its own process group, and stdout+stderr into one private
// temp file ("nimbrelstorage-<UUID>.out", 0600, created exclusively, removed after the run). A
// time-out or a stop request sends SIGTERM to the child's group and SIGKILL to the group after
// the grace; children are always reaped, also after run() has returned.
//
// The output file is held under an exclusive flock for as long as any process of the run keeps
// it open (the child's stdout and stderr share that lock), so a file whose lock is free belongs to
// a run that no longer exists: removeStaleOutputFiles() deletes those.
class ProcessRunner {
public:
    static constexpr Clock::Duration killGrace = std::chrono::seconds(5);

    // `environment` absent: the child inherits ours; present: it is the child's whole environment.
    static ProcessResult run(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::optional<Environment>& environment, Clock::Duration timeout,
                             std::stop_token stop = {}, ChildScope scope = ChildScope::endsWithUs);

    // For a program's start, before any thread: SIGCHLD back to its default action (ignored, as
    // whoever started us may have left it, children would be reaped unseen and no run would hear
    // its program end), and the descriptor limit raised to the hard one, since every connection
    // costs one. Children get back the limit the program started with, set before they start.
    static void prepareProgram();

    // Deletes the output files in the temp folder that are ours and that no live run holds (left by
    // a process that was killed, or by a run that outlived its program); returns how many. For a
    // program's start, on a worker: it reads the whole temp folder.
    static int removeStaleOutputFiles();

    // The note that ends the output of a run of `executable` that was cancelled.
    static std::string cancellationNote(const std::string& executable);
};

}  // namespace nimbrel
