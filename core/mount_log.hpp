#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The shared diagnostic log, "mount.log" in the state folder, written by the application and the
// helper agent. Each entry: ISO 8601 UTC time stamp, a space, the redacted message, a line feed.
// Messages quote outside text (paths, request values, script output), which must never pass for
// an entry of its own: after redaction, control characters other than line feed and tab are
// written as "\xNN" (C1 controls and the Unicode line and paragraph separators as "\u{NN}"), and
// each line of a message after its first is indented, so only an entry's first line starts with
// a time stamp.
// Appends run on one serial queue per process; lines written while an append is pending go to the
// file together, under one lock and in one write. The file is rotated to "mount.log.1" when it is
// larger than 1048576 bytes before an append (so a rotated copy may exceed that by the last batch).
// The application and the helper agent share the file; a lock file ("mount.log.lock") orders their
// appends and rotations. The lock file and the log stay open between appends. Logging never fails
// for the caller and never blocks it on file work.
//
// NIMBREL_STORAGE_LOG_DIR, when set at the first use, puts the log in that folder instead (tests
// and diagnostics; it never changes where anything else lives).
class MountLog {
public:
    static constexpr long long rotationSize = 1048576;

    static void write(std::string_view message);
    // Waits until every line written before this call has been appended.
    static void flush();
    static const std::string& filePath();
    // The file step: rotate when needed, then append finished lines (one or more, each ending in a
    // line feed) in one write. Runs on the log queue.
    static void append(const std::string& lines);
    // The same file step against any log path (the rotated copy is `path` + ".1").
    static void appendTo(const std::string& path, std::string_view lines);
    // "2026-12-16T12:54:10Z" for the current time.
    static std::string timestamp();
    // What the file shows of a (redacted) message: escaped and indented as above.
    static std::string escaped(std::string_view message);
    // A value meant for one line (a path, a request field) as a message quotes it: a line feed
    // becomes "\n" and a backslash stays as it is, so the value keeps to its line.
    static std::string singleLine(std::string_view value);
    // The indent of a message's lines after its first.
    static constexpr std::string_view continuationIndent = "    ";
};

}  // namespace nimbrel
