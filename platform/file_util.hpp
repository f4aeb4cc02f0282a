#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The folder that holds `path` ("." for a bare name, "/" for a top-level entry).
std::string parentDirectory(const std::string& path);

// The text after the last "/", trailing slashes ignored; the whole text when it has none.
std::string_view lastPathComponent(std::string_view path);

// Creates `dir` and any missing parents with mode 0700. True when it exists as a folder after.
bool makePrivateDirectories(const std::string& dir);

// Reads the whole file through a close-on-exec descriptor. On failure returns nothing and, when
// `error` is given, stores the errno there (ENOENT for a missing file).
std::optional<std::string> readWholeFile(const std::string& path, int* error = nullptr);

// Reads `fd` to its end into `out`, retrying EINTR. Returns 0, the errno of a failed read, or
// EFBIG as soon as `out` would grow past `limit` bytes.
int readToEnd(int fd, std::string& out, std::size_t limit = static_cast<std::size_t>(-1));

// Writes all of `data`, retrying short writes and EINTR. False on any other error.
bool writeAll(int fd, std::string_view data);

}  // namespace nimbrel
