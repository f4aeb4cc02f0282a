#pragma once

// Lines of the kernel's mount table, /proc/self/mountinfo:
//   id parent major:minor root mount-point options [optional...] - type source super-options
// Fields are separated by single spaces; a source may be empty (two spaces in a row). Names have
// space, tab, line feed and backslash written as "\ooo" ("\040" for a space).

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The fields of one mountinfo line, still escaped as the kernel writes them.
struct MountInfoFields {
    std::string_view mountId;
    std::string_view parentId;
    std::string_view deviceNumber;  // "major:minor"
    std::string_view root;
    std::string_view mountPoint;
    std::string_view options;
    std::string_view fsType;
    std::string_view device;  // the source: device, server share or file-system name
    std::string_view superOptions;
};

// The fields of `line`; none for a line without that shape.
std::optional<MountInfoFields> splitMountInfoLine(std::string_view line);

// A field with its "\ooo" escapes decoded; a backslash without three octal digits stays as is.
std::string unescapeMountInfo(std::string_view field);

// Calls `visit` with the fields of every well-formed line of `text`, in order.
template <class Visit>
void forEachMountInfoLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        if (auto fields = splitMountInfoLine(line)) visit(*fields);
    }
}

}  // namespace nimbrel
