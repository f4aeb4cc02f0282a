#pragma once

#include <stop_token>
#include <string>

#include "core/process_runner.hpp"
#include "platform/clock.hpp"

namespace nimbrel {

// The programs that unmount a FUSE mount: root uses umount, everyone else fusermount3.
struct UnmountTools {
    std::string umount = "/usr/bin/umount";
    std::string fusermount = "/usr/bin/fusermount3";
};

// Unmounts `mountPoint` with the tool this user may use. `lazy` detaches even a busy or dead
// mount (umount -l, fusermount3 -uz).
ProcessResult runUnmountTool(const UnmountTools& tools, bool asRoot, const std::string& mountPoint,
                             bool lazy, Clock::Duration timeLimit, std::stop_token stop);

}  // namespace nimbrel
