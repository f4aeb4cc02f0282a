// nimbrel-storage-fs serving real mounts, seen through the kernel and everyday tools. Each test
// runs in a private mount namespace with a tmpfs on /Volumes.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "mount/mount_table.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage-fs";

// The record of the mount at `mountPoint`, if there is one.
std::optional<MountInfoRecord> mountAt(const std::string& mountPoint) {
    for (auto& record : parseMountInfo(test::readFile("/proc/self/mountinfo"))) {
        if (record.mountPoint == mountPoint) return record;
    }
    return std::nullopt;
}

class ProgramMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        NB_REQUIRE_REALMOUNT();
        // A space in the name, which the mount table writes as "\040": the program must still
        // find its own mount there.
        char tmpl[] = NB_TEST_VOLUMES "/nb fs-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        mountPoint = tmpl;
    }

    void TearDown() override {
        if (mountPoint.empty()) return;
        program.reset();
        detachStaleMount();
        ::rmdir(mountPoint.c_str());
    }

    // A server that was killed leaves its mount behind, answering "Transport endpoint is not
    // connected"; detaching removes it.
    void detachStaleMount() {
        if (mountAt(mountPoint)) ::umount2(mountPoint.c_str(), MNT_DETACH);
    }

    bool served() {
        auto record = mountAt(mountPoint);
        return record && record->fsType == "fuse.NimbrelStorage";
    }

    // Starts the program in the foreground, its log going to `logPath`; true once mounted.
    bool start() {
        program = std::make_unique<test::Child>(
            std::vector<std::string>{kProgram, "-f", mountPoint}, "", logPath);
        return program->started() && test::waitUntil([&] { return served(); });
    }

    ProcessResult tool(const std::string& name, const std::vector<std::string>& arguments) {
        auto path = test::findProgram(name);
        EXPECT_TRUE(path) << name;
        return ProcessRunner::run(path.value_or(name), arguments,
                                  processEnvironment({{"LC_ALL", "C"}}), 20s);
    }

    std::string path(const std::string& name) const { return mountPoint + "/" + name; }

    test::TempDir logDir;
    std::string logPath = logDir / "program.log";
    std::string mountPoint;
    std::unique_ptr<test::Child> program;
};

struct LsLine {
    std::string mode;
    std::string size;
    std::string name;
};

// The entries of `ls -la` output (the "total" line skipped).
std::vector<LsLine> lsEntries(const std::string& output) {
    std::vector<LsLine> entries;
    for (const auto& line : test::splitLines(output)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        if (fields.size() < 9) continue;
        entries.push_back({fields[0], fields[4], fields.back()});
    }
    return entries;
}

TEST_F(ProgramMountTest, ToolsSeeTheTreeThroughTheMount) {
    ASSERT_TRUE(start());
    auto record = mountAt(mountPoint);
    EXPECT_EQ(record->device, "NimbrelStorage");
    EXPECT_NE(std::find(record->options.begin(), record->options.end(), "ro"),
              record->options.end());

    auto ls = tool("ls", {"-la", mountPoint});
    ASSERT_EQ(ls.status, 0) << ls.output;
    auto root = lsEntries(ls.output);
    ASSERT_EQ(root.size(), 4u) << ls.output;
    // ".." is the folder the volume is mounted in, not ours.
    EXPECT_EQ(root[0].name, ".");
    EXPECT_EQ(root[0].mode, "drwxr-xr-x");
    EXPECT_EQ(root[1].name, "..");
    EXPECT_EQ(root[2].name, "docs");
    EXPECT_EQ(root[2].mode, "drwxr-xr-x");
    EXPECT_EQ(root[3].name, "hello.txt");
    EXPECT_EQ(root[3].mode, "-r--r--r--");
    EXPECT_EQ(root[3].size, "21");

    ls = tool("ls", {"-la", path("docs")});
    auto docs = lsEntries(ls.output);
    ASSERT_EQ(docs.size(), 3u) << ls.output;
    EXPECT_EQ(docs[1].name, "..");
    EXPECT_EQ(docs[1].mode, "drwxr-xr-x");
    EXPECT_EQ(docs[2].name, "readme.txt");
    EXPECT_EQ(docs[2].mode, "-r--r--r--");
    EXPECT_EQ(docs[2].size, "30");

    // Unsorted, ls shows the volume's own order.
    EXPECT_EQ(tool("ls", {"-1aU", mountPoint}).output, ".\n..\nhello.txt\ndocs\n");

    auto stat = tool("stat", {"-c", "%i %s %n", mountPoint, path("hello.txt"), path("docs"),
                              path("docs/readme.txt")});
    EXPECT_EQ(stat.output, "2 0 " + mountPoint + "\n3 21 " + path("hello.txt") + "\n4 0 " +
                               path("docs") + "\n5 30 " + path("docs/readme.txt") + "\n");

    EXPECT_EQ(tool("cat", {path("hello.txt")}).output, "Nimbrel Storage stub\n");
    EXPECT_EQ(tool("cat", {path("docs/readme.txt")}).output,
              "Nimbrel Storage \xe2\x80\x94 docs stub\n");

    // Block size, total, free and available blocks, total and free files.
    EXPECT_EQ(tool("stat", {"-f", "-c", "%S %b %f %a %c %d", mountPoint}).output,
              "4096 1 0 0 4 0\n");
}

