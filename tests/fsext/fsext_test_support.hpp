#pragma once

// Fixtures shared by the stub file system's suites: a log and a packer that record what they
// are given, an item of a class the volume does not know, and waits for replies.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fsext/await_reply.hpp"
#include "fsext/extension_runtime.hpp"
#include "fsext/fs_types.hpp"
#include "fsext/nimbrel_storage_volume.hpp"

namespace nimbrel::test {

// Log lines and replies in the order they happened, as "<category>: <message>" and
// "reply <what>".
class EventRecord {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class RecordingLog : public ExtensionLog {
public:
    explicit RecordingLog(std::shared_ptr<EventRecord> record) : record_(std::move(record)) {}
    void info(std::string_view category, std::string_view message) override {
        record_->add(std::string(category) + ": " + std::string(message));
    }

private:
    std::shared_ptr<EventRecord> record_;
};

struct PackedEntry {
    std::string name;
    FSItemType type;
    std::uint64_t itemID;
    std::uint64_t nextCookie;
    std::optional<FSItemAttributes> attributes;
};

// Accepts the first `capacity` entries it is offered and refuses every later one.
class RecordingPacker : public FSDirectoryEntryPacker {
public:
    explicit RecordingPacker(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}
    bool packEntry(const FSFileName& name, FSItemType type, std::uint64_t itemID,
                   std::uint64_t nextCookie, const FSItemAttributes* attributes) override {
        ++offered;
        if (entries.size() >= capacity_) return false;
        std::optional<FSItemAttributes> copy;
        if (attributes) copy = *attributes;
        entries.push_back({name.data(), type, itemID, nextCookie, copy});
        return true;
    }
    std::vector<PackedEntry> entries;
    std::size_t offered = 0;

private:
    std::size_t capacity_;
};

// An item that did not come from our volume.
class ForeignItem : public FSItem {};

// A pool and a recording log for one test; declare it before the modules and volumes it runs.
struct RecordedRuntime {
    std::shared_ptr<EventRecord> record = std::make_shared<EventRecord>();
    TaskPool tasks{4};
    ExtensionRuntime runtime{&tasks, std::make_shared<RecordingLog>(record)};
};

inline std::shared_ptr<NimbrelStorageVolume> makeVolume(const ExtensionRuntime& runtime) {
    return NimbrelStorageVolume::make(FSVolumeIdentifier{"00000000-0000-4000-8000-000000000000"},
                                      FSFileName("Nimbrel Storage"), runtime);
}

// The root item from activate.
inline FSItemRef activate(NimbrelStorageVolume& volume) {
    auto [root, error] =
        awaitReply<FSItemRef, int>([&](auto reply) { volume.activate({}, reply); });
    EXPECT_EQ(error, 0);
    return root;
}

// The item of `name` inside `directory`, or null.
inline FSItemRef lookup(NimbrelStorageVolume& volume, const std::string& name,
                        FSItemRef directory) {
    auto [item, found, error] = awaitReply<FSItemRef, std::optional<FSFileName>, int>(
        [&](auto reply) { volume.lookupItemNamed(FSFileName(name), directory, reply); });
    return item;
}

}  // namespace nimbrel::test
