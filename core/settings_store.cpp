#include "core/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/app_config.hpp"
#include "core/bounded_file_read.hpp"
#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/guarded.hpp"
#include "platform/regular_file.hpp"

namespace nimbrel {

using nlohmann::json;

namespace {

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

// Moves `path` aside to `base` (or with "-2", "-3", ... after it when that name is taken),
// never replacing anything. Returns the new path, or none with `err` set.
std::optional<std::string> moveAside(const std::string& path, const std::string& base, int& err) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string target = base + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST) continue;
        err = errno;
        return std::nullopt;
    }
    err = EEXIST;
    return std::nullopt;
}

}  // namespace

// The settings as last read or changed; newer than the file while a save is pending. The pinned
// list, by far the largest value, is kept as its text: a tree of it would take several times the
// memory, and every save would write it out again.
struct Document {
    // Every other key; always a JSON object without a pinnedItems member.
    json values = json::object();
    // The pinnedItems value as JSON text, when the document has one.
    std::shared_ptr<const std::string> pinned;
};

// The document's text as stored, in pieces: the other keys, then the pinned list's text as the
// last member. Written piece by piece, so a save never holds a second copy of the list.
struct DocumentText {
    std::string values;
    std::shared_ptr<const std::string> pinned;

    DocumentText(std::string valuesText, std::shared_ptr<const std::string> pinnedText)
        : values(std::move(valuesText)), pinned(std::move(pinnedText)) {
        if (!pinned) return;
        values.pop_back();  // the object's closing brace
        if (values.size() > 1) values += ',';
        values += '"';
        values += settingsKeys::pinnedItems;
        values += "\":";
    }
    bool writeTo(int fd) const {
        if (!pinned) return writeAll(fd, values);
        return writeAll(fd, values) && writeAll(fd, *pinned) && writeAll(fd, "}");
    }
};

struct SettingsStore::Impl {
    std::string path;
    std::string directory;
    Guarded<Document> document;
    Guarded<SaveObserver> observer;

    // Held for a whole save, so saves reach the file in the order they changed the document.
    std::mutex writeMutex;
    const Clock::Duration readTimeLimit;
    // The file did not answer when it was read (it lies on a mount that has stopped answering):
    // this run never writes it. Set once, before the store is shared.
    bool unanswered = false;
    // Guarded by writeMutex:
    // The file on disk could not be read as a JSON object; keep it before replacing it.
    bool fileNeedsCopy = false;
    // A stored pinned list that did not decode and that the document no longer holds: kept
    // beside the file before the file that drops it is written.
    std::optional<std::string> unreadablePinned;
    // The document's pinned list is one savePinnedItems put there, so it decodes: a save need not
    // decode it again to know it loses nothing.
    bool pinnedListIsOurs = false;
    // Why the last save failed; none once one succeeded. Written under writeMutex; read
    // without waiting for a save.
    Guarded<std::optional<std::string>> failure;

    Impl(std::string p, Clock::Duration limit)
        : path(std::move(p)), directory(parentDirectory(path)), readTimeLimit(limit) {
        load();
    }

    void load() {
        auto answered = readRegularFileWithin(path, readTimeLimit);
        if (!answered) {
            // Left as it is for good: the defaults are never saved over it in this run.
            unanswered = true;
            MountLog::write(
                "settings: " + path + " did not answer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(readTimeLimit).count()) +
                " s; using the defaults and leaving the file as it is");
            return;
        }
        auto read = std::move(*answered);
        if (read.status == RegularFileRead::Status::missing) return;
        if (!read.ok()) {
            fileNeedsCopy = true;
            MountLog::write("settings: " + path + " " + read.reason() + "; using the defaults");
            return;
        }
        // An empty file holds nothing worth keeping.
        if (read.data.empty()) return;
        json parsed = parseWithDepthLimit(read.data);
        if (parsed.is_discarded() || !parsed.is_object()) {
            fileNeedsCopy = true;
            MountLog::write("settings: " + path + " is not a JSON object; using the defaults");
            return;
        }
        Document loaded;
        if (auto it = parsed.find(settingsKeys::pinnedItems); it != parsed.end()) {
            loaded.pinned = std::make_shared<const std::string>(it->dump());
            parsed.erase(it);
        }
        loaded.values = std::move(parsed);
        document.set(std::move(loaded));
    }

    std::shared_ptr<const std::string> pinnedText() const {
        return document.withLock([](const Document& doc) { return doc.pinned; });
    }

