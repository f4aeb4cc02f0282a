/*
 * Turns mountinfo text into lists of mounts, by two routes. currentMountTable builds entries
 * straight from each line's fields, while mountListing goes through records, drops those the
 * viewer may not see and renders the rest as text that parseMountOutput can read back.
 * MountTableWatch sits on the second route and keeps the rendered text for each viewer until its
 * generation number moves. Where both its locks are needed, listingMutex_ is taken before
 * pollMutex_.
 */
#include "mount/mount_table.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>

#include <cerrno>
#include <charconv>

#include "platform/file_util.hpp"
#include "platform/mount_info.hpp"
#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

std::vector<std::string> splitOptions(std::string_view text) {
    std::vector<std::string> out;
    for (auto piece : splitNonEmpty(text, ',')) out.emplace_back(piece);
    return out;
}

// The dot in the prefix matters: "fuse.rclone" is a FUSE mount, but "fusectl", the kernel's
// control file system, is not.
bool isFuse(std::string_view fsType) {
    return fsType == "fuse" || fsType == "fuseblk" || fsType.starts_with("fuse.");
}

// The first user_id= option decides. "rw,user_id=501,group_id=20" gives 501; an empty value,
// trailing characters as in "50x", or a number too large for uid_t gives none.
std::optional<uid_t> fuseOwner(std::string_view superOptions) {
    while (!superOptions.empty()) {
        std::size_t comma = superOptions.find(',');
        std::string_view option = superOptions.substr(0, comma);
        // Without a comma the whole rest is dropped, which ends the loop. npos + 1 would wrap to
        // 0, remove nothing and loop forever.
        superOptions.remove_prefix(comma == std::string_view::npos ? superOptions.size()
                                                                   : comma + 1);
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

// A FUSE mount whose owner can't be read is hidden from everyone but root, so a malformed user_id=
// never makes a mount visible.
bool visibleTo(std::string_view fsType, std::string_view superOptions, uid_t viewer) {
    if (viewer == 0 || !isFuse(fsType)) return true;
    auto owner = fuseOwner(superOptions);
    return owner && *owner == viewer;
}

bool isHttpSource(std::string_view device) {
    return device.starts_with("http://") || device.starts_with("https://");
}

// The table's text as UTF-8: the bytes themselves when they already are, else a decoded copy.
std::string_view asUtf8(const std::string& bytes, std::string& decoded) {
    // The caller must keep both strings alive while it uses the view, which points into `bytes`
    // here and into `decoded` after a lossy decode.
    if (isValidUtf8(bytes)) return bytes;
    decoded = decodeUtf8Lossy(bytes);
    return decoded;
}

std::optional<std::vector<MountInfoRecord>> readVisibleMounts(const MountTableSource& source) {
    auto bytes = readWholeFile(source.mountInfoPath);
    if (!bytes) return std::nullopt;
    std::string decoded;
    return visibleMounts(parseMountInfo(asUtf8(*bytes, decoded)), source.viewerUid);
}

std::string_view normalizedMountPath(std::string_view path) {
    // The size check keeps the root "/" from becoming an empty path.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::vector<MountInfoRecord> parseMountInfo(std::string_view text) {
    std::vector<MountInfoRecord> records;
    forEachMountInfoLine(text, [&](const MountInfoFields& fields) {
        MountInfoRecord record;
        // Names are unescaped only after the line is split into fields: mountinfo writes a space
        // in a name as \040, and a real space would look like a field separator.
        record.mountPoint = unescapeMountInfo(fields.mountPoint);
        record.options = splitOptions(fields.options);
        record.fsType = unescapeMountInfo(fields.fsType);
        record.device = unescapeMountInfo(fields.device);
        record.superOptions = unescapeMountInfo(fields.superOptions);
        records.push_back(std::move(record));
    });
    return records;
}

std::vector<MountInfoRecord> visibleMounts(std::vector<MountInfoRecord> records, uid_t viewer) {
    std::erase_if(records, [viewer](const MountInfoRecord& record) {
        return !visibleTo(record.fsType, record.superOptions, viewer);
    });
    return records;
}

std::string displayType(const MountInfoRecord& record) {
    if (record.fsType == "fuse.rclone" && isHttpSource(record.device)) return "webdav";
    return record.fsType;
}

// A record for "srv:/d" at "/m" of type nfs4 with options rw and nosuid becomes "srv:/d on /m
// (nfs4, rw, nosuid)". parseMountLine relies on this shape.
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

MountTableWatch::MountTableWatch(std::string mountInfoPath) : path_(std::move(mountInfoPath)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct statfs info {};
    // The check asks the opened descriptor, not the path, whether it belongs to procfs, because
    // the change reports that generation() polls for come from there.
    kernelTable_ = fd_ >= 0 && ::fstatfs(fd_, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
    if (!kernelTable_ && fd_ >= 0) {
        ::close(fd_);
        // Reset so that the destructor doesn't close this number again, when it may already belong
        // to another open file.
        fd_ = -1;
    }
}

MountTableWatch::~MountTableWatch() {
    if (fd_ >= 0) ::close(fd_);
}

MountTableWatch& MountTableWatch::of(const std::string& mountInfoPath) {
    // Never destroyed: any thread may ask until the process ends.
    static auto* const mutex = new std::mutex;
    static auto* const watches = new std::map<std::string, std::unique_ptr<MountTableWatch>>;
    std::lock_guard lock(*mutex);
    // Looking up and creating under one lock gives each path a single watch. Entries are not
    // erased, so the returned reference stays valid.
    auto& watch = (*watches)[mountInfoPath];
    if (!watch) watch = std::make_unique<MountTableWatch>(mountInfoPath);
    return *watch;
}

std::uint64_t MountTableWatch::generation() {
    std::lock_guard lock(pollMutex_);
    // Every look gets a new number, so listing() never finds its cached text current and reads the
    // file again.
    if (!kernelTable_) return ++generation_;
    // The kernel reports a change once per descriptor, and the report stays until it is polled.
    pollfd changed{fd_, POLLPRI, 0};
    int n;
    // The zero timeout makes this a question, not a wait. An interrupted poll is repeated, since
    // it says nothing about the table and would be counted as a change below.
    do {
        n = ::poll(&changed, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 0) ++generation_;  // a change, or an error that leaves nothing known
    return generation_;
}

std::shared_ptr<const std::string> MountTableWatch::listing(uid_t viewer) {
    std::lock_guard lock(listingMutex_);
    // The generation is taken before the read: a change during the read shows at the next look.
    const std::uint64_t now = generation();
    // Each viewer remembers the generation its text was read at, because the kernel's report is
    // used up by the first poll. If two viewers hold text from generation 1 and a mount moves it
    // to 2, the first to ask rereads, and the second still sees 1 against 2 and rereads too.
    Listing& cached = listings_[viewer];
    // A failed read leaves null text, so the next call tries again even at the same generation.
    if (cached.text && cached.generation == now) return cached.text;
    MountTableSource source{path_, viewer};
    auto text = mountListing(source);
    cached.generation = now;
    cached.text = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
    return cached.text;
}

std::shared_ptr<const std::string> cachedMountListing(const MountTableSource& source) {
    return MountTableWatch::of(source.mountInfoPath).listing(source.viewerUid);
}

MountTable currentMountTable(const MountTableSource& source) {
    auto bytes = readWholeFile(source.mountInfoPath);
    if (!bytes) return mountTableFromCommand(source);
    std::string decoded;
    MountTable table;
    // Entries are made straight from the line's fields: only the three names are copied.
    forEachMountInfoLine(asUtf8(*bytes, decoded), [&](const MountInfoFields& fields) {
        // Without a backslash there is nothing to unescape, so the raw views are checked and a
        // hidden mount costs no copies.
        if (fields.superOptions.find('\\') == std::string_view::npos &&
            fields.fsType.find('\\') == std::string_view::npos) {
            if (!visibleTo(fields.fsType, fields.superOptions, source.viewerUid)) return;
        } else if (!visibleTo(unescapeMountInfo(fields.fsType),
                              unescapeMountInfo(fields.superOptions), source.viewerUid)) {
            return;
        }
        MountTableEntry& entry = table.emplace_back();
        entry.device = unescapeMountInfo(fields.device);
        entry.mountPoint = unescapeMountInfo(fields.mountPoint);
        entry.fsType = unescapeMountInfo(fields.fsType);
        // Must agree with displayType, or this table and the rendered listing would name the same
        // mount differently.
        if (entry.fsType == "fuse.rclone" && isHttpSource(entry.device)) entry.fsType = "webdav";
    });
    return table;
}

// Runs no program: the listing is rendered from source.mountInfoPath and parsed back.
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
    // The first " on /" and the last " (" are the borders, so a mount point such as "/m/a (1)"
    // stays whole. In "srv:/d on /m/a (nfs4, rw)" they sit at 6 and 14; the mount point starts at
    // 6 + 4, on its slash, and runs for 4 characters.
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
    // The first piece is the type, so "()" and "( , rw)" are rejected: one leaves no piece, the
    // other a blank first one.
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
    const std::string_view wanted = normalizedMountPath(path);
    // Searched from the back because the table keeps the order of its lines, with a later mount on
    // the same folder further down.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (normalizedMountPath(it->mountPoint) == wanted) return *it;
    }
    return std::nullopt;
}

}  // namespace nimbrel
