/*
 * Checks what the settings store does with a file it cannot use: it opens with the defaults and
 * leaves the file alone, and the first write keeps the old content under another name before a new
 * file takes its place. The usual course is to plant a file, open a store on it, read some
 * settings, note how long the log is, write, and then look for the kept copy both in the folder
 * and in the log lines added since. A list of pinned items that cannot be read gets the same care
 * on its own, while the rest of the document stays in use.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/settings_store.hpp"
#include "tests/core/unit/settings_test_fixture.hpp"

using namespace nimbrel;
using namespace nimbrel::test;
using nlohmann::json;

namespace {

class SettingsRecoveryTest : public SettingsFileTest {
protected:
    // The one log line since `mark` that names a kept copy, and the copy's path.
    std::string copyNamedInLog(std::size_t mark) {
        std::vector<std::string> naming;
        for (const auto& line : mountLogLinesSince(mark)) {
            if (line.find("kept a copy at ") != std::string::npos) naming.push_back(line);
        }
        EXPECT_EQ(naming.size(), 1u);
        // The check above reports a failure but does not stop, and front() on an empty vector is
        // undefined.
        if (naming.empty()) return {};
        const std::string& line = naming.front();
        // 15 is the length of the searched phrase with its final space; the path is taken to run
        // to the end of the line.
        return line.substr(line.find("kept a copy at ") + 15);
    }
};

}  // namespace

namespace {

// Leaves a UNIX socket file at `path` (nobody listens on it).
bool bindUnixSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address needs room for the closing NUL as well, so a path that just fills the array is
    // refused too.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Binding is what creates the file. Closing the descriptor does not remove it, so it stays
    // until the folder is cleared.
    bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// `inner` wrapped in `levels` arrays.
std::string nested(int levels, const std::string& inner = "") {
    // nested(2, "1") gives "[[1]]"; with nothing inside, the innermost array is empty.
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

TEST_F(SettingsRecoveryTest, CorruptFileReadsAsDefaultsAndIsKeptBeforeTheFirstWrite) {
    // The array and the bare string are valid JSON, but not the object that settings need. In the
    // last row the object and its 512 arrays make 513 levels. Several rows say showInDock is
    // false, so reading true below shows that nothing was taken from them.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"not JSON", "showInDock = false\n"},
        {"truncated", R"({"showInDock":false,"mountBackend":"juicefsFS)"},
        {"array", R"([{"showInDock":false}])"},
        {"bare string", R"("juicefsFSKit")"},
        {"invalid UTF-8", "{\"storageBucket\":\"b\xff\"}"},
        // Valid JSON, but copying or writing it would recurse 100000 levels deep.
        {"pinned items nested 100000 deep",
         R"({"showInDock":false,"pinnedItems":)" + nested(100000) + "}"},
        {"other key nested 100000 deep",
         R"({"mountBackend":"juicefsFSKit","panel":{"layout":)" + nested(100000, "1") + "}}"},
        {"one level past the limit", R"({"storageBucket":"b","x":)" + nested(512) + "}"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // Starts each case from an empty folder, or copies kept by earlier cases would be counted
        // as well.
        std::filesystem::remove_all(folder());
        storeDocument(content);
        SettingsStore store(file());
        EXPECT_TRUE(store.showInDockSetting());
        EXPECT_EQ(store.loadPersistedBackend(), MountBackend::webdavBridge);
        EXPECT_EQ(store.storedBucketName(), "kvb-nimbrel-storage-sites");
        EXPECT_TRUE(store.loadPinnedItems().empty());
        EXPECT_EQ(readFile(file()), content) << "reading changed the file";

        // Remembers the length of the log, so that only lines from the writes below are searched.
        const auto mark = mountLogLines().size();
        ASSERT_TRUE(store.setBool("hasSeenTour", true));
        // The second write finds a good file in place and must not keep another copy, hence the
        // count of one below.
        store.persistBackend(MountBackend::juicefsFSKit);

        const std::string copy = copyNamedInLog(mark);
        ASSERT_EQ(otherFiles().size(), 1u);
        EXPECT_EQ(copy, folder() + "/" + otherFiles().front());
        EXPECT_TRUE(otherFiles().front().starts_with("settings.json.corrupt-"));
        EXPECT_EQ(readFile(copy), content);
        EXPECT_EQ(fileMode(copy), 0600u);
        // Only the two settings just written are there, with nothing salvaged from the damaged
        // file.
        EXPECT_EQ(json::parse(readFile(file())),
                  json::parse(R"({"hasSeenTour":true,"mountBackend":"juicefsFSKit"})"));
    }
}

TEST_F(SettingsRecoveryTest, UnreadablePinnedItemsAreKeptBeforeTheSaveThatReplacesThem) {
    // The second element has no pinnedAt, which makes the whole list unreadable although the
    // document around it is sound.
    const std::string unreadable =
        R"([{"path":"/Volumes/NimbrelDrive/a","pinnedAt":1},{"path":"/b"}])";
    storeDocument(R"({"showInDock":false,"pinnedItems":)" + unreadable + "}");
    SettingsStore store(file());
    EXPECT_TRUE(store.loadPinnedItems().empty());

    // Other writes keep the unreadable list in place.
    store.persistBackend(MountBackend::juicefsFSKit);
    EXPECT_EQ(json::parse(readFile(file()))["pinnedItems"], json::parse(unreadable));
    EXPECT_TRUE(otherFiles().empty());

    const auto mark = mountLogLines().size();
    const std::vector<PinnedItem> fresh{{"/Volumes/NimbrelDrive/new", DateClock::now(), 1}};
    // This is the write that would destroy the old list, so the copy is due now and not earlier.
    store.savePinnedItems(fresh);
    const std::string copy = copyNamedInLog(mark);
    ASSERT_EQ(otherFiles().size(), 1u);
    EXPECT_EQ(copy, folder() + "/" + otherFiles().front());
    EXPECT_TRUE(otherFiles().front().starts_with("pinnedItems.unreadable-"));
    EXPECT_TRUE(otherFiles().front().ends_with(".json"));
    EXPECT_EQ(json::parse(readFile(copy)), json::parse(unreadable));
    EXPECT_EQ(fileMode(copy), 0600u);
    // A new store reads from the disk, which shows that the list was saved and not just
    // remembered.
    EXPECT_EQ(SettingsStore(file()).loadPinnedItems(), fresh);

    // Once the stored list is readable again, saves keep no more copies.
    store.savePinnedItems({});
    // Still the one copy from the save before.
    EXPECT_EQ(otherFiles().size(), 1u);
    EXPECT_FALSE(json::parse(readFile(file()))["showInDock"].get<bool>());
}

TEST_F(SettingsRecoveryTest, ValuesNestedUpToTheLimitAreReadAndKept) {
    // The settings object and 511 arrays: 512 levels.
    const std::string deepest = nested(511, R"("x")");
    storeDocument(R"({"showInDock":false,"x":)" + deepest + "}");
    SettingsStore store(file());
    EXPECT_FALSE(store.showInDockSetting());
    // Writing puts the whole document out again, so the deep value has to survive that as well as
    // the reading.
    ASSERT_TRUE(store.setBool("hasSeenTour", true));
    EXPECT_TRUE(otherFiles().empty());
    EXPECT_EQ(json::parse(readFile(file()))["x"], json::parse(deepest));
}

TEST_F(SettingsRecoveryTest, FilesThatAreNotPlainOrTooLargeReadAsDefaultsWithoutBlocking) {
    // Valid settings, but past the size limit: reading it would stall the launch.
    const std::string large = R"({"showInDock":false,"pad":")" + std::string(9u << 20, 'x') + "\"}";
    // `make` plants the file at the path it is given, `why` is the reason expected in the log, and
    // `isLink` says whether the kept copy must itself be a link. The large text holds over 9 MiB,
    // safely past the limit of 8.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* why;
        bool isLink;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is a FIFO, not a plain file", false},
        {"a link to /dev/zero",
         [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "is a character device, not a plain file", true},
        {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "is a folder, not a plain file", false},
        {"a UNIX socket", [](const std::string& p) { ASSERT_TRUE(bindUnixSocket(p)); },
         "is a socket, not a plain file", false},
        {"larger than 8 MiB", [&](const std::string& p) { writeFile(p, large, 0600); },
         "is larger than 8 MiB", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        c.make(file());
        const auto mark = mountLogLines().size();
        std::unique_ptr<SettingsStore> store;
        // A plain blocking open of a FIFO waits for a writer and reading /dev/zero has no end, so
        // the store is opened under a time limit. It sits in a pointer because it is made inside
        // the lambda and used after it.
        ASSERT_TRUE(
            finishesWithin([&] { store = std::make_unique<SettingsStore>(file()); }, file()))
            << "opening the settings file blocked";
        EXPECT_TRUE(store->showInDockSetting());
        EXPECT_EQ(
            mountLogMessagesSince(mark),
            std::vector<std::string>{"settings: " + file() + " " + c.why + "; using the defaults"});

        // The first write keeps the original aside, untouched, and writes a plain file.
        const auto writeMark = mountLogLines().size();
        ASSERT_TRUE(store->setBool("hasSeenTour", true));
        const std::string kept = copyNamedInLog(writeMark);
        ASSERT_EQ(otherFiles().size(), 1u);
        EXPECT_EQ(kept, folder() + "/" + otherFiles().front());
        EXPECT_TRUE(otherFiles().front().starts_with("settings.json.corrupt-"));
        // Looks at the link itself and not at its target, so the device link must have been kept
        // as a link.
        EXPECT_EQ(std::filesystem::is_symlink(kept), c.isLink);
        // Only this case has content that can be read back and compared.
        if (std::string(c.name) == "larger than 8 MiB") {
            EXPECT_EQ(readFile(kept), large);
        }
        EXPECT_EQ(json::parse(readFile(file())), json::parse(R"({"hasSeenTour":true})"));
    }

    // A link to a plain file is read as the file.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    writeFile(tmp / "elsewhere.json", R"({"showInDock":false})", 0600);
    ASSERT_EQ(::symlink((tmp / "elsewhere.json").c_str(), file().c_str()), 0);
    // The default is true, so false can only have come through the link.
    EXPECT_FALSE(SettingsStore(file()).showInDockSetting());
}
