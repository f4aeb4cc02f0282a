#pragma once

// Reading a user's file that may lie on a mount that has stopped answering (a settings file
// linked into a network folder, a list kept in a synced home): the read runs on a thread of its
// own and the caller waits only so long.

#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/regular_file.hpp"

namespace nimbrel {

// readRegularFile(path) on a thread of its own. None when it has not finished within `timeout`;
// the thread then goes on alone until the file system answers, and its result is dropped.
std::optional<RegularFileRead> readRegularFileWithin(const std::string& path,
                                                     Clock::Duration timeout);

}  // namespace nimbrel
