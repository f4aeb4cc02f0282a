#include "mount/webdav/write_cache.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/file_util.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRecords = std::string(NB_TEST_FIXTURES) + "/mount/rclone-vfs-records";

// rclone's records as it writes them, and ones it could not decode.
TEST(WriteCache, RecordsSayWhetherTheirFileIsStillToSend) {
    struct Case {
        const char* file;
        CacheRecord expected;
    };
    for (const auto& c : std::vector<Case>{{"dirty.json", CacheRecord::dirty},
                                           {"clean.json", CacheRecord::clean},
                                           {"without-dirty.json", CacheRecord::clean},
                                           {"truncated.json", CacheRecord::unreadable},
                                           {"dirty-not-a-boolean.json", CacheRecord::unreadable},
                                           {"not-an-object.json", CacheRecord::unreadable},
                                           {"missing.json", CacheRecord::unreadable}}) {
        EXPECT_EQ(readCacheRecord(kRecords + "/" + c.file), c.expected) << c.file;
    }
}

// Records read as a JSON decoder reads them: only the top level's last "Dirty" counts, and text
// that isn't whole JSON is unreadable however it starts.
TEST(WriteCache, OnlyTheTopLevelDirtyOfWholeJsonCounts) {
    struct Case {
        const char* text;
        CacheRecord expected;
    };
    test::TempDir dir;
    const std::string path = dir / "record";
    for (const auto& c :
         std::vector<Case>{{R"({"Rs":[{"Dirty":true}],"Dirty":false})", CacheRecord::clean},
                           {R"({"Rs":{"Dirty":true}})", CacheRecord::clean},
                           {R"({"Rs":{"Dirty":false},"Dirty":true})", CacheRecord::dirty},
                           {R"({"Dirty":false,"Dirty":true})", CacheRecord::dirty},
                           {R"({"Dirty":null})", CacheRecord::clean},
                           {R"({"Dirty":{"x":1}})", CacheRecord::unreadable},
                           {R"({"Dirty":[]})", CacheRecord::unreadable},
                           {R"([{"Dirty":false}])", CacheRecord::unreadable},
                           {R"({"Dirty":false} {)", CacheRecord::unreadable},
                           {"", CacheRecord::unreadable}}) {
        test::writeFile(path, c.text);
        EXPECT_EQ(readCacheRecord(path), c.expected) << c.text;
    }
    // Longer than one read: decoded whole.
    test::writeFile(path, R"({"Pad":")" + std::string(40000, 'x') + R"(","Dirty":true})");
    EXPECT_EQ(readCacheRecord(path), CacheRecord::dirty);
}

// A write cache laid out as rclone lays it out: the copy under vfs/<remote>/<path>, the record
// under vfsMeta/<remote>/<path>.
class Cache {
public:
    const std::string& path() const { return dir_.path(); }
    // `record`: a fixture's name; `copy`: the copy's content, none for no copy.
    void add(const std::string& remote, const std::string& file, const std::string& record,
             std::optional<std::string> copy = std::string("content\n")) {
        const fs::path meta = fs::path(dir_.path()) / "vfsMeta" / remote / file;
        fs::create_directories(meta.parent_path());
        fs::copy_file(kRecords + "/" + record, meta);
        if (!copy) return;
        const fs::path data = fs::path(dir_.path()) / "vfs" / remote / file;
        fs::create_directories(data.parent_path());
        test::writeFile(data, *copy, 0600);
    }
    std::string copyOf(const std::string& remote, const std::string& file) const {
        return dir_ / ("vfs/" + remote + "/" + file);
    }
    std::string recordOf(const std::string& remote, const std::string& file) const {
        return dir_ / ("vfsMeta/" + remote + "/" + file);
    }

private:
    test::TempDir dir_;
};

const std::string kRemote = ":webdav{fzyeU}";
// The same drive mounted under another connection string leaves a second remote folder.
const std::string kOldRemote = ":webdav{a-B_c}";

std::vector<std::string> paths(const std::vector<UnsentFile>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.remote + " " + file.path);
    return out;
}

