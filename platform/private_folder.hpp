#pragma once

#include <optional>
#include <string>

namespace nimbrel {

// Whether `dir` is a folder that others can't tamper with: it is opened without following a link
// and checked through that descriptor, so what is checked is what is used. It must be a folder
// (not a link), ours, writable and searchable by us and by neither group nor others. With
// `tighten`, one that passes is also set to 0700. Nothing when it passes, else why not:
// "<dir> is a symbolic link, not a folder", "<dir> is not a folder", "<dir> belongs to another
// user", "<dir> is writable by group or others" or "<dir>: <system error>".
std::optional<std::string> checkPrivateFolder(const std::string& dir, bool tighten = false);

}  // namespace nimbrel
