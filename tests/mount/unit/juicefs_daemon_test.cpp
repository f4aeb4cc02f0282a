#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mount/juicefs_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using PIDs = std::vector<std::int32_t>;

const std::string kMount = "/Volumes/NimbrelDrive";

TEST(ParseDaemonPIDs, KeepsJuiceFSMountProcessesOfTheMountPoint) {
    struct Case {
        const char* name;
        std::string text;
        PIDs pids;
    };
    const Case cases[] = {
        {"bare name", "812 juicefs mount -d sqlite3://x /Volumes/NimbrelDrive\n", {812}},
        {"full path, leading spaces",
         "  903 /opt/homebrew/bin/juicefs mount -d sqlite3://x /Volumes/NimbrelDrive",
         {903}},
        {"runs of spaces", "77 juicefs   mount   /Volumes/NimbrelDrive  ", {77}},
        {"name only begins with juicefs", "1 juicefsx mount /Volumes/NimbrelDrive", {}},
        {"juicefs only in a later word", "1 /bin/sh juicefs mount /Volumes/NimbrelDrive", {}},
        {"umount is not mount", "1 juicefs umount /Volumes/NimbrelDrive", {}},
        {"mount path plus slash", "1 juicefs mount /Volumes/NimbrelDrive/", {}},
        {"longer mount path", "1 juicefs mount /Volumes/NimbrelDrive2", {}},
        {"other mount point", "1 juicefs mount /Volumes/Other", {}},
        {"tab after the PID", "1\tjuicefs mount /Volumes/NimbrelDrive", {}},
        {"PID beyond 32 bits", "2147483648 juicefs mount /Volumes/NimbrelDrive", {}},
        {"largest PID", "2147483647 juicefs mount /Volumes/NimbrelDrive", {2147483647}},
        {"signed PID", "+5 juicefs mount /Volumes/NimbrelDrive", {5}},
        {"non-numeric PID", "abc juicefs mount /Volumes/NimbrelDrive", {}},
        {"no command", "42", {}},
        {"empty output", "", {}},
        {"blank lines only", "\n\n  \n", {}},
        {"mount point first, options after",
         "6 juicefs mount sqlite3:///h/.nimbrel-storage/sites.db /Volumes/NimbrelDrive --cache-dir "
         "/h/.nimbrel-storage/cache --cache-size 10240",
         {6}},
        {"juicefs itself in a folder with a space",
         "7 /home/nb test/.local/bin/juicefs mount -d sqlite3://x /Volumes/NimbrelDrive",
         {7}},
        {"juicefs mount inside another program's words",
         "1 /bin/sh -c juicefs mount /Volumes/NimbrelDrive",
         {}},
        {"order and repeats kept",
         "5 juicefs mount /Volumes/NimbrelDrive\n9 bash\n\n3 juicefs mount /Volumes/NimbrelDrive\n"
         "5 juicefs mount /Volumes/NimbrelDrive\n",
         {5, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDaemonPIDs(c.text, kMount), c.pids);
    }
}

// A mount that names its processes decides, however its command lines were cut: a juicefs mount
// process of another mount point, or a juicefs still starting the mount in the foreground, does
// not count; one whose title lost the mount point does.
TEST(ParseDaemonPIDs, TheProcessesTheMountNamesAreItsDaemons) {
    const std::string cut = "juicefs mount sqlite3:///home/" + std::string(240, 'x');
    const std::string listing = "10 " + cut.substr(0, 255) + "\n" +
                                "11 juicefs mount sqlite3://x /Volumes/NimbrelDrive -d\n" +
                                "12 juicefs mount sqlite3://x /Volumes/Other\n" + "13 bash\n" +
                                "14 " + cut.substr(0, 255) + "\n";
    struct Case {
        const char* name;
        std::optional<PIDs> named;
        PIDs pids;
    };
    const Case cases[] = {
        {"named server and supervisor", PIDs{14, 10}, {10, 14}},
        {"a named process that is no juicefs mount", PIDs{13, 14}, {14}},
        {"a named process no longer listed", PIDs{99}, {}},
        {"nothing named: the command line decides", std::nullopt, {11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDaemonPIDs(listing, kMount, c.named), c.pids);
    }
}

// juicefs's settings file at the mount root is its vfs.Config as indented JSON; the server's
// process id is "Pid", its supervisor's "PPid".
TEST(ParseMountConfigPIDs, TakesTheServerAndItsSupervisor) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<PIDs> pids;
    };
    const Case cases[] = {
        {"juicefs 1.3",
         "{\n \"Meta\": {\n  \"MountPoint\": \"/Volumes/NimbrelDrive\",\n  \"Pid\": 5\n },\n"
         " \"Version\": \"1.3.0+2025-07-03.30190ca\",\n \"Pid\": 4242,\n \"PPid\": 4240,\n"
         " \"CommPath\": \"/tmp/fuse_fd_comm.4240\"\n}",
         PIDs{4242, 4240}},
        {"no supervisor", R"({"Pid": 4242, "PPid": 0})", PIDs{4242}},
        {"before juicefs wrote its pids", R"({"Meta": {"MountPoint": "/v"}, "Version": "1.0.4"})",
         std::nullopt},
        {"a pid as text", R"({"Pid": "4242"})", std::nullopt},
        {"a pid beyond 32 bits", R"({"Pid": 2147483648})", std::nullopt},
        {"negative", R"({"Pid": -1})", std::nullopt},
        {"not JSON", "Pid: 4242", std::nullopt},
        {"an empty file", "", std::nullopt},
        {"a list", "[4242]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseMountConfigPIDs(c.json), c.pids);
    }
}

// The file juicefs serves with --prefix-internal comes first, as juicefs reads them.
TEST(ReadMountConfig, ReadsTheSettingsFileJuiceFSServes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<PIDs> pids;
    };
    const Case cases[] = {
        {".config", {{".config", R"({"Pid": 7, "PPid": 6})"}}, PIDs{7, 6}},
        {".jfs.config first",
         {{".jfs.config", R"({"Pid": 9})"}, {".config", R"({"Pid": 7})"}},
         PIDs{9}},
        {"neither", {{"notes.txt", R"({"Pid": 7})"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        for (const auto& [name, text] : c.files) test::writeFile(root / name, text);
        auto read = readMountConfig(root.path(), std::chrono::seconds(30));
        EXPECT_FALSE(read.timedOut);
        EXPECT_EQ(read.pids, c.pids);
    }
}

TEST(ParseDaemonPIDs, OnlyOurOwnUserCounts) {
    EXPECT_TRUE(processRunsAs(::getpid(), ::getuid()));
    EXPECT_FALSE(processRunsAs(::getpid(), ::getuid() + 1));
    EXPECT_FALSE(processRunsAs(0, ::getuid()));
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// juicefs shows its arguments joined by spaces and cut at 255 bytes, as its whole command line.
std::string titleOf(const std::vector<std::string>& args) {
    std::string title;
    for (const auto& arg : args) title += (title.empty() ? "" : " ") + arg;
    return title.substr(0, 255);
}

TEST(ParseDaemonPIDs, FindsTheMountPointWhateverItHoldsAndWhereverTheTitleIsCut) {
    const std::string spaced = "/home/nb test/Volumes/NimbrelDrive";
    const std::string longHome = "/home/" + std::string(70, 'f') + ".lastname";
    const std::string longMount = longHome + "/Volumes/NimbrelDrive";
    const std::string meta = "sqlite3://" + longHome + "/.nimbrel-storage/sites.db";
    const std::vector<std::string> options{
        "--cache-dir",  longHome + "/.nimbrel-storage/cache",
        "--cache-size", "10240",
        "--log",        longHome + "/.nimbrel-storage/juicefs-fskit.log"};
    auto command = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        std::string line;
        std::string mountPath;
        PIDs pids;
    };
    const Case cases[] = {
        {"a home with a space",
         "11 " + titleOf({"juicefs", "mount", "-d", "sqlite3://x", spaced}),
         spaced,
         {11}},
        {"a mount point that merely begins the same",
         "13 " + titleOf({"juicefs", "mount", "-d", "sqlite3://x", spaced + "2"}),
         spaced,
         {}},
        {"meta URL and mount point first survive the cut",
         "14 " + titleOf(command({"juicefs", "mount", meta, longMount, "-d"}, options)),
         longMount,
         {14}},
        {"options first push the mount point past the cut",
         "15 " + titleOf(command(command({"juicefs", "mount", "-d"}, options), {meta, longMount})),
         longMount,
         {}},
        {"a cut inside the mount point",
         "16 " + titleOf({"juicefs", "mount", meta, longMount}).substr(0, 20 + meta.size()),
         longMount,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDaemonPIDs(c.line, c.mountPath), c.pids);
    }
    // The premise of the cut case: with options first the title ends before the mount point.
    EXPECT_GT(
        titleOf(command(command({"juicefs", "mount", "-d"}, options), {meta, longMount})).size(),
        254u);
}

}  // namespace
}  // namespace nimbrel
