/*
 * Keeps one counted entry per inode, apart from the root, which is held separately and never
 * counted. Lookups raise the count and forgets lower it under one mutex, and the forget that uses
 * up the count passes the item to the volume.
 */
#include "fsext/kernel_item_table.hpp"

#include <utility>

namespace nimbrel {

std::uint64_t KernelItemTable::nodeIDForInode(std::uint64_t inode) {
    return inode == kernelRootInode ? InMemoryFileTree::rootID : inode;
}

std::uint64_t KernelItemTable::inodeForNodeID(std::uint64_t nodeID) {
    return nodeID == InMemoryFileTree::rootID ? kernelRootInode : nodeID;
}

KernelItemTable::KernelItemTable(std::shared_ptr<NimbrelStorageVolume> volume, FSItemRef root)
    : volume_(std::move(volume)), root_(std::move(root)) {}

FSItemRef KernelItemTable::item(std::uint64_t inode) const {
    if (inode == kernelRootInode) return root_;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(inode);
    return it == entries_.end() ? nullptr : it->second.item;
}

void KernelItemTable::remember(std::uint64_t nodeID, FSItemRef item) {
    auto inode = inodeForNodeID(nodeID);
    if (inode == kernelRootInode) return;
    std::lock_guard lock(mutex_);
    // A first lookup creates the entry with a count of 0, which the increment below turns into 1.
    auto& entry = entries_[inode];
    // A lookup racing a forget may bring a newer item of the same node; the kernel counts
    // lookups per inode, so the count carries over to it.
    entry.item = std::move(item);
    ++entry.lookups;
}

void KernelItemTable::forget(std::uint64_t inode, std::uint64_t count) {
    if (inode == kernelRootInode) return;
    FSItemRef released;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(inode);
        if (it == entries_.end()) return;
        // With 3 lookups held, forgetting 2 leaves 1. A count equal to or above what is held
        // removes the entry, so the unsigned subtraction cannot wrap.
        if (it->second.lookups > count) {
            it->second.lookups -= count;
            return;
        }
        // The item is moved out so that the volume is called after the mutex is released.
        released = std::move(it->second.item);
        entries_.erase(it);
    }
    volume_->reclaimItem(std::move(released), [](int) {});
}

std::size_t KernelItemTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace nimbrel