TEST_F(ProgramMountTest, ReadsAndListingsResumeWhereTheKernelAsks) {
    ASSERT_TRUE(start());
    int fd = ::open(path("hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[7];
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 8), 7);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "Storage");
    ::close(fd);

    // A buffer that holds one entry at a time: the kernel resumes the listing from each
    // entry's cookie, and every entry comes exactly once.
    fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<std::string, ino_t>> entries;
    alignas(8) char buffer[32];
    for (int call = 0; call < 10; ++call) {
        long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        auto* entry = reinterpret_cast<dirent64*>(buffer);
        EXPECT_EQ(entry->d_reclen, n) << "more than one entry in one call";
        entries.emplace_back(entry->d_name, entry->d_ino);
    }
    ::close(fd);
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, ino_t>>{
                           {".", 2}, {"..", 2}, {"hello.txt", 3}, {"docs", 4}}));
}

TEST_F(ProgramMountTest, ChangesAreRefusedAsReadOnly) {
    ASSERT_TRUE(start());
    struct Case {
        std::string tool;
        std::vector<std::string> arguments;
    } cases[] = {
        {"touch", {path("new.txt")}},
        {"touch", {path("hello.txt")}},
        {"mkdir", {path("folder")}},
        {"rm", {"-f", path("hello.txt")}},
        {"rm", {"-rf", path("docs")}},
        {"mv", {path("hello.txt"), path("moved.txt")}},
        {"sh", {"-c", "echo more >> '" + path("hello.txt") + "'"}},
        {"sh", {"-c", "echo new > '" + path("hello.txt") + "'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + ::testing::PrintToString(c.arguments));
        auto result = tool(c.tool, c.arguments);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.output.find("Read-only file system"), std::string::npos) << result.output;
    }
    EXPECT_EQ(tool("ls", {"-1aU", mountPoint}).output, ".\n..\nhello.txt\ndocs\n");
    EXPECT_EQ(tool("cat", {path("hello.txt")}).output, "Nimbrel Storage stub\n");
}

TEST_F(ProgramMountTest, SigtermOrSigintUnmountsAndExitsZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_TRUE(start());
        ::kill(program->pid(), signal);
        EXPECT_EQ(program->waitForExit(10s), 0);
        EXPECT_FALSE(mountAt(mountPoint));
        EXPECT_EQ(test::splitLines(test::readFile(logPath)),
                  (std::vector<std::string>{
                      "module: NimbrelStorageFSModule initialized",
                      "module: probeResource: " + mountPoint,
                      "module: loadResource: " + mountPoint,
                      "volume: activate",
                      "volume: mount",
                      "volume: unmount",
                      "volume: deactivate",
                      "module: unloadResource: " + mountPoint,
                  }));
    }
}

TEST_F(ProgramMountTest, UnmountingFromOutsideEndsTheProgram) {
    ASSERT_TRUE(start());
    auto result = tool("umount", {mountPoint});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(program->waitForExit(10s), 0);
    EXPECT_FALSE(mountAt(mountPoint));
}

TEST_F(ProgramMountTest, AKilledProgramLeavesAMountThatTeardownDetaches) {
    ASSERT_TRUE(start());
    ::kill(program->pid(), SIGKILL);
    EXPECT_EQ(program->waitForExit(10s), 128 + SIGKILL);
    struct stat st {};
    EXPECT_EQ(::stat(mountPoint.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_TRUE(mountAt(mountPoint));
    detachStaleMount();
    EXPECT_FALSE(mountAt(mountPoint));
}

TEST_F(ProgramMountTest, StackedInstancesEachEndOnlyTheirOwnMount) {
    auto mountsHere = [&] {
        int count = 0;
        for (const auto& record : parseMountInfo(test::readFile("/proc/self/mountinfo")))
            if (record.mountPoint == mountPoint && record.fsType == "fuse.NimbrelStorage") ++count;
        return count;
    };
    ASSERT_TRUE(start());
    test::Child upper({kProgram, "-f", mountPoint}, "", logDir / "upper.log");
    ASSERT_TRUE(test::waitUntil([&] { return mountsHere() == 2; }));
    ASSERT_EQ(tool("ls", {"-1aU", mountPoint}).status, 0);

    // The lower one goes: the upper one goes on serving at the mount point.
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0);
    EXPECT_TRUE(test::isRunning(upper.pid()));
    auto listing = tool("ls", {"-1aU", mountPoint});
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_EQ(listing.output, ".\n..\nhello.txt\ndocs\n");

    // The upper one unmounts its own mount; the lower one's, ended under it, is left.
    ::kill(upper.pid(), SIGTERM);
    EXPECT_EQ(upper.waitForExit(10s), 0);
    EXPECT_EQ(mountsHere(), 1);
    EXPECT_NE(tool("ls", {mountPoint}).output.find("Transport endpoint is not connected"),
              std::string::npos);
}

// Whether a process of ours serves `mountPoint` (its command line names it).
bool serverRunsFor(const std::string& mountPoint) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = test::readFile(entry.path().string() + "/cmdline");
        if (cmdline.find(kProgram) == 0 && cmdline.find(mountPoint) != std::string::npos &&
            test::isRunning(std::stoi(name)))
            return true;
    }
    return false;
}

TEST_F(ProgramMountTest, WithoutForegroundItDetachesOnceMounted) {
    auto result = ProcessRunner::run(kProgram, {mountPoint}, std::nullopt, 20s);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
    ASSERT_TRUE(served());
    EXPECT_TRUE(serverRunsFor(mountPoint));
    EXPECT_EQ(tool("cat", {path("docs/readme.txt")}).output,
              "Nimbrel Storage \xe2\x80\x94 docs stub\n");
    ASSERT_EQ(tool("umount", {mountPoint}).status, 0);
    EXPECT_FALSE(mountAt(mountPoint));
    // The detached server ends once its volume is unmounted.
    EXPECT_TRUE(test::waitUntil([&] { return !serverRunsFor(mountPoint); }));
}

}  // namespace
}  // namespace nimbrel
