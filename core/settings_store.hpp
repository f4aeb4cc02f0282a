#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/drive_mounter.hpp"
#include "core/pinned_item.hpp"
#include "core/storage_launch_settings.hpp"
#include "platform/clock.hpp"

namespace nimbrel {

// Keys of the settings owned by the core services and the mount engine.
namespace settingsKeys {
inline constexpr std::string_view showInDock = "showInDock";
inline constexpr std::string_view mountBackend = "mountBackend";
inline constexpr std::string_view storageProvider = "storageProvider";
inline constexpr std::string_view storageEndpoint = "storageEndpoint";
inline constexpr std::string_view storageRegion = "storageRegion";
inline constexpr std::string_view storageBucket = "storageBucket";
inline constexpr std::string_view pinnedItems = "pinnedItems";
}  // namespace settingsKeys

// The application's settings: one JSON object in a file, read once and kept in memory, replaced
// atomically on every write (temp file in the same folder, fsync, rename, fsync of the folder;
// folder 0700, file 0600). Safe from any thread: reads never wait for file work, writes are
// serialized.
//
// A value of the wrong type reads as absent (the typed accessors) or as its default. A settings
// file that is not a JSON object, nests values more than 512 levels deep, is not a plain file (a
// FIFO, a link to a device) or is larger than 8 MiB reads as empty (the open never blocks), with a
// log line saying why; before the first write replaces it, it is kept beside itself
// ("settings.json.corrupt-<time>": a copy, or the file itself moved aside when it is not a plain
// file or too large) and named in the mount log. Likewise a stored pinned list that cannot be
// read is copied to "pinnedItems.unreadable-<time>.json" before the first save replaces it.
//
// A save that fails (a read-only folder, a full disk, a copy above that cannot be made) leaves the
// change in memory, pending: every later change or retryPendingSave() writes the whole document
// again, and the file is never left half-written. The save observer hears of each failure and
// of the first success after one.
class SettingsStore {
public:
    // Called on the saving thread with why a save failed, or with none when a save succeeded
    // after a failure; in the order the saves ran (the store's save lock is held: post the news
    // elsewhere, never call back into the store).
    using SaveObserver = std::function<void(const std::optional<std::string>& failure)>;

    // $XDG_CONFIG_HOME/nimbrel-storage/settings.json; $XDG_CONFIG_HOME defaults to $HOME/.config.
    static std::string defaultFilePath();
    // The process's store at defaultFilePath(), created on first use.
    static SettingsStore& shared();

    // How long the first read of the file may take. A file that does not answer in time (it
    // lies on a mount that has stopped answering) leaves the store with the defaults, says so in
    // the mount log, and is never written in this run: changes stay in memory, pending.
    static constexpr Clock::Duration defaultReadTimeLimit = std::chrono::seconds(3);

    explicit SettingsStore(std::string filePath,
                           Clock::Duration readTimeLimit = defaultReadTimeLimit);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::string& filePath() const;

    // Typed access to any key. Absent when the key is missing or holds another JSON type;
    // intValue accepts only integers that fit 64 bits, doubleValue any number.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> intValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    // True when the value is saved. Non-finite numbers and text that is not UTF-8 are refused
    // (nothing changes); a failed save keeps the value, pending.
    bool setBool(std::string_view key, bool value);
    bool setInt(std::string_view key, std::int64_t value);
    bool setDouble(std::string_view key, double value);
    bool setString(std::string_view key, const std::string& value);
    bool removeValue(std::string_view key);

    // showInDock as stored when it is a Boolean, else true.
    bool showInDockSetting() const;
    // juicefsFSKit exactly when mountBackend holds "juicefsFSKit"; webdavBridge otherwise.
    MountBackend loadPersistedBackend() const;
    // Stores webdavBridge or juicefsFSKit; nativeFSKit is never persisted (the stored value stays).
    void persistBackend(MountBackend backend);
    // storageBucket, or "kvb-nimbrel-storage-sites" when there is none.
    std::string storedBucketName() const;
    void storeStorageProvider(StorageProvider provider);
    // The storage settings as stored, untrimmed and unvalidated, with the configured R2 account.
    StorageLaunchSettings readStorageLaunchSettings() const;
    // The stored list, or empty when it is missing or does not decode as a whole.
    std::vector<PinnedItem> loadPinnedItems() const;
    // Stores the whole list; if it cannot be encoded nothing is written.
    void savePinnedItems(const std::vector<PinnedItem>& items);

    // Writes the document again when a save is pending. True when nothing is pending after.
    bool retryPendingSave();
    // Why the last save failed while a change is pending; none when the file is up to date.
    std::optional<std::string> pendingSaveFailure() const;
    void setSaveObserver(SaveObserver observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same accessors over SettingsStore::shared().
bool showInDockSetting();
MountBackend loadPersistedBackend();
void persistBackend(MountBackend backend);
std::string storedBucketName();
void storeStorageProvider(StorageProvider provider);
StorageLaunchSettings readStorageLaunchSettings();
std::vector<PinnedItem> loadPinnedItems();
void savePinnedItems(const std::vector<PinnedItem>& items);

}  // namespace nimbrel
