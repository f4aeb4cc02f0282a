#include "core/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/app_config.hpp"
#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/file_util.hpp"
#include "platform/guarded.hpp"

namespace nimbrel {

using nlohmann::json;

namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

enum class ReadStatus { ok, missing, failed };

ReadStatus readSettingsFile(const std::string& path, std::string& out, int& err) {
    auto bytes = readWholeFile(path, &err);
    if (!bytes) return err == ENOENT ? ReadStatus::missing : ReadStatus::failed;
    out = std::move(*bytes);
    return ReadStatus::ok;
}

// "20260316T125410Z": sortable and safe in a file name.
std::string fileTimestamp() {
    return utcTimestamp("%Y%m%dT%H%M%SZ");
}

// Writes `data` to a new file named `base` + `suffix` (or with "-2", "-3", ... before the suffix
// when that name is taken), mode 0600. Returns the path, or none with `err` set.
std::optional<std::string> writeNewFile(const std::string& base, const std::string& suffix,
                                        const std::string& data, int& err) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string path = base + (attempt > 1 ? "-" + std::to_string(attempt) : "") + suffix;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            err = errno;
            return std::nullopt;
        }
        bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
        if (!ok) err = errno;
        ::close(fd);
        if (ok) return path;
        ::unlink(path.c_str());
        return std::nullopt;
    }
    err = EEXIST;
    return std::nullopt;
}

// Copying, comparing and writing a JSON value recurse once per level of nesting, so a value nested
// deep enough overflows the stack. No setting comes near this depth.
constexpr int kMaxDocumentDepth = 512;

// The document, or a discarded value when it is not JSON or nests deeper than kMaxDocumentDepth.
// The parser itself does not recurse, and nothing below the limit is built.
json parseWithDepthLimit(const std::string& text) {
    bool tooDeep = false;
    json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxDocumentDepth)
            tooDeep = true;
        return !tooDeep;
    };
    json parsed = json::parse(text, limit, /*allow_exceptions=*/false);
    if (tooDeep) return json(json::value_t::discarded);
    return parsed;
}

}  // namespace

struct SettingsStore::Impl {
    std::string path;
    std::string directory;
    // The document as last read or written; always a JSON object.
    Guarded<json> document{json::object()};

    // Held for a whole write, so writes reach the file in the order they changed the document.
    std::mutex writeMutex;
    // The file on disk could not be read as a JSON object; keep it before replacing it.
    // Guarded by writeMutex.
    bool fileNeedsCopy = false;

    explicit Impl(std::string p) : path(std::move(p)), directory(parentDirectory(path)) { load(); }

    void load() {
        std::string text;
        int err = 0;
        switch (readSettingsFile(path, text, err)) {
            case ReadStatus::missing:
                return;
            case ReadStatus::failed:
                fileNeedsCopy = true;
                return;
            case ReadStatus::ok:
                break;
        }
        // An empty file holds nothing worth keeping.
        if (text.empty()) return;
        json parsed = parseWithDepthLimit(text);
        if (parsed.is_discarded() || !parsed.is_object()) {
            fileNeedsCopy = true;
            return;
        }
        document.set(std::move(parsed));
    }

    std::optional<json> value(std::string_view key) const {
        return document.withLock([&](const json& doc) -> std::optional<json> {
            auto it = doc.find(std::string(key));
            if (it == doc.end()) return std::nullopt;
            return *it;
        });
    }

    // Keeps the unreadable file beside itself before it is replaced. Needs writeMutex.
    bool preserveUnreadableFile() {
        if (!fileNeedsCopy) return true;
        std::string bytes;
        int err = 0;
        std::optional<std::string> copy;
        switch (readSettingsFile(path, bytes, err)) {
            case ReadStatus::missing:
                fileNeedsCopy = false;
                return true;
            case ReadStatus::failed:
                break;
            case ReadStatus::ok:
                copy = writeNewFile(path + ".corrupt-" + fileTimestamp(), "", bytes, err);
                break;
        }
        if (!copy) {
            MountLog::write("settings: the unreadable settings file " + path +
                            " was not replaced, because it could not be copied: " + errnoText(err));
            return false;
        }
        fileNeedsCopy = false;
        MountLog::write("settings: the settings file could not be read; kept a copy at " + *copy);
        return true;
    }

    // Applies `change` to the document and saves it. Needs writeMutex.
    bool writeLocked(const std::function<void(json&)>& change) {
        if (!makePrivateDirectories(directory)) {
            MountLog::write("settings: could not create " + directory + ": " + errnoText(errno));
            return false;
        }
        if (!preserveUnreadableFile()) return false;
        std::string text;
        const bool changed = document.withLock([&](json& doc) {
            json next = doc;
            change(next);
            try {
                // Strict UTF-8: text that cannot be stored is refused here, before anything
                // changes.
                text = next.dump();
            } catch (const json::exception&) {
                return false;
            }
            doc = std::move(next);
            return true;
        });
        if (!changed) return false;
        return replaceFile(text);
    }

    bool write(const std::function<void(json&)>& change) {
        std::lock_guard lock(writeMutex);
        return writeLocked(change);
    }

    bool replaceFile(const std::string& text) {
        std::string temp = directory + "/.settings.json.XXXXXX";
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            MountLog::write("settings: could not save " + path + ": " + errnoText(errno));
            return false;
        }
        bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(temp.c_str());
            MountLog::write("settings: could not save " + path + ": " + errnoText(err));
            return false;
        }
        // Make the rename itself durable.
        int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd >= 0) {
            ::fsync(dirfd);
            ::close(dirfd);
        }
        return true;
    }
};

