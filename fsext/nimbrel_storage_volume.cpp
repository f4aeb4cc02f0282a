/*
 * Answers file-system operations from the fixed in-memory tree, each as a task on the runtime's
 * pool that ends by calling its reply. Items are handles that carry a node number: lookups hand
 * them out from a cache guarded by a lock, and later operations use the number to find the node in
 * the tree. The tree is read without the lock because nothing changes it. Operations that would
 * modify the volume reply EROFS without looking at their arguments.
 */
#include "fsext/nimbrel_storage_volume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace nimbrel {

namespace {

constexpr const char* kCategory = "volume";

FSItemType itemType(const InMemoryNode& node) {
    return node.isDirectory() ? FSItemType::directory : FSItemType::file;
}

}  // namespace

// Volumes have to be owned by a shared_ptr, because spawn() calls shared_from_this(), which throws
// for an object that has no such owner.
std::shared_ptr<NimbrelStorageVolume> NimbrelStorageVolume::make(FSVolumeIdentifier volumeID,
                                                                 FSFileName volumeName,
                                                                 ExtensionRuntime runtime) {
    return std::make_shared<NimbrelStorageVolume>(std::move(volumeID), std::move(volumeName),
                                                  std::move(runtime));
}

NimbrelStorageVolume::NimbrelStorageVolume(FSVolumeIdentifier volumeID, FSFileName volumeName,
                                           ExtensionRuntime runtime)
    : volumeID_(std::move(volumeID)),
      volumeName_(std::move(volumeName)),
      runtime_(std::move(runtime)) {}

// The captured self keeps the volume alive until the task has run, even if the caller drops its
// last reference right after the request.
void NimbrelStorageVolume::spawn(std::function<void(NimbrelStorageVolume&)> work) {
    runtime_.tasks->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// Gives null both for a null item and for an item of another type, so callers need only one check
// before they read nodeID.
const NimbrelStorageItem* NimbrelStorageVolume::ours(const FSItemRef& item) {
    return dynamic_cast<const NimbrelStorageItem*>(item.get());
}

// Repeated calls for a node give the same object until reclaimItem() drops it from the cache. The
// number is not checked against the tree; callers pass the root's number or one just found there.
FSItemRef NimbrelStorageVolume::item(std::uint64_t nodeID) {
    std::lock_guard guard(lock_);
    auto& cached = itemsByNodeID_[nodeID];
    if (!cached) cached = std::make_shared<NimbrelStorageItem>(nodeID);
    return cached;
}

FSVolumeSupportedCapabilities NimbrelStorageVolume::supportedVolumeCapabilities() const {
    FSVolumeSupportedCapabilities capabilities;
    capabilities.supportsHardLinks = false;
    capabilities.supportsSymbolicLinks = false;
    capabilities.supportsPersistentObjectIDs = true;
    capabilities.doesNotSupportVolumeSizes = false;
    capabilities.supportsHiddenFiles = false;
    return capabilities;
}

// Describes a full volume of one 4096-byte block with nothing free. The file count of 4 is the
// number of nodes the tree's constructor inserts, directories included, and has to change with it.
FSStatFSResult NimbrelStorageVolume::makeStatistics() {
    FSStatFSResult stats(kStubFileSystemTypeName);
    stats.blockSize = 4096;
    stats.ioSize = 4096;
    stats.totalBlocks = 1;
    stats.availableBlocks = 0;
    stats.freeBlocks = 0;
    stats.totalBytes = 4096;
    stats.availableBytes = 0;
    stats.freeBytes = 0;
    stats.totalFiles = 4;
    stats.freeFiles = 0;
    return stats;
}

// Fills in only the attributes the request asks for and leaves the others unset. It is used both
// for a single item and for each entry of a listing with attributes, so the two agree.
FSItemAttributes NimbrelStorageVolume::makeAttributes(const InMemoryNode& node,
                                                      const FSItemGetAttributesRequest& request) {
    using A = FSItemAttribute;
    FSItemAttributes attributes;
    const bool directory = node.isDirectory();
    if (request.isAttributeWanted(A::type)) attributes.type = itemType(node);
    if (request.isAttributeWanted(A::mode)) attributes.mode = directory ? 0755 : 0444;
    if (request.isAttributeWanted(A::linkCount)) attributes.linkCount = 1;
    if (request.isAttributeWanted(A::uid)) attributes.uid = 0;
    if (request.isAttributeWanted(A::gid)) attributes.gid = 0;
    const bool wantsSize = request.isAttributeWanted(A::size);
    const bool wantsAllocSize = request.isAttributeWanted(A::allocSize);
    if (wantsSize || wantsAllocSize) {
        // The directory test must come first, since fileContents() is empty for a directory and
        // dereferencing it would be undefined. For hello.txt both sizes are 21; the allocated size
        // is not rounded up to a block.
        std::uint64_t bytes = directory ? 0 : node.fileContents()->size();
        if (wantsSize) attributes.size = bytes;
        if (wantsAllocSize) attributes.allocSize = bytes;
    }
    if (request.isAttributeWanted(A::fileID)) attributes.fileID = node.id;
    if (request.isAttributeWanted(A::parentID)) attributes.parentID = node.parentID;
    return attributes;
}

// The root item comes from the same cache as looked-up items, so activating again gives the same
// object unless it was reclaimed in between.
void NimbrelStorageVolume::activate(FSTaskOptions, ItemReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume& v) {
        v.runtime_.log->info(kCategory, "activate");
        reply(v.item(InMemoryFileTree::rootID), 0);
    });
}

