#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/log_redactor.hpp"
#include "core/mount_log.hpp"
#include "core/process_runner.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using test::TempDir;

TEST(MountLogFile, CreatesPrivateFolderAndFile) {
    TempDir tmp;
    auto dir = tmp / "home/.nimbrel-storage";
    MountLog::appendTo(dir + "/mount.log", "line\n");
    EXPECT_EQ(test::fileMode(dir), 0700u);
    EXPECT_EQ(test::fileMode(dir + "/mount.log"), 0600u);
    EXPECT_EQ(test::readFile(dir + "/mount.log"), "line\n");

    // A deleted folder comes back at the next append.
    std::filesystem::remove_all(dir);
    MountLog::appendTo(dir + "/mount.log", "again\n");
    EXPECT_EQ(test::fileMode(dir), 0700u);
    EXPECT_EQ(test::readFile(dir + "/mount.log"), "again\n");
}

TEST(MountLogFile, RotatesOnlyPastTheLimit) {
    TempDir tmp;
    auto log = tmp / "mount.log";
    test::writeFile(log + ".1", "old rotated copy\n", 0600);
    test::writeFile(log, std::string(MountLog::rotationSize, 'a'), 0600);

    MountLog::appendTo(log, "at limit\n");  // exactly 1048576 bytes: no rotation yet
    EXPECT_EQ(test::readFile(log + ".1"), "old rotated copy\n");
    EXPECT_EQ(std::filesystem::file_size(log), MountLog::rotationSize + 9);

    MountLog::appendTo(log, "fresh\n");  // now past the limit: rotate first, then write
    EXPECT_EQ(std::filesystem::file_size(log + ".1"), MountLog::rotationSize + 9);
    EXPECT_EQ(test::readFile(log), "fresh\n");
    EXPECT_EQ(test::fileMode(log), 0600u);
}

TEST(MountLogFile, UncreatableFolderDropsLinesQuietly) {
    TempDir tmp;
    test::writeFile(tmp / "blocker", "a plain file where the folder should be");
    MountLog::appendTo(tmp / "blocker/.nimbrel-storage/mount.log", "lost\n");
    EXPECT_EQ(test::readFile(tmp / "blocker"), "a plain file where the folder should be");
}

TEST(MountLogFile, WriteStampsAndRedactsEachLine) {
    auto mark = test::mountLogLines().size();
    MountLog::write("test: token=abc123 done");
    auto lines = test::mountLogLinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        RE2::FullMatch(lines[0], R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z test: token=\*\*\* done)"))
        << lines[0];
}

// Outside text inside a message never begins a line of its own that passes for an entry.
TEST(MountLogFile, OutsideTextCannotForgeAnEntry) {
    const std::string forged = "2026-01-01T00:00:00Z coordinator: FORGED LINE";
    struct Row {
        const char* name;
        std::string message;
        std::vector<std::string> written;  // the entry's lines after the time stamp and space
    };
    const Row rows[] = {
        {"output tail over several lines",
         "pin-manager: failed: line 1\n" + forged + "\nline 3",
         {"pin-manager: failed: line 1", "    " + forged, "    line 3"}},
        {"a path kept to its line",
         "pin-manager: pin failed for " + MountLog::singleLine("/a\n" + forged),
         {"pin-manager: pin failed for /a\\n" + forged}},
        {"carriage return, NUL, escape, DEL; tab kept",
         std::string("t: a\rb\0c\x1b[2Jd\x7f\te", 16),
         {"t: a\\x0Db\\x00c\\x1B[2Jd\\x7F\te"}},
        {"C1 controls and the line separators",
         "t: a\xC2\x85" + forged + "\xE2\x80\xA8x\xE2\x80\xA9y \xE2\x80\x94 caf\xC3\xA9",
         {"t: a\\u{85}" + forged + "\\u{2028}x\\u{2029}y \xE2\x80\x94 caf\xC3\xA9"}},
        // Redaction sees the text as it was: a key block spread over lines is still one marker.
        {"redaction first",
         "t: out\n-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n"
         "password=hunter2\x01",
         {"t: out", "    -----REDACTED PRIVATE KEY-----", "    password=***"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto mark = test::mountLogLines().size();
        MountLog::write(row.message);
        auto lines = test::mountLogLinesSince(mark);
        ASSERT_EQ(lines.size(), row.written.size());
        EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z .*)"));
        EXPECT_EQ(lines[0].substr(21), row.written[0]);
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], row.written[i]);
    }
}