std::string SettingsStore::defaultFilePath() {
    return configHomeDirectory() + "/nimbrel-storage/settings.json";
}

SettingsStore& SettingsStore::shared() {
    // Never destroyed: any thread may read settings until the process ends.
    static SettingsStore* store = new SettingsStore(defaultFilePath());
    return *store;
}

SettingsStore::SettingsStore(std::string filePath)
    : impl_(std::make_unique<Impl>(std::move(filePath))) {}

SettingsStore::~SettingsStore() = default;

const std::string& SettingsStore::filePath() const {
    return impl_->path;
}

std::optional<bool> SettingsStore::boolValue(std::string_view key) const {
    auto v = impl_->value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> SettingsStore::intValue(std::string_view key) const {
    auto v = impl_->value(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(std::string_view key) const {
    auto v = impl_->value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> SettingsStore::stringValue(std::string_view key) const {
    auto v = impl_->value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool SettingsStore::setBool(std::string_view key, bool value) {
    return impl_->write([&](json& doc) { doc[std::string(key)] = value; });
}

bool SettingsStore::setInt(std::string_view key, std::int64_t value) {
    return impl_->write([&](json& doc) { doc[std::string(key)] = value; });
}

bool SettingsStore::setDouble(std::string_view key, double value) {
    // JSON has no form for NaN or infinity (it would be stored as null).
    if (!std::isfinite(value)) return false;
    return impl_->write([&](json& doc) { doc[std::string(key)] = value; });
}

bool SettingsStore::setString(std::string_view key, const std::string& value) {
    return impl_->write([&](json& doc) { doc[std::string(key)] = value; });
}

bool SettingsStore::removeValue(std::string_view key) {
    return impl_->write([&](json& doc) { doc.erase(std::string(key)); });
}

bool SettingsStore::showInDockSetting() const {
    return boolValue(settingsKeys::showInDock).value_or(true);
}

MountBackend SettingsStore::loadPersistedBackend() const {
    auto raw = stringValue(settingsKeys::mountBackend);
    if (raw && *raw == rawValue(MountBackend::juicefsFSKit)) return MountBackend::juicefsFSKit;
    return MountBackend::webdavBridge;
}

void SettingsStore::persistBackend(MountBackend backend) {
    if (backend == MountBackend::nativeFSKit) return;
    setString(settingsKeys::mountBackend, std::string(rawValue(backend)));
}

std::string SettingsStore::storedBucketName() const {
    return stringValue(settingsKeys::storageBucket).value_or(defaultBucketName);
}

void SettingsStore::storeStorageProvider(StorageProvider provider) {
    setString(settingsKeys::storageProvider, std::string(rawValue(provider)));
}

StorageLaunchSettings SettingsStore::readStorageLaunchSettings() const {
    StorageLaunchSettings settings;
    const auto provider = stringValue(settingsKeys::storageProvider);
    settings.provider = provider ? storageProviderFromRaw(*provider).value_or(StorageProvider::r2)
                                 : StorageProvider::r2;
    settings.endpoint = stringValue(settingsKeys::storageEndpoint).value_or("");
    settings.region = stringValue(settingsKeys::storageRegion).value_or("");
    settings.bucket = storedBucketName();
    settings.cloudflareAccountID = r2AccountID();
    return settings;
}

std::vector<PinnedItem> SettingsStore::loadPinnedItems() const {
    auto stored = impl_->value(settingsKeys::pinnedItems);
    if (!stored) return {};
    return decodePinnedItems(*stored).value_or(std::vector<PinnedItem>{});
}

void SettingsStore::savePinnedItems(const std::vector<PinnedItem>& items) {
    auto encoded = encodePinnedItems(items);
    if (!encoded) return;
    std::lock_guard lock(impl_->writeMutex);
    // A stored list that does not decode would be lost by this save: keep it first.
    auto stored = impl_->value(settingsKeys::pinnedItems);
    if (stored && !decodePinnedItems(*stored)) {
        if (!makePrivateDirectories(impl_->directory)) {
            MountLog::write("settings: could not create " + impl_->directory + ": " +
                            errnoText(errno));
            return;
        }
        int err = 0;
        auto copy = writeNewFile(impl_->directory + "/pinnedItems.unreadable-" + fileTimestamp(),
                                 ".json", stored->dump(), err);
        if (!copy) {
            MountLog::write(
                "settings: the unreadable pinned items were not replaced, because they could "
                "not be copied: " +
                errnoText(err));
            return;
        }
        MountLog::write("settings: the stored pinned items could not be read; kept a copy at " +
                        *copy);
    }
    impl_->writeLocked(
        [&](json& doc) { doc[std::string(settingsKeys::pinnedItems)] = std::move(*encoded); });
}

bool showInDockSetting() {
    return SettingsStore::shared().showInDockSetting();
}
MountBackend loadPersistedBackend() {
    return SettingsStore::shared().loadPersistedBackend();
}
void persistBackend(MountBackend backend) {
    SettingsStore::shared().persistBackend(backend);
}
std::string storedBucketName() {
    return SettingsStore::shared().storedBucketName();
}
void storeStorageProvider(StorageProvider provider) {
    SettingsStore::shared().storeStorageProvider(provider);
}
StorageLaunchSettings readStorageLaunchSettings() {
    return SettingsStore::shared().readStorageLaunchSettings();
}
std::vector<PinnedItem> loadPinnedItems() {
    return SettingsStore::shared().loadPinnedItems();
}
void savePinnedItems(const std::vector<PinnedItem>& items) {
    SettingsStore::shared().savePinnedItems(items);
}

}  // namespace nimbrel