// Only logs and replies. No state records whether the volume is active or mounted, so the other
// operations do not depend on these calls.
void NimbrelStorageVolume::deactivate(FSDeactivateOptions, ErrorReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume& v) {
        v.runtime_.log->info(kCategory, "deactivate");
        reply(0);
    });
}

void NimbrelStorageVolume::mount(FSTaskOptions, ErrorReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume& v) {
        v.runtime_.log->info(kCategory, "mount");
        reply(0);
    });
}

void NimbrelStorageVolume::unmount(std::function<void()> reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume& v) {
        v.runtime_.log->info(kCategory, "unmount");
        reply();
    });
}

void NimbrelStorageVolume::synchronize(FSSyncFlags, ErrorReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(0); });
}

void NimbrelStorageVolume::getAttributes(FSItemGetAttributesRequest request, FSItemRef item,
                                         AttributesReply reply) {
    spawn([request, item = std::move(item), reply = std::move(reply)](NimbrelStorageVolume& v) {
        const auto* ourItem = ours(item);
        // EINVAL means the item is not one of this volume type's items; ENOENT below means its
        // number is not in the tree.
        if (!ourItem) return reply(std::nullopt, EINVAL);
        auto node = v.tree_.node(ourItem->nodeID);
        if (!node) return reply(std::nullopt, ENOENT);
        reply(makeAttributes(*node, request), 0);
    });
}

void NimbrelStorageVolume::setAttributes(FSItemSetAttributesRequest, FSItemRef,
                                         AttributesReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(std::nullopt, EROFS); });
}

void NimbrelStorageVolume::lookupItemNamed(FSFileName name, FSItemRef directory,
                                           NamedItemReply reply) {
    spawn([name = std::move(name), directory = std::move(directory),
           reply = std::move(reply)](NimbrelStorageVolume& v) {
        const auto* dir = ours(directory);
        if (!dir) return reply(nullptr, std::nullopt, EINVAL);
        auto text = name.string();
        // A name without a text form cannot match an entry, so it counts as not found. Looking
        // inside a file also ends in ENOENT, because child() finds nothing there.
        if (!text) return reply(nullptr, std::nullopt, ENOENT);
        auto found = v.tree_.child(*text, dir->nodeID);
        if (!found) return reply(nullptr, std::nullopt, ENOENT);
        // The reply carries the name as the tree stores it, which can differ in bytes from the
        // requested name when the two are only canonically equal.
        reply(v.item(found->id), FSFileName(found->name), 0);
    });
}

// Drops the cached item by node number, so the next lookup creates a new one. References held
// elsewhere stay usable, since an item needs only its number. An item of another type, or null, is
// ignored and still answered with success.
void NimbrelStorageVolume::reclaimItem(FSItemRef item, ErrorReply reply) {
    spawn([item = std::move(item), reply = std::move(reply)](NimbrelStorageVolume& v) {
        if (const auto* ourItem = ours(item)) {
            // The guard ends with this block, so the reply runs without the lock and may call back
            // into the volume.
            std::lock_guard guard(v.lock_);
            v.itemsByNodeID_.erase(ourItem->nodeID);
        }
        reply(0);
    });
}

// The tree has no symbolic links, and EINVAL is what readlink reports for anything that is not
// one.
void NimbrelStorageVolume::readSymbolicLink(FSItemRef, NameReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(std::nullopt, EINVAL); });
}

void NimbrelStorageVolume::createItemNamed(FSFileName, FSItemType, FSItemRef,
                                           FSItemSetAttributesRequest, NamedItemReply reply) {
    spawn(
        [reply = std::move(reply)](NimbrelStorageVolume&) { reply(nullptr, std::nullopt, EROFS); });
}

void NimbrelStorageVolume::createSymbolicLinkNamed(FSFileName, FSItemRef,
                                                   FSItemSetAttributesRequest, FSFileName,
                                                   NamedItemReply reply) {
    spawn(
        [reply = std::move(reply)](NimbrelStorageVolume&) { reply(nullptr, std::nullopt, EROFS); });
}

void NimbrelStorageVolume::createLinkToItem(FSItemRef, FSFileName, FSItemRef, NameReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(std::nullopt, EROFS); });
}