TEST(WriteCache, FindsEveryFileNotYetSentUnderAnyName) {
    Cache cache;
    EXPECT_TRUE(unsentFiles(cache.path()).empty());  // no cache at all yet

    cache.add(kRemote, "report.txt", "dirty.json");
    cache.add(kRemote, "sub dir/naïve café.odt", "dirty.json");
    cache.add(kRemote, "-leading dash", "dirty.json");
    cache.add(kRemote, "line\nbreak", "dirty.json");
    cache.add(kRemote, "deep/er/still/vfsMeta", "dirty.json");
    cache.add(kRemote, "sent.txt", "clean.json");
    cache.add(kRemote, "old record.txt", "without-dirty.json");
    // rclone drops a copy whose record it can't decode: that copy is as good as unsent.
    cache.add(kRemote, "half written.txt", "truncated.json");
    cache.add(kRemote, "odd flag.txt", "dirty-not-a-boolean.json");
    // A record whose copy is gone holds nothing to send.
    cache.add(kRemote, "no copy.txt", "dirty.json", std::nullopt);
    cache.add(kRemote, "no copy, unreadable.txt", "truncated.json", std::nullopt);
    cache.add(kOldRemote, "report.txt", "dirty.json");

    EXPECT_EQ(
        paths(unsentFiles(cache.path())),
        (std::vector<std::string>{kRemote + " -leading dash", kRemote + " deep/er/still/vfsMeta",
                                  kRemote + " half written.txt", kRemote + " line\nbreak",
                                  kRemote + " odd flag.txt", kOldRemote + " report.txt",
                                  kRemote + " report.txt", kRemote + " sub dir/naïve café.odt"}));
}

// rclone 1.60 names its cache folder for a connection string by the options that differ from the
// defaults; these are the names it printed ("detected overridden config - adding … suffix").
TEST(WriteCache, NamesTheRemoteFolderAsRcloneDoes) {
    EXPECT_EQ(rcloneRemoteName("webdav", {{"url", "https://127.0.0.1:9/"}, {"vendor", "owncloud"}}),
              ":webdav{epYT_}");
    EXPECT_EQ(rcloneRemoteName("webdav", {}), ":webdav");
}

// What a mount under another connection string left unsent is stray for the mount made now, but
// only once that mount's own folder shows its name was rightly worked out.
TEST(WriteCache, FilesOfAnotherConnectionStringAreStray) {
    Cache cache;
    cache.add(kOldRemote, "left behind.txt", "dirty.json");
    cache.add(kOldRemote, "sent.txt", "clean.json");
    EXPECT_TRUE(strayUnsentFiles(cache.path(), kRemote).empty());
    cache.add(kRemote, "current.txt", "dirty.json");
    EXPECT_EQ(paths(strayUnsentFiles(cache.path(), kRemote)),
              std::vector<std::string>{kOldRemote + " left behind.txt"});
}

TEST(WriteCache, UnsentFilesAreMovedOutNeverOverAnotherAndTheirRecordsGo) {
    Cache cache;
    cache.add(kRemote, "report.txt", "dirty.json", "this week's report\n");
    cache.add(kRemote, "sub dir/naïve café.odt", "dirty.json", "a document\n");
    cache.add(kOldRemote, "report.txt", "dirty.json", "last week's report\n");
    cache.add(kRemote, "half written.txt", "truncated.json", "half\n");
    cache.add(kRemote, "sent.txt", "clean.json", "sent\n");
    cache.add(kRemote, "no copy.txt", "dirty.json", std::nullopt);
    test::TempDir home;
    const std::string root = home / "Nimbrel Drive unsent files";

    auto first = keepUnsentFiles(cache.path(), unsentFiles(cache.path()), root);
    ASSERT_FALSE(first.folder.empty());
    EXPECT_EQ(parentDirectory(first.folder), root);
    EXPECT_EQ(test::fileMode(first.folder), 0700u);
    std::map<std::string, std::string> kept;
    for (const auto& file : first.kept) kept[file.keptAs] = test::readFile(file.keptAs);
    // The two remotes' report.txt, one beside the other.
    const bool weekFirst = kept[first.folder + "/report.txt"] == "this week's report\n";
    const std::map<std::string, std::string> expected = {
        {first.folder + "/report.txt", weekFirst ? "this week's report\n" : "last week's report\n"},
        {first.folder + "/report (2).txt",
         weekFirst ? "last week's report\n" : "this week's report\n"},
        {first.folder + "/sub dir/naïve café.odt", "a document\n"},
        {first.folder + "/half written.txt", "half\n"}};
    EXPECT_EQ(kept, expected);
    EXPECT_TRUE(first.failed.empty());
    // Nothing kept is uploaded by a later mount, and what was sent stays cached.
    for (const auto& [remote, file] : std::vector<std::pair<std::string, std::string>>{
             {kRemote, "report.txt"}, {kOldRemote, "report.txt"}, {kRemote, "half written.txt"}}) {
        EXPECT_FALSE(fs::exists(cache.copyOf(remote, file))) << file;
        EXPECT_FALSE(fs::exists(cache.recordOf(remote, file))) << file;
    }
    EXPECT_EQ(test::readFile(cache.copyOf(kRemote, "sent.txt")), "sent\n");
    EXPECT_TRUE(unsentFiles(cache.path()).empty());

    // A second unmount within the same second gets a folder of its own.
    cache.add(kRemote, "report.txt", "dirty.json", "an edit\n");
    auto second = keepUnsentFiles(cache.path(), unsentFiles(cache.path()), root);
    EXPECT_NE(second.folder, first.folder);
    EXPECT_EQ(test::readFile(first.folder + "/report.txt"),
              expected.at(first.folder + "/report.txt"));
    EXPECT_EQ(test::readFile(second.folder + "/report.txt"), "an edit\n");
}

