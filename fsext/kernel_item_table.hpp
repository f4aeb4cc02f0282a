#pragma once

// The items the kernel holds of a mounted volume. The kernel names items by inode number, counts
// every lookup it was answered with, and forgets items with those counts; when an item's count
// drops to zero it is handed back to the volume to be reclaimed.
//
// Inode numbers are node identifiers, except that the kernel's root (1) is the tree's root (2).

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "fsext/fs_types.hpp"
#include "fsext/nimbrel_storage_volume.hpp"

namespace nimbrel {

class KernelItemTable {
public:
    static constexpr std::uint64_t kernelRootInode = 1;

    static std::uint64_t nodeIDForInode(std::uint64_t inode);
    static std::uint64_t inodeForNodeID(std::uint64_t nodeID);

    // `root` is the item activate gave; the kernel never forgets its root.
    KernelItemTable(std::shared_ptr<NimbrelStorageVolume> volume, FSItemRef root);

    // The item the kernel knows under `inode`, or null.
    FSItemRef item(std::uint64_t inode) const;
    // Counts one lookup answered with `item`, whose node is `nodeID`.
    void remember(std::uint64_t nodeID, FSItemRef item);
    // Takes back `count` lookups of `inode`; at zero the item is reclaimed.
    void forget(std::uint64_t inode, std::uint64_t count);
    // How many items the kernel holds besides the root.
    std::size_t size() const;

private:
    struct Entry {
        FSItemRef item;
        std::uint64_t lookups = 0;
    };

    const std::shared_ptr<NimbrelStorageVolume> volume_;
    const FSItemRef root_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;  // by inode
};

}  // namespace nimbrel
