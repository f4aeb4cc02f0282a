#pragma once

// Paths of files on the drive: the lexical normaliser with which paths are compared with the
// mount point, the mount-point test, and the reading of the paths a file manager hands over.
// None of these touches the file system: a stat on a hung FUSE mount would block for ever.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A leading "~" or "~/" expanded to the real home folder, "." components and repeated
// separators dropped, ".." resolved against the component before it (absolute paths only; at
// the root it stays at the root), no trailing separator. "/" stays "/", "" stays "".
std::string normalizePath(std::string_view path);

// Whether `path`, normalised, is the normalised mount path or lies below it. Textual and
// case-sensitive; nothing is ever under "/" or an empty mount path.
bool isUnderMount(std::string_view path, std::string_view mountPath);

// The local path of a "file:" URI ("file:///a/b%20c", "file://localhost/a", "file:/a"),
// percent-decoded, without query or fragment. None for another host, a malformed escape, a
// decoded NUL, or no path.
std::optional<std::string> filePathFromURI(std::string_view uri);

// The paths of a pin or evict request from a file manager: each argument is a "file:" URI or a
// plain path. URIs win: when there are any and all of them read, their paths in order;
// otherwise the plain paths, when there are any; otherwise none.
std::optional<std::vector<std::string>> serviceRequestPaths(
    const std::vector<std::string>& arguments);

}  // namespace nimbrel