// Kept where they can't be moved: the record stays, so the next mount still sends them.
TEST(WriteCache, AFileThatCantBeMovedStaysInTheCache) {
    Cache cache;
    cache.add(kRemote, "report.txt", "dirty.json", "report\n");
    test::TempDir home;
    test::writeFile(home / "a file", "where the folder should be\n");
    auto outcome = keepUnsentFiles(cache.path(), unsentFiles(cache.path()), home / "a file/unsent");
    EXPECT_TRUE(outcome.kept.empty());
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(test::readFile(cache.copyOf(kRemote, "report.txt")), "report\n");
    EXPECT_EQ(readCacheRecord(cache.recordOf(kRemote, "report.txt")), CacheRecord::dirty);
}

// A cache folder whose name holds a line break is summed up on one line.
TEST(WriteCache, TheSummaryNamesEachFileOnOneLine) {
    EXPECT_EQ(unsentSummary({{kRemote, "line\nbreak"}, {kRemote, "not \xff utf-8"}}),
              "line\\nbreak, not \\xff utf-8");
}

// One file whose parent can't be made in the keep folder (its path there is too long) and one
// that moves: only the moved one loses its record.
TEST(WriteCache, ARecordGoesOnlyOnceItsFileIsOut) {
    Cache cache;
    std::string deep;
    while (deep.size() < 3900) deep += std::string(250, 'd') + "/";
    cache.add(kRemote, deep + "too deep.txt", "dirty.json", "deep\n");
    cache.add(kRemote, "report.txt", "dirty.json", "report\n");
    test::TempDir home;
    auto outcome =
        keepUnsentFiles(cache.path(), unsentFiles(cache.path()), home / std::string(150, 'k'));
    ASSERT_EQ(outcome.kept.size(), 1u);
    EXPECT_EQ(test::readFile(outcome.kept[0].keptAs), "report\n");
    EXPECT_FALSE(fs::exists(cache.recordOf(kRemote, "report.txt")));
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(test::readFile(cache.copyOf(kRemote, deep + "too deep.txt")), "deep\n");
    EXPECT_EQ(readCacheRecord(cache.recordOf(kRemote, deep + "too deep.txt")), CacheRecord::dirty);
}

// Folders of the cache that can't be read hide none of the others, and each is named: two of
// them, so that a walk ending at the first it meets fails whatever order the folders are listed
// in. Run as an ordinary user (a child of the test drops root), for whom a folder's mode counts.
TEST(WriteCache, AFolderThatCantBeReadHidesNoOtherFile) {
    Cache cache;
    for (const char* file : {"a/one.txt", "b/two.txt", "c/d/three.txt", "four.txt", "z/five.txt"})
        cache.add(kRemote, file, "dirty.json");
    cache.add(kRemote, "locked/six.txt", "dirty.json");
    cache.add(kRemote, "c/shut/seven.txt", "dirty.json");
    for (const auto& entry : fs::recursive_directory_iterator(cache.path()))
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    ::chmod(cache.path().c_str(), 0755);
    ::chmod(cache.recordOf(kRemote, "locked").c_str(), 0700);
    ::chmod(cache.recordOf(kRemote, "c/shut").c_str(), 0700);

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        std::vector<std::string> unreadable;
        std::string text;
        for (const auto& file : unsentFiles(cache.path(), &unreadable)) text += file.path + "\n";
        // Named in the order the folders are listed, which the file system chooses.
        std::sort(unreadable.begin(), unreadable.end());
        for (const auto& line : unreadable) text += "unreadable " + line + "\n";
        [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "a/one.txt\nb/two.txt\nc/d/three.txt\nfour.txt\nz/five.txt\nunreadable " +
                        cache.recordOf(kRemote, "c/shut") + ": Permission denied\nunreadable " +
                        cache.recordOf(kRemote, "locked") + ": Permission denied\n");
}