    std::optional<json> value(std::string_view key) const {
        if (key == settingsKeys::pinnedItems) {
            auto text = pinnedText();
            if (!text) return std::nullopt;
            json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
            if (parsed.is_discarded()) return std::nullopt;
            return parsed;
        }
        return document.withLock([&](const Document& doc) -> std::optional<json> {
            auto it = doc.values.find(std::string(key));
            if (it == doc.values.end()) return std::nullopt;
            return *it;
        });
    }

    // The document as it is now, as stored.
    DocumentText currentText() const {
        std::shared_ptr<const std::string> pinned;
        std::string values = document.withLock([&](const Document& doc) {
            pinned = doc.pinned;
            return doc.values.dump();
        });
        return DocumentText(std::move(values), std::move(pinned));
    }

    // Keeps the unreadable file before it is replaced: a plain file is copied beside itself,
    // anything else (a FIFO, a link to a device, a file past the size limit) is moved aside.
    // Needs writeMutex. None on success, else why not.
    std::optional<std::string> preserveUnreadableFile() {
        if (!fileNeedsCopy) return std::nullopt;
        auto read = readRegularFile(path);
        int err = 0;
        std::optional<std::string> kept;
        const std::string base = path + ".corrupt-" + fileTimestamp();
        switch (read.status) {
            case RegularFileRead::Status::missing:
                fileNeedsCopy = false;
                return std::nullopt;
            case RegularFileRead::Status::ok:
                kept = writeNewFile(base, "", read.data, err);
                break;
            case RegularFileRead::Status::notRegular:
            case RegularFileRead::Status::tooLarge:
                kept = moveAside(path, base, err);
                break;
            case RegularFileRead::Status::failed:
                err = read.error;
                break;
        }
        if (!kept) {
            const std::string why =
                "the unreadable settings file " + path +
                " was not replaced, because it could not be kept: " + errnoText(err);
            MountLog::write("settings: " + why);
            return why;
        }
        fileNeedsCopy = false;
        MountLog::write("settings: the settings file could not be read; kept a copy at " + *kept);
        return std::nullopt;
    }

    // Keeps a stored pinned list that did not decode before the file without it is written.
    // Needs writeMutex.
    std::optional<std::string> preserveUnreadablePinned() {
        if (!unreadablePinned) return std::nullopt;
        int err = 0;
        auto copy = writeNewFile(directory + "/pinnedItems.unreadable-" + fileTimestamp(), ".json",
                                 *unreadablePinned, err);
        if (!copy) {
            const std::string why =
                "the unreadable pinned items were not replaced, because they could not be "
                "copied: " +
                errnoText(err);
            MountLog::write("settings: " + why);
            return why;
        }
        unreadablePinned.reset();
        MountLog::write("settings: the stored pinned items could not be read; kept a copy at " +
                        *copy);
        return std::nullopt;
    }

    // Writes the document as it is now. Needs writeMutex. What the observer is to hear, if
    // anything, is left in `notify`.
    bool persistLocked(std::optional<std::optional<std::string>>& notify,
                       std::optional<DocumentText> text = std::nullopt) {
        std::optional<std::string> failed;
        errno = 0;
        if (unanswered) {
            failed = path + " did not answer when it was read; changes are not saved over it";
        } else if (!makePrivateDirectories(directory)) {
            failed = "could not create " + directory + ": " + errnoText(errno ? errno : ENOTDIR);
            MountLog::write("settings: " + *failed);
        }
        if (!failed) failed = preserveUnreadableFile();
        if (!failed) failed = preserveUnreadablePinned();
        if (!failed) {
            if (!text) text = currentText();
            failed = replaceFile(*text);
        }
        if (failed) {
            failure.set(failed);
            notify = failed;
            return false;
        }
        if (failure.get()) {
            MountLog::write("settings: saved " + path + " again");
            failure.set(std::nullopt);
            notify = std::optional<std::string>{};
        }
        return true;
    }

    // Called with writeMutex held, so the observer hears of saves in the order they ran.
    void tell(const std::optional<std::optional<std::string>>& notify) {
        if (!notify) return;
        auto call = observer.get();
        if (call) call(*notify);
    }

