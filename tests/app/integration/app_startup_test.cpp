// How a start of the built program decides whether it is the instance: the lock in a private
// folder (whatever the start's environment, even when several starts race), and a start without
// a display.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/instance_channel.hpp"
#include "core/process_runner.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/support/test_processes.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage";

struct StartFixture {
    StartFixture() {
        for (const auto& folder : {home, tmp, config, config + "/nimbrel-storage"})
            ::mkdir(folder.c_str(), 0700);
        test::writeFile(config + "/nimbrel-storage/settings.json", R"({"hasSeenTour": true})",
                        0600);
    }

    ProcessResult run(std::vector<std::string> args) {
        return ProcessRunner::run(kProgram, std::move(args), std::nullopt, 20s);
    }
    std::string log() const { return test::readFile(logDir + "/mount.log"); }
    int tokenWrites() const {
        auto lines = test::splitLines(log());
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.find("panel IPC: token written to") != std::string::npos;
        }));
    }
    bool waitForInstance() {
        return test::waitUntil([&] { return tokenWrites() > 0; }, 30s);
    }

    test::TempDir dir;
    std::string home = dir / "home";
    std::string tmp = dir / "tmp";
    std::string config = dir / "config";
    std::string logDir = dir / "log";
    std::string token = dir / "token/ipc-token";
    test::ScopedEnv homeEnv{"HOME", home};
    test::ScopedEnv tmpEnv{"TMPDIR", tmp};
    test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", std::nullopt};
    test::ScopedEnv configEnv{"XDG_CONFIG_HOME", config};
    test::ScopedEnv logEnv{"NIMBREL_STORAGE_LOG_DIR", logDir};
    test::ScopedEnv platformEnv{"QT_QPA_PLATFORM", "offscreen"};
    test::ScopedEnv portEnv{"NIMBREL_STORAGE_PANEL_PORT", std::to_string(test::freePort())};
    test::ScopedEnv tokenEnv{"NIMBREL_STORAGE_PANEL_TOKEN_DIR", dir / "token"};
    // The state folder of the user's home in the application; here one of the test's own.
    std::string instance = dir / "instance";
    test::ScopedEnv instanceEnv{"NIMBREL_STORAGE_INSTANCE_DIR", instance};
};

// Starts of one user see different environments (a terminal, the desktop's launcher, a file
// manager): whatever TMPDIR and XDG_RUNTIME_DIR say, later starts reach the one instance and
// never make a second one (which would rewrite the panel's token under its client).
TEST(AppStartup, LaterStartsReachTheInstanceWhateverTheirEnvironment) {
    StartFixture f;
    test::Child first({kProgram});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(f.waitForInstance()) << f.log();
    const std::string token = test::readFile(f.token);

    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> tmp;
    };
    const std::string otherUsers = f.dir / "other-run";
    ::mkdir(otherUsers.c_str(), 0700);
    ::mkdir((otherUsers + "/nimbrel-storage").c_str(), 0700);
    if (::chown((otherUsers + "/nimbrel-storage").c_str(), 65534, 65534) != 0) {
        ADD_FAILURE() << "can't hand a folder to another user";
    }
    const std::string runtime = f.dir / "run";
    const std::string otherTmp = f.dir / "tmp2";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(otherTmp.c_str(), 0700);
    const Case cases[] = {
        {"another TMPDIR", std::nullopt, otherTmp},
        {"a runtime folder of its own", runtime, f.tmp},
        {"a runtime folder and TMPDIR unset", runtime, std::nullopt},
        {"XDG_RUNTIME_DIR of another user", otherUsers, otherTmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", c.runtime);
        test::ScopedEnv tmpEnv("TMPDIR", c.tmp);
        // The file manager's pin entry reaches the instance, which answers.
        auto pin = f.run({"--pin", NB_TEST_VOLUMES "/NimbrelDrive/a"});
        EXPECT_EQ(pin.status, 1);
        EXPECT_EQ(pin.output, "Available with the JuiceFS mount (Settings > Mount)\n");
        auto reopen = f.run({});
        EXPECT_EQ(reopen.status, 0) << reopen.output;
    }

    // No second instance: the token the panel client holds still opens the panel.
    EXPECT_EQ(test::readFile(f.token), token);
    EXPECT_EQ(f.tokenWrites(), 1) << f.log();
    EXPECT_TRUE(test::isRunning(first.pid()));
    EXPECT_EQ(test::fileMode(f.instance), 0700u);
    EXPECT_NE(test::fileMode(f.instance + "/app.sock"), 0u);
    first.stop();
}

TEST(AppStartup, StartsThatRaceLeaveExactlyOneInstance) {
    StartFixture f;
    constexpr int starts = 4;
    std::vector<std::unique_ptr<test::Child>> children;
    for (int i = 0; i < starts; ++i)
        children.push_back(std::make_unique<test::Child>(std::vector<std::string>{kProgram}));
    ASSERT_TRUE(f.waitForInstance());
    // Every start but one hands its reopen over and ends.
    auto running = [&] {
        return std::count_if(children.begin(), children.end(),
                             [](const auto& child) { return test::isRunning(child->pid()); });
    };
    EXPECT_TRUE(test::waitUntil([&] { return running() == 1; }, 20s)) << running() << " running";
    for (auto& child : children) {
        if (!test::isRunning(child->pid())) {
            EXPECT_EQ(child->waitForExit(30s), 0);
        }
    }
    EXPECT_EQ(f.tokenWrites(), 1) << f.log();
}

TEST(AppStartup, WithoutADisplayOnlyTheInstanceNeedsOne) {
    StartFixture f;
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    {
        test::ScopedEnv noPlatform("QT_QPA_PLATFORM", std::nullopt);
        auto start = std::chrono::steady_clock::now();
        auto alone = f.run({});
        EXPECT_EQ(alone.status, 1);
        EXPECT_EQ(alone.output, std::string(noGraphicalSessionText) + "\n");
        EXPECT_LT(test::secondsSince(start), 10.0);
        EXPECT_EQ(test::fileMode(f.token), 0u);
    }

    // QT_QPA_PLATFORM as the user set it: offscreen needs no display.
    test::Child instance({kProgram});
    ASSERT_TRUE(f.waitForInstance()) << f.log();
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::fileMode(f.instance + "/app.sock") != 0; }, 30s));

    // From a shell without any display, requests are handed over.
    test::ScopedEnv noPlatform("QT_QPA_PLATFORM", std::nullopt);
    auto pin = f.run({"--pin", NB_TEST_VOLUMES "/NimbrelDrive/a"});
    EXPECT_EQ(pin.status, 1);
    EXPECT_EQ(pin.output, "Available with the JuiceFS mount (Settings > Mount)\n");
    auto reopen = f.run({});
    EXPECT_EQ(reopen.status, 0) << reopen.output;
    EXPECT_TRUE(test::isRunning(instance.pid()));
}

}  // namespace
}  // namespace nimbrel