DrainOptions drainFor(std::chrono::milliseconds stallLimit) {
    DrainOptions options;
    options.stallLimit = stallLimit;
    options.pollInterval = 20ms;
    options.readPosition = [] { return std::uint64_t{0}; };
    return options;
}

TEST(WriteCache, TheDrainEndsWhenAllIsSentOrNothingMoves) {
    Cache cache;
    cache.add(kRemote, "a.txt", "dirty.json");
    cache.add(kRemote, "b.txt", "dirty.json");
    std::vector<std::size_t> told;
    auto tell = [&](const std::vector<UnsentFile>& files) { told.push_back(files.size()); };

    // Nothing reaches the bucket: it gives up once the limit has passed.
    auto left = waitForWriteCacheDrain(cache.path(), drainFor(300ms), {}, tell);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(told, (std::vector<std::size_t>{2}));

    // rclone marks each record clean once its upload is through; a file saved meanwhile is
    // waited for too.
    told.clear();
    std::thread uploads([&] {
        for (const char* file : {"a.txt", "b.txt"}) {
            std::this_thread::sleep_for(100ms);
            if (std::string(file) == "b.txt")
                cache.add(kRemote, "saved meanwhile.txt", "dirty.json");
            fs::copy_file(kRecords + "/clean.json", cache.recordOf(kRemote, file),
                          fs::copy_options::overwrite_existing);
        }
        std::this_thread::sleep_for(100ms);
        fs::copy_file(kRecords + "/clean.json", cache.recordOf(kRemote, "saved meanwhile.txt"),
                      fs::copy_options::overwrite_existing);
    });
    left = waitForWriteCacheDrain(cache.path(), drainFor(60000ms), {}, tell);
    uploads.join();
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(told.front(), 2u);
    EXPECT_TRUE(unsentFiles(cache.path()).empty());

    // A stop ends the wait at once.
    cache.add(kRemote, "c.txt", "dirty.json");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(waitForWriteCacheDrain(cache.path(), drainFor(600000ms), stop.get_token(), {}).size(),
              1u);
}

// One large upload on a slow link sends no file for longer than the limit, but reads its copy
// on: that is no stall. Here this process stands for rclone, reading the copy a little at a time.
TEST(WriteCache, AnUploadThatReadsOnIsNoStall) {
    Cache cache;
    cache.add(kRemote, "large.bin", "dirty.json", std::string(4096, 'x'));
    std::atomic<bool> done = false;
    std::thread upload([&] {
        UniqueFd copy(::open(cache.copyOf(kRemote, "large.bin").c_str(), O_RDONLY | O_CLOEXEC));
        char byte;
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(50ms);
            [[maybe_unused]] auto n = ::read(copy.get(), &byte, 1);
        }
        fs::copy_file(kRecords + "/clean.json", cache.recordOf(kRemote, "large.bin"),
                      fs::copy_options::overwrite_existing);
        done = true;
    });
    DrainOptions options;
    options.stallLimit = 1s;
    options.pollInterval = 20ms;
    options.readPosition = [&] { return cacheReadPosition({::getpid()}, cache.path()); };
    auto left = waitForWriteCacheDrain(cache.path(), options, {}, {});
    upload.join();
    EXPECT_TRUE(left.empty());
}

// An upload that fails and is tried again reads the same copy again from its start, again and
// again: that is no progress, and the drain ends once the limit has passed with nothing sent.
TEST(WriteCache, RetriesThatReadTheSameCopyAgainAreAStall) {
    Cache cache;
    cache.add(kRemote, "refused.bin", "dirty.json", std::string(16, 'x'));
    constexpr int kTries = 150;
    std::atomic<int> tries = 0;
    std::atomic<bool> drained = false;
    std::thread retries([&] {
        for (; tries < kTries && !drained; ++tries) {
            UniqueFd copy(
                ::open(cache.copyOf(kRemote, "refused.bin").c_str(), O_RDONLY | O_CLOEXEC));
            char byte;
            for (int i = 0; i < 16; ++i) {
                [[maybe_unused]] auto n = ::read(copy.get(), &byte, 1);
                std::this_thread::sleep_for(2ms);
            }
        }
    });
    DrainOptions options;
    options.stallLimit = 300ms;
    options.pollInterval = 20ms;
    options.readPosition = [&] { return cacheReadPosition({::getpid()}, cache.path()); };
    auto left = waitForWriteCacheDrain(cache.path(), options, {}, {});
    const int triesWhenDrained = tries;
    drained = true;
    retries.join();
    EXPECT_EQ(left.size(), 1u);
    // Ended while the tries went on, not only once they had stopped.
    EXPECT_LT(triesWhenDrained, kTries);
}

}  // namespace
}  // namespace nimbrel
