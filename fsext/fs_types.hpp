#pragma once

// The value types a file-system module and its volume exchange with whoever hosts them: items,
// names, attributes and their requests, directory-entry packers, data buffers, statistics and
// capabilities. They know nothing of FUSE; the adapter in fsext/fuse/ maps them onto it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbrel {

// An object through which the host refers to one file or directory of a volume. A volume's own
// items derive from it; an item of any other class did not come from that volume.
class FSItem {
public:
    virtual ~FSItem() = default;
};
using FSItemRef = std::shared_ptr<FSItem>;

// Item types as reported to the host.
enum class FSItemType : std::uint8_t {
    unknown = 0,
    file = 1,
    directory = 2,
};

// An entry name: bytes that may or may not be UTF-8 text.
class FSFileName {
public:
    explicit FSFileName(std::string bytes) : data_(std::move(bytes)) {}
    const std::string& data() const { return data_; }
    // The name as text; none when its bytes are not valid UTF-8.
    std::optional<std::string> string() const;
    bool operator==(const FSFileName&) const = default;

private:
    std::string data_;
};

// Attribute bits, as the host numbers them.
enum class FSItemAttribute : std::uint64_t {
    type = 1 << 0,
    mode = 1 << 1,
    linkCount = 1 << 2,
    uid = 1 << 3,
    gid = 1 << 4,
    flags = 1 << 5,
    size = 1 << 6,
    allocSize = 1 << 7,
    fileID = 1 << 8,
    parentID = 1 << 9,
    accessTime = 1 << 10,
    modifyTime = 1 << 11,
    changeTime = 1 << 12,
    birthTime = 1 << 13,
    backupTime = 1 << 14,
    addedTime = 1 << 15,
};

// Which attributes the host wants.
struct FSItemGetAttributesRequest {
    std::uint64_t wantedAttributes = 0;

    static FSItemGetAttributesRequest all() { return {~std::uint64_t{0}}; }
    bool isAttributeWanted(FSItemAttribute attribute) const {
        return (wantedAttributes & static_cast<std::uint64_t>(attribute)) != 0;
    }
};

// Attributes the host asks to change. The volume is read-only and never looks inside.
struct FSItemSetAttributesRequest {};

// An item's attributes; only those that were set are present.
struct FSItemAttributes {
    std::optional<FSItemType> type = std::nullopt;
    std::optional<std::uint32_t> mode = std::nullopt;  // permission bits only
    std::optional<std::uint32_t> linkCount = std::nullopt;
    std::optional<std::uint32_t> uid = std::nullopt;
    std::optional<std::uint32_t> gid = std::nullopt;
    std::optional<std::uint64_t> size = std::nullopt;
    std::optional<std::uint64_t> allocSize = std::nullopt;
    std::optional<std::uint64_t> fileID = std::nullopt;
    std::optional<std::uint64_t> parentID = std::nullopt;
    bool operator==(const FSItemAttributes&) const = default;
};

// Takes the entries of one directory listing as the volume produces them, until it is full.
class FSDirectoryEntryPacker {
public:
    virtual ~FSDirectoryEntryPacker() = default;
    // Adds one entry; `nextCookie` resumes the listing after it. False when the entry does not
    // fit: the listing ends there and the host resumes it later from the last accepted cookie.
    virtual bool packEntry(const FSFileName& name, FSItemType type, std::uint64_t itemID,
                           std::uint64_t nextCookie, const FSItemAttributes* attributes) = 0;
};

// The memory a read copies into; its capacity is fixed when it is made.
class FSMutableFileDataBuffer {
public:
    explicit FSMutableFileDataBuffer(std::size_t capacity) : bytes_(capacity) {}
    std::size_t length() const { return bytes_.size(); }
    std::span<char> mutableBytes() { return bytes_; }
    std::span<const char> bytes() const { return bytes_; }

private:
    std::vector<char> bytes_;
};

// What a volume reports of its size and files.
struct FSStatFSResult {
    explicit FSStatFSResult(std::string typeName) : fileSystemTypeName(std::move(typeName)) {}
    std::string fileSystemTypeName;
    std::uint64_t blockSize = 0;
    std::uint64_t ioSize = 0;
    std::uint64_t totalBlocks = 0;
    std::uint64_t availableBlocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t freeFiles = 0;
    bool operator==(const FSStatFSResult&) const = default;
};

// What a volume can do; every capability is off until the volume turns it on.
struct FSVolumeSupportedCapabilities {
    bool supportsPersistentObjectIDs = false;
    bool supportsSymbolicLinks = false;
    bool supportsHardLinks = false;
    bool supportsJournal = false;
    bool supportsActiveJournal = false;
    bool doesNotSupportRootTimes = false;
    bool supportsSparseFiles = false;
    bool supportsZeroRuns = false;
    bool supportsFastStatFS = false;
    bool supports2TBFiles = false;
    bool supportsOpenDenyModes = false;
    bool supportsHiddenFiles = false;
    bool doesNotSupportVolumeSizes = false;
    bool supports64BitObjectIDs = false;
    bool doesNotSupportImmutableFiles = false;
    bool doesNotSupportSettingFilePermissions = false;
    bool operator==(const FSVolumeSupportedCapabilities&) const = default;
};

// What the host asks a module to probe, load or unload; the module only describes it.
struct FSResource {
    std::string debugDescription;
};

// Options of a load, unload, activate or mount; ignored by this file system.
struct FSTaskOptions {
    std::vector<std::string> taskOptions;
};
enum class FSDeactivateOptions : std::uint32_t { none = 0, force = 1 };
enum class FSSyncFlags : std::int32_t { wait = 1, noWait = 2, dWait = 4 };

// Random identifiers handed out by the module, in their 36-character text form.
struct FSContainerIdentifier {
    std::string uuid;
    bool operator==(const FSContainerIdentifier&) const = default;
};
struct FSVolumeIdentifier {
    std::string uuid;
    bool operator==(const FSVolumeIdentifier&) const = default;
};

// The module's answer to a probe.
struct FSProbeResult {
    enum class Result { notRecognized, recognized, usableButLimited, usable };
    Result result = Result::notRecognized;
    std::string name;
    FSContainerIdentifier containerID;

    static FSProbeResult usable(std::string name, FSContainerIdentifier containerID) {
        return {Result::usable, std::move(name), std::move(containerID)};
    }
};

}  // namespace nimbrel