    // Sets `key` to `value` (removes it when none) and saves the document. A value that cannot be
    // encoded changes nothing; a save that fails leaves the change in the document, pending, for
    // the next save. The change is made in place and undone if the value does not encode.
    bool write(const std::string& key, std::optional<json> value) {
        if (key == settingsKeys::pinnedItems) {
            std::optional<std::string> text;
            try {
                if (value) text = value->dump();
            } catch (const json::exception&) {
                return false;
            }
            return replacePinned(std::move(text), /*ours=*/false);
        }
        std::optional<std::optional<std::string>> notify;
        bool saved = false;
        // The replaced value: let go of after the document's lock.
        json previous;
        {
            std::lock_guard lock(writeMutex);
            std::shared_ptr<const std::string> pinned;
            auto values = document.withLock([&](Document& doc) -> std::optional<std::string> {
                pinned = doc.pinned;
                auto it = doc.values.find(key);
                const bool had = it != doc.values.end();
                if (had) previous = std::move(*it);
                if (value) {
                    doc.values[key] = std::move(*value);
                } else if (had) {
                    doc.values.erase(key);
                }
                try {
                    // Strict UTF-8: text that cannot be stored is refused here, and the document
                    // is left as it was.
                    return doc.values.dump();
                } catch (const json::exception&) {
                    if (had) {
                        doc.values[key] = std::move(previous);
                    } else {
                        doc.values.erase(key);
                    }
                    return std::nullopt;
                }
            });
            if (!values) return false;
            saved = persistLocked(notify, DocumentText(std::move(*values), std::move(pinned)));
            tell(notify);
        }
        return saved;
    }

    // Replaces the pinned list's text (removes the list when none) and saves the document. `ours`:
    // the text is one savePinnedItems encoded, so it decodes, and a list it replaces that does
    // not decode is kept beside the file first.
    bool replacePinned(std::optional<std::string> text, bool ours) {
        std::optional<std::optional<std::string>> notify;
        bool saved = false;
        {
            // The replaced list: let go of outside the document's lock, before the file work.
            std::shared_ptr<const std::string> previous;
            std::lock_guard lock(writeMutex);
            auto next = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
            std::string values = document.withLock([&](Document& doc) {
                previous = std::exchange(doc.pinned, next);
                return doc.values.dump();
            });
            if (ours && previous && !pinnedListIsOurs && !parsePinnedItems(*previous))
                unreadablePinned = *previous;
            previous.reset();
            pinnedListIsOurs = ours;
            saved = persistLocked(notify, DocumentText(std::move(values), std::move(next)));
            tell(notify);
        }
        return saved;
    }

    bool retry() {
        std::optional<std::optional<std::string>> notify;
        bool saved = true;
        {
            std::lock_guard lock(writeMutex);
            if (failure.get()) saved = persistLocked(notify);
            tell(notify);
        }
        return saved;
    }

    // None when the file was replaced, else why not.
    std::optional<std::string> replaceFile(const DocumentText& text) {
        std::string temp = directory + "/.settings.json.XXXXXX";
        int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            const std::string why = "could not save " + path + ": " + errnoText(errno);
            MountLog::write("settings: " + why);
            return why;
        }
        bool ok = ::fchmod(fd, 0600) == 0 && text.writeTo(fd) && ::fsync(fd) == 0;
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
            const std::string why = "could not save " + path + ": " + errnoText(err);
            MountLog::write("settings: " + why);
            return why;
        }
        // Make the rename itself durable.
        int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd >= 0) {
            ::fsync(dirfd);
            ::close(dirfd);
        }
        return std::nullopt;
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

SettingsStore::SettingsStore(std::string filePath, Clock::Duration readTimeLimit)
    : impl_(std::make_unique<Impl>(std::move(filePath), readTimeLimit)) {}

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
    return impl_->write(std::string(key), json(value));
}

bool SettingsStore::setInt(std::string_view key, std::int64_t value) {
    return impl_->write(std::string(key), json(value));
}

bool SettingsStore::setDouble(std::string_view key, double value) {
    // JSON has no form for NaN or infinity (it would be stored as null).
    if (!std::isfinite(value)) return false;
    return impl_->write(std::string(key), json(value));
}

bool SettingsStore::setString(std::string_view key, const std::string& value) {
    return impl_->write(std::string(key), json(value));
}

bool SettingsStore::removeValue(std::string_view key) {
    return impl_->write(std::string(key), std::nullopt);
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
    auto text = impl_->pinnedText();
    if (!text) return {};
    return parsePinnedItems(*text).value_or(std::vector<PinnedItem>{});
}

void SettingsStore::savePinnedItems(const std::vector<PinnedItem>& items) {
    auto encoded = encodePinnedItems(items);
    if (!encoded) return;
    impl_->replacePinned(std::move(*encoded), /*ours=*/true);
}

bool SettingsStore::retryPendingSave() {
    return impl_->retry();
}

std::optional<std::string> SettingsStore::pendingSaveFailure() const {
    return impl_->failure.get();
}

void SettingsStore::setSaveObserver(SaveObserver observer) {
    impl_->observer.set(std::move(observer));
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
