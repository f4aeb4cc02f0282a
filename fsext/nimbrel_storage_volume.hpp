#pragma once

// The read-only stub volume and its items. Every operation takes its own references to its
// arguments, returns at once and answers exactly once through its reply, from a task on the
// runtime's pool: with the result and error 0, or with an empty result and a POSIX error number.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fsext/extension_runtime.hpp"
#include "fsext/fs_types.hpp"
#include "fsext/in_memory_file_tree.hpp"

namespace nimbrel {

// The item standing for one node of the tree. Items are told apart by identity only.
class NimbrelStorageItem : public FSItem {
public:
    explicit NimbrelStorageItem(std::uint64_t nodeID) : nodeID(nodeID) {}
    const std::uint64_t nodeID;
};

// The type name the volume's statistics report.
inline constexpr const char* kStubFileSystemTypeName = "NimbrelStorage";

class NimbrelStorageVolume : public std::enable_shared_from_this<NimbrelStorageVolume> {
public:
    using ErrorReply = std::function<void(int error)>;
    using ItemReply = std::function<void(FSItemRef item, int error)>;
    using AttributesReply = std::function<void(std::optional<FSItemAttributes>, int error)>;
    using NamedItemReply =
        std::function<void(FSItemRef item, std::optional<FSFileName> name, int error)>;
    using NameReply = std::function<void(std::optional<FSFileName> name, int error)>;
    using VerifierReply = std::function<void(std::uint64_t verifier, int error)>;
    using CountReply = std::function<void(std::int64_t count, int error)>;

    // Volumes are shared: every running operation keeps its volume alive.
    static std::shared_ptr<NimbrelStorageVolume> make(FSVolumeIdentifier volumeID,
                                                      FSFileName volumeName,
                                                      ExtensionRuntime runtime);

    const FSVolumeIdentifier& volumeID() const { return volumeID_; }
    const FSFileName& volumeName() const { return volumeName_; }

    std::uint32_t maximumLinkCount() const { return 1; }
    std::uint32_t maximumNameLength() const { return 255; }
    bool restrictsOwnershipChanges() const { return true; }
    bool truncatesLongNames() const { return false; }
    // A new value on every read.
    FSVolumeSupportedCapabilities supportedVolumeCapabilities() const;
    FSStatFSResult volumeStatistics() const { return makeStatistics(); }

    void activate(FSTaskOptions options, ItemReply reply);
    void deactivate(FSDeactivateOptions options, ErrorReply reply);
    void mount(FSTaskOptions options, ErrorReply reply);
    void unmount(std::function<void()> reply);
    void synchronize(FSSyncFlags flags, ErrorReply reply);

    void getAttributes(FSItemGetAttributesRequest request, FSItemRef item, AttributesReply reply);
    void setAttributes(FSItemSetAttributesRequest request, FSItemRef item, AttributesReply reply);
    void lookupItemNamed(FSFileName name, FSItemRef directory, NamedItemReply reply);
    void reclaimItem(FSItemRef item, ErrorReply reply);
    void readSymbolicLink(FSItemRef item, NameReply reply);

    void createItemNamed(FSFileName name, FSItemType type, FSItemRef directory,
                         FSItemSetAttributesRequest attributes, NamedItemReply reply);
    void createSymbolicLinkNamed(FSFileName name, FSItemRef directory,
                                 FSItemSetAttributesRequest attributes, FSFileName contents,
                                 NamedItemReply reply);
    void createLinkToItem(FSItemRef item, FSFileName name, FSItemRef directory, NameReply reply);
    void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, ErrorReply reply);
    void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName,
                    FSFileName destinationName, FSItemRef destinationDirectory, FSItemRef overItem,
                    NameReply reply);

    // Lists a directory from `cookie`. Without `attributes` the listing starts with "." and ".."
    // and the cookie counts them; with it there are no dot entries and each entry carries the
    // child's attributes. Each packed entry carries the cookie of the entry after it.
    void enumerateDirectory(FSItemRef directory, std::uint64_t cookie, std::uint64_t verifier,
                            std::optional<FSItemGetAttributesRequest> attributes,
                            std::shared_ptr<FSDirectoryEntryPacker> packer, VerifierReply reply);
    void readFromFile(FSItemRef item, std::int64_t offset, std::int64_t length,
                      std::shared_ptr<FSMutableFileDataBuffer> buffer, CountReply reply);
    void writeContents(std::string contents, FSItemRef item, std::int64_t offset, CountReply reply);

    // The attributes of `node` that `request` wants; flags and time stamps are never set.
    static FSItemAttributes makeAttributes(const InMemoryNode& node,
                                           const FSItemGetAttributesRequest& request);
    static FSStatFSResult makeStatistics();

    NimbrelStorageVolume(FSVolumeIdentifier volumeID, FSFileName volumeName,
                         ExtensionRuntime runtime);

private:
    // Runs `work` on the pool with this volume kept alive.
    void spawn(std::function<void(NimbrelStorageVolume&)> work);
    // The item as one of ours; null for an item of another class (or none).
    static const NimbrelStorageItem* ours(const FSItemRef& item);
    // The cached item of a node, made on first use. Takes `lock_` for the one access.
    FSItemRef item(std::uint64_t nodeID);

    const FSVolumeIdentifier volumeID_;
    const FSFileName volumeName_;
    const ExtensionRuntime runtime_;
    const InMemoryFileTree tree_;
    std::mutex lock_;  // guards itemsByNodeID_ and nothing else
    std::unordered_map<std::uint64_t, std::shared_ptr<NimbrelStorageItem>> itemsByNodeID_;
};

}  // namespace nimbrel
