// What /proc says of a process, as the proofs that a process is ours read it: a name that looks
// like the fields after it, arguments with spaces and empty ones, an open file, and a zombie.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

std::vector<pid_t> ownProcesses() {
    std::vector<pid_t> pids;
    forEachOwnProcess([&](pid_t pid, const ProcessFacts&) { pids.push_back(pid); });
    return pids;
}

bool listed(pid_t pid) {
    auto pids = ownProcesses();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(Processes, ALiveProcessIsReadAsItIs) {
    test::TempDir dir;
    // Its name, which /proc/<pid>/stat shows in parentheses, looks like a zombie's fields.
    const std::string program = dir / "nb) Z 1 2 (";
    fs::copy_file("/bin/bash", program);
    const std::string held = dir / "held file";
    test::writeFile(held, "x");
    const std::vector<std::string> args = {program, "-c", "exec 3<\"$1\"; sleep 1000 & wait", "",
                                           held};
    test::Child child(args);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(test::waitUntil([&] { return processArguments(child.pid()) == args; }))
        << "the arguments never read back as given";

    auto facts = processFacts(child.pid());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->uid, ::geteuid());
    EXPECT_FALSE(facts->ended()) << facts->state;
    EXPECT_EQ(facts->session, ::getsid(0));  // its own group, in our session
    auto self = processFacts(::getpid());
    ASSERT_TRUE(self);
    EXPECT_GE(facts->startTime, self->startTime);
    EXPECT_FALSE(processEnded(child.pid()));
    EXPECT_TRUE(listed(child.pid()));
    EXPECT_TRUE(test::waitUntil([&] {
        auto files = openFilesOf(child.pid());
        return std::any_of(files.begin(), files.end(), [&](const OpenFile& file) {
            return file.descriptor == "3" && file.target == held;
        });
    }));

    const pid_t pid = child.pid();
    child.stop();
    EXPECT_FALSE(processFacts(pid));
    EXPECT_TRUE(processEnded(pid));
    EXPECT_TRUE(processArguments(pid).empty());
    EXPECT_TRUE(openFilesOf(pid).empty());
}

TEST(Processes, AZombieHasEnded) {
    test::TempDir dir;
    const std::string pidFile = dir / "zombie.pid";
    const std::string fifo = dir / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The background child ends once told to, when its parent is a sleep that never reaps it.
    test::Child parent(
        {"/bin/bash", "-c", "read -r _ <\"$1\" & echo $! >\"$0\"; exec sleep 1000", pidFile, fifo});
    ASSERT_TRUE(parent.started());
    const pid_t zombie = test::readPid(pidFile);
    ASSERT_TRUE(test::waitUntil([&] {
        return processArguments(parent.pid()) == std::vector<std::string>{"sleep", "1000"};
    }));
    test::writeFile(fifo, "go\n");
    ASSERT_TRUE(test::waitUntil([&] {
        auto facts = processFacts(zombie);
        return facts && facts->state == 'Z';
    }));
    EXPECT_TRUE(processEnded(zombie));
    EXPECT_FALSE(listed(zombie));
    EXPECT_TRUE(processArguments(zombie).empty());
    EXPECT_TRUE(listed(parent.pid()));
}

}  // namespace
}  // namespace nimbrel