TEST(MountLogFile, ASecretTheProcessHoldsIsMaskedInAScriptsProse) {
    // A script that repeats, in words no rule recognises, the key it was handed.
    const std::string key = "Zq7SecretKeyForTheLog";
    LogRedactor::holdSecret(key);
    test::TempDir dir;
    test::writeScript(
        dir / "complain.sh",
        "#!/bin/bash\nprintf 'the secret you gave, %s, is wrong' \"$SECRET_ACCESS_KEY_GIVEN\"\n");
    auto result =
        ProcessRunner::run(dir / "complain.sh", {}, Environment{{"SECRET_ACCESS_KEY_GIVEN", key}},
                           std::chrono::seconds(10));
    auto mark = test::mountLogLines().size();
    MountLog::write("mount: script said: " + result.output);
    auto lines = test::mountLogLinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" mount: script said: the secret you gave, ***, is wrong"))
        << lines[0];
}

TEST(MountLogFile, LinesWrittenTogetherKeepTheirOrder) {
    auto mark = test::mountLogLines().size();
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) MountLog::write("test: burst " + std::to_string(i));
    auto messages = test::logMessages(test::mountLogLinesSince(mark));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(messages[i], "test: burst " + std::to_string(i));
}

// The log stays open between appends; what others do to the file in between is still followed.
TEST(MountLogFile, OpenLogFollowsRotationAndDeletionByOthers) {
    TempDir tmp;
    auto log = tmp / "mount.log";
    const std::string big(MountLog::rotationSize, 'x');
    MountLog::appendTo(log, "first\n");

    // The other process takes the log past the limit and rotates it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        MountLog::appendTo(log, big + "\n");
        MountLog::appendTo(log, "other\n");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    MountLog::appendTo(log, "second\n");
    EXPECT_EQ(test::readFile(log), "other\nsecond\n");
    EXPECT_EQ(test::readFile(log + ".1"), "first\n" + big + "\n");

    // Someone deletes the log: the next line starts a new one.
    std::filesystem::remove(log);
    MountLog::appendTo(log, "third\n");
    EXPECT_EQ(test::readFile(log), "third\n");
    EXPECT_EQ(test::fileMode(log), 0600u);
}

TEST(MountLogFile, TwoProcessesAcrossRotationLoseAndTearNoLine) {
    TempDir tmp;
    auto log = tmp / "mount.log";
    // Start just under the limit so the writers rotate while both are appending.
    test::writeFile(log, std::string(MountLog::rotationSize - 1000, 'p') + "\n", 0600);
    constexpr int kLines = 4000;
    const std::string pad(100, '.');
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i)
                MountLog::appendTo(
                    log, "w" + std::to_string(writer) + " " + std::to_string(i) + " " + pad + "\n");
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, std::set<int>> seen;
    for (const auto& file : {log + ".1", log}) {
        for (const auto& line : test::splitLines(test::readFile(file))) {
            if (line.empty() || line[0] == 'p') continue;
            std::string writer;
            int index = 0;
            ASSERT_TRUE(RE2::FullMatch(line, R"((w[01]) (\d+) \.{100})", &writer, &index))
                << "torn: " << line;
            EXPECT_TRUE(seen[writer].insert(index).second) << "duplicate: " << line;
        }
    }
    EXPECT_EQ(seen["w0"].size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(seen["w1"].size(), static_cast<std::size_t>(kLines));
    EXPECT_GT(std::filesystem::file_size(log + ".1"),
              static_cast<std::uintmax_t>(MountLog::rotationSize));
}

}  // namespace
}  // namespace nimbrel
