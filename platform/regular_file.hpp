#pragma once

// Reading a whole file from a place the user can change (their settings, lists other tools
// write) without trusting what is there: a FIFO would block the open for ever, a link to
// /dev/zero would grow the process without end, a huge file would stall the caller.

#include <cstddef>
#include <string>

namespace nimbrel {

struct RegularFileRead {
    enum class Status {
        ok,          // `data` holds the whole file
        missing,     // nothing at the path (ENOENT)
        notRegular,  // a FIFO, a device, a socket or a folder (a link to a plain file is fine)
        tooLarge,    // larger than the limit
        failed,      // any other error: `error` holds the errno
    };
    Status status = Status::failed;
    int error = 0;
    std::string data;

    bool ok() const { return status == Status::ok; }
    // Why the file was not read, to follow its path in a log line ("is a FIFO, not a plain
    // file", "is larger than 8 MiB", "can't be read: Permission denied").
    std::string reason() const;
    // What the path turned out to be when it was not a plain file ("a FIFO", "a folder", …).
    std::string kind;
    std::size_t limit = 0;
};

// The largest settings file, list or similar file read from a user's folders.
inline constexpr std::size_t kUserFileSizeLimit = std::size_t{8} << 20;

// Opens `path` without blocking (O_NONBLOCK, close-on-exec), reads it only when it is a regular
// file of at most `limit` bytes (checked before and while reading, so a file that grows is
// caught too).
RegularFileRead readRegularFile(const std::string& path, std::size_t limit = kUserFileSizeLimit);

}  // namespace nimbrel
