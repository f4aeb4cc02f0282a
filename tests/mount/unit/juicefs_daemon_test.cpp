#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "mount/juicefs_daemon.hpp"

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
