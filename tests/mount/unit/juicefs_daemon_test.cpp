#include <gtest/gtest.h>

#include <unistd.h>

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