void NimbrelStorageVolume::removeItem(FSItemRef, FSFileName, FSItemRef, ErrorReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(EROFS); });
}

void NimbrelStorageVolume::renameItem(FSItemRef, FSItemRef, FSFileName, FSFileName, FSItemRef,
                                      FSItemRef, NameReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(std::nullopt, EROFS); });
}

void NimbrelStorageVolume::writeContents(std::string, FSItemRef, std::int64_t, CountReply reply) {
    spawn([reply = std::move(reply)](NimbrelStorageVolume&) { reply(0, EROFS); });
}

// A cookie names the place after the entry it came with. Without attributes the root lists "."
// with 1, ".." with 2, hello.txt with 3 and docs with 4; with attributes the dot entries are left
// out and the two children get 1 and 2. A cookie is therefore only meaningful when the listing
// resumes in the same mode.
void NimbrelStorageVolume::enumerateDirectory(FSItemRef directory, std::uint64_t cookie,
                                              std::uint64_t verifier,
                                              std::optional<FSItemGetAttributesRequest> attributes,
                                              std::shared_ptr<FSDirectoryEntryPacker> packer,
                                              VerifierReply reply) {
    spawn([directory = std::move(directory), cookie, verifier, attributes,
           packer = std::move(packer), reply = std::move(reply)](NimbrelStorageVolume& v) {
        const auto* dir = ours(directory);
        if (!dir) return reply(0, EINVAL);
        auto node = v.tree_.node(dir->nodeID);
        // A number that is missing from the tree is reported as ENOTDIR too.
        if (!node || !node->isDirectory()) return reply(0, ENOTDIR);
        auto children = v.tree_.children(node->id);

        std::uint64_t first = cookie;
        if (!attributes) {
            // When the packer refuses an entry the listing stops but still succeeds; the caller
            // resumes from the last cookie it took. Cookie 1 skips only ".", and 2 or more skips
            // both dot entries.
            if (cookie == 0 &&
                !packer->packEntry(FSFileName("."), FSItemType::directory, node->id, 1, nullptr))
                return reply(verifier, 0);
            if (cookie <= 1 && !packer->packEntry(FSFileName(".."), FSItemType::directory,
                                                  node->parentID, 2, nullptr))
                return reply(verifier, 0);
            // Cookie 3 resumes at child 1, which is docs in the root. Cookies 0 and 1 are handled
            // apart because subtracting 2 from them would wrap to a huge position.
            first = cookie <= 1 ? 0 : cookie - 2;
        }
        // A cookie at or past the end skips the loop and gives an empty, successful listing.
        for (std::uint64_t position = first; position < children.size(); ++position) {
            const auto& child = children[position];
            FSFileName name(child.name);
            bool packed;
            if (attributes) {
                // These attributes live only for this pass of the loop, so the pointer given to
                // the packer is good only during the call.
                auto childAttributes = makeAttributes(child, *attributes);
                packed = packer->packEntry(name, itemType(child), child.id, position + 1,
                                           &childAttributes);
            } else {
                packed = packer->packEntry(name, itemType(child), child.id, position + 3, nullptr);
            }
            if (!packed) break;
        }
        // The caller's verifier goes back unchanged: the tree never changes, so cookies from an
        // earlier call stay valid.
        reply(verifier, 0);
    });
}

void NimbrelStorageVolume::readFromFile(FSItemRef item, std::int64_t offset, std::int64_t length,
                                        std::shared_ptr<FSMutableFileDataBuffer> buffer,
                                        CountReply reply) {
    spawn([item = std::move(item), offset, length, buffer = std::move(buffer),
           reply = std::move(reply)](NimbrelStorageVolume& v) {
        const auto* ourItem = ours(item);
        if (!ourItem) return reply(0, EINVAL);
        auto node = v.tree_.node(ourItem->nodeID);
        // A number missing from the tree gets EISDIR as well. Past this check the node is a file,
        // so its contents can be dereferenced.
        if (!node || node->isDirectory()) return reply(0, EISDIR);
        const std::string contents = *node->fileContents();
        const auto size = static_cast<std::int64_t>(contents.size());
        // Reading at or past the end is an ordinary end of file, with 0 bytes and no error. This
        // also leaves size - offset above zero for the next step.
        if (offset < 0 || offset >= size || length <= 0) return reply(0, 0);
        // min(size, offset + length) without overflowing for a huge length.
        const std::int64_t end = length > size - offset ? size : offset + length;
        auto target = buffer->mutableBytes();
        // The buffer's size limits the count as well. Reading hello.txt at offset 16 with length
        // 100 gives an end of 21 and so 5 bytes, or 3 if the buffer holds only 3.
        const auto count =
            std::min<std::int64_t>(end - offset, static_cast<std::int64_t>(target.size()));
        // An empty buffer may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (count > 0)
            std::memcpy(target.data(), contents.data() + offset, static_cast<std::size_t>(count));
        reply(count, 0);
    });
}

}  // namespace nimbrel
