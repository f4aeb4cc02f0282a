#include "mount/mount_table.hpp"

#include <cerrno>
#include <charconv>

#include "core/process_runner.hpp"
#include "platform/file_util.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo writes space, tab, line feed and backslash in names as "\ooo".
std::string unescapeMountInfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) &&
            isOctal(text[i + 2]) && isOctal(text[i + 3])) {
            int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            out.push_back(static_cast<char>(value & 0xff));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> splitOptions(std::string_view text) {
    std::vector<std::string> out;
    for (auto piece : splitNonEmpty(text, ',')) out.emplace_back(piece);
    return out;
}

bool isFuse(std::string_view fsType) {
    return fsType == "fuse" || fsType == "fuseblk" || fsType.starts_with("fuse.");
}

std::optional<uid_t> fuseOwner(std::string_view superOptions) {
    for (auto option : splitView(superOptions, ',')) {
        if (!option.starts_with("user_id=")) continue;
        option.remove_prefix(8);
        unsigned long long value = 0;
        auto [end, ec] = std::from_chars(option.data(), option.data() + option.size(), value);
        if (ec != std::errc() || end != option.data() + option.size()) return std::nullopt;
        if (value > static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

std::optional<std::vector<MountInfoRecord>> readVisibleMounts(const MountTableSource& source) {
    auto bytes = readWholeFile(source.mountInfoPath);
    if (!bytes) return std::nullopt;
    return visibleMounts(parseMountInfo(decodeUtf8Lossy(*bytes)), source.viewerUid);
}

std::string normalizedMountPath(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

}  // namespace

std::vector<MountInfoRecord> parseMountInfo(std::string_view text) {
    std::vector<MountInfoRecord> records;
    for (auto line : splitView(text, '\n')) {
        if (line.empty()) continue;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        // Fields are separated by single spaces; a source may be empty (two spaces in a row).
        std::vector<std::string_view> fields = splitView(line, ' ');
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
        MountInfoRecord record;
        record.mountPoint = unescapeMountInfo(fields[4]);
        record.options = splitOptions(fields[5]);
        record.fsType = unescapeMountInfo(fields[dash + 1]);
        record.device = unescapeMountInfo(fields[dash + 2]);
        if (dash + 3 < fields.size()) record.superOptions = unescapeMountInfo(fields[dash + 3]);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<MountInfoRecord> visibleMounts(std::vector<MountInfoRecord> records, uid_t viewer) {
    if (viewer == 0) return records;
    std::erase_if(records, [viewer](const MountInfoRecord& record) {
        if (!isFuse(record.fsType)) return false;
        auto owner = fuseOwner(record.superOptions);
        return !owner || *owner != viewer;
    });
    return records;
}

std::string displayType(const MountInfoRecord& record) {
    bool httpSource = record.device.starts_with("http://") || record.device.starts_with("https://");
    if (record.fsType == "fuse.rclone" && httpSource) return "webdav";
    return record.fsType;
}

std::string renderMountListing(const std::vector<MountInfoRecord>& records) {
    std::string out;
    for (const auto& record : records) {
        out += record.device + " on " + record.mountPoint + " (" + displayType(record);
        for (const auto& option : record.options) out += ", " + option;
        out += ")\n";
    }
    return out;
}

std::optional<std::string> mountListing(const MountTableSource& source) {
    auto records = readVisibleMounts(source);
    if (!records) return std::nullopt;
    return renderMountListing(*records);
}

MountTable currentMountTable(const MountTableSource& source) {
    auto records = readVisibleMounts(source);
    if (!records || records->empty()) return mountTableFromCommand(source);
    MountTable table;
    table.reserve(records->size());
    for (auto& record : *records) {
        std::string type = displayType(record);
        table.push_back(
            {std::move(record.device), std::move(record.mountPoint), std::move(type), {}});
    }
    return table;
}

MountTable mountTableFromCommand(const MountTableSource& source) {
    auto listing = mountListing(source);
    if (!listing) return {};
    return parseMountOutput(*listing);
}

MountTable parseMountOutput(std::string_view text) {
    MountTable table;
    for (auto line : splitView(text, '\n')) {
        if (line.empty()) continue;
        if (auto entry = parseMountLine(line)) table.push_back(std::move(*entry));
    }
    return table;
}

std::optional<MountTableEntry> parseMountLine(std::string_view line) {
    if (!line.ends_with(")")) return std::nullopt;
    std::size_t on = line.find(" on /");
    std::size_t paren = line.rfind(" (");
    if (on == std::string_view::npos || paren == std::string_view::npos || on >= paren) {
        return std::nullopt;
    }
    std::string_view list = line.substr(paren + 2, line.size() - 1 - (paren + 2));
    std::vector<std::string> pieces;
    for (auto piece : splitView(list, ',')) {
        if (!piece.empty()) pieces.emplace_back(trimmed(piece));
    }
    if (pieces.empty() || pieces.front().empty()) return std::nullopt;
    MountTableEntry entry;
    entry.device = std::string(line.substr(0, on));
    entry.mountPoint = std::string(line.substr(on + 4, paren - (on + 4)));
    entry.fsType = pieces.front();
    entry.options.assign(pieces.begin() + 1, pieces.end());
    return entry;
}

std::optional<MountTableEntry> entryForMountPoint(std::string_view path,
                                                  const MountTable& entries) {
    const std::string wanted = normalizedMountPath(path);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (normalizedMountPath(it->mountPoint) == wanted) return *it;
    }
    return std::nullopt;
}

}  // namespace nimbrel
