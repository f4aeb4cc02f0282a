#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.hpp"

struct stat;
struct statfs;

namespace nimbrel {

// Whether a path and the file system that holds it still answer, within a time limit, without
// ever blocking the caller on a file system that has stopped answering: lstat then statfs run on a
// thread of their own; a call still stuck keeps its path "in flight", and further probes of that
// path return timedOut at once.
struct FileProbe {
    struct Outcome {
        enum class Kind { ok, failed, timedOut };
        Kind kind = Kind::ok;
        std::int32_t err = 0;  // failed only
        static Outcome ok() { return {}; }
        static Outcome failed(std::int32_t err) { return {Kind::failed, err}; }
        static Outcome timedOut() { return {Kind::timedOut, 0}; }
        bool operator==(const Outcome&) const = default;
    };

    static Outcome stat(const std::string& path, Clock::Duration timeout);
};

namespace detail {
// The system calls the probe makes, replaceable by tests that need a call that hangs.
using ProbeLstat = int (*)(const char*, struct ::stat*);
using ProbeStatfs = int (*)(const char*, struct ::statfs*);
void setProbeCalls(ProbeLstat lstatCall, ProbeStatfs statfsCall);
// Back to the real lstat and statfs.
void resetProbeCalls();
}  // namespace detail

}  // namespace nimbrel
