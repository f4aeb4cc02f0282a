// The built program end to end, on Qt's offscreen platform with a temporary home: one instance,
// later starts handing their requests to it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/process_runner.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/support/test_processes.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage";

struct ProgramFixture {
    ProgramFixture() {
        ::mkdir(runtime.c_str(), 0700);
        ::mkdir(config.c_str(), 0700);
        ::mkdir((config + "/nimbrel-storage").c_str(), 0700);
        test::writeFile(config + "/nimbrel-storage/settings.json", R"({"hasSeenTour": true})",
                        0600);
    }

    ProcessResult run(std::vector<std::string> args, Clock::Duration limit = 60s) {
        return ProcessRunner::run(kProgram, args, std::nullopt, limit);
    }
    bool waitForLog(const std::string& text) {
        return test::waitUntil(
            [&] { return test::readFile(logDir + "/mount.log").find(text) != std::string::npos; },
            30s);
    }

    test::TempDir dir;
    std::string home = dir / "home";
    std::string runtime = dir / "run";
    std::string config = dir / "config";
    std::string logDir = dir / "log";
    bool made = ::mkdir(home.c_str(), 0700) == 0;
    test::ScopedEnv homeEnv{"HOME", home};
    test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime};
    test::ScopedEnv configEnv{"XDG_CONFIG_HOME", config};
    test::ScopedEnv logEnv{"NIMBREL_STORAGE_LOG_DIR", logDir};
    test::ScopedEnv platformEnv{"QT_QPA_PLATFORM", "offscreen"};
};

TEST(AppProgram, LaterStartsAreHandedToTheRunningInstance) {
    ProgramFixture f;
    test::Child first({kProgram});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(f.waitForLog("coordinator: start"));
    ASSERT_TRUE(test::waitUntil([&] { return test::fileMode(f.runtime + "/nimbrel-storage/app.sock"); }, 30s));

    // The file manager's pin entry while no drive is mounted.
    auto pin = f.run({"--pin", "/Volumes/NimbrelDrive/a"});
    EXPECT_EQ(pin.status, 1);
    EXPECT_EQ(pin.output, "Nimbrel Drive isn't mounted.\n");

    // A plain second start exits at once; the first opens its Settings window (no tray here).
    auto start = std::chrono::steady_clock::now();
    auto second = f.run({});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_LT(test::secondsSince(start), 10.0);
    EXPECT_TRUE(f.waitForLog("app: reopen shows the Settings window"));
    EXPECT_TRUE(test::isRunning(first.pid()));

    auto usage = f.run({"--bogus"});
    EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace nimbrel
