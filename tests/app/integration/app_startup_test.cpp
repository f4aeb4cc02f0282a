// How a start of the built program decides whether it is the instance: the lock in a private
// folder (even without a usable runtime folder, even when several starts race), and a start
// without a display.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "app/instance_channel.hpp"
#include "core/process_runner.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/support/test_processes.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage";

// Without XDG_RUNTIME_DIR a start looks in the login manager's runtime folder first; where one
// exists for us, these starts would meet the user's real instance there.
#define NB_REQUIRE_NO_SYSTEM_RUNTIME_FOLDER()                                              \
    do {                                                                                   \
        const std::string folder = "/run/user/" + std::to_string(::getuid());              \
        if (::access(folder.c_str(), F_OK) == 0) GTEST_SKIP() << folder << " exists here"; \
    } while (0)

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
    std::string fallbackFolder() const {
        return tmp + "/nimbrel-storage-" + std::to_string(::getuid());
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
};

TEST(AppStartup, WithoutAUsableRuntimeFolderLaterStartsStillReachTheInstance) {
    NB_REQUIRE_NO_SYSTEM_RUNTIME_FOLDER();
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const std::string& dir)> runtime;
    };
    const Case cases[] = {
        {"XDG_RUNTIME_DIR unset", [](const std::string&) { return std::nullopt; }},
        {"XDG_RUNTIME_DIR of another user",
         [](const std::string& dir) -> std::optional<std::string> {
             const std::string runtime = dir + "/run";
             ::mkdir(runtime.c_str(), 0700);
             ::mkdir((runtime + "/nimbrel-storage").c_str(), 0700);
             if (::chown((runtime + "/nimbrel-storage").c_str(), 65534, 65534) != 0) return {};
             return runtime;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartFixture f;
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime(f.dir.path()));
        test::Child first({kProgram});
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(f.waitForInstance()) << f.log();
        EXPECT_EQ(test::fileMode(f.fallbackFolder()), 0700u);
        ASSERT_TRUE(test::waitUntil(
            [&] { return test::fileMode(f.fallbackFolder() + "/app.sock") != 0; }, 30s));
        const std::string token = test::readFile(f.token);

        // The file manager's pin entry reaches the instance, which answers.
        auto pin = f.run({"--pin", NB_TEST_VOLUMES "/NimbrelDrive/a"});
        EXPECT_EQ(pin.status, 1);
        EXPECT_EQ(pin.output, "Available with the JuiceFS mount (Settings > Mount)\n");
        auto reopen = f.run({});
        EXPECT_EQ(reopen.status, 0) << reopen.output;

        // No second instance: the token the panel client holds still opens the panel.
        EXPECT_EQ(test::readFile(f.token), token);
        EXPECT_EQ(f.tokenWrites(), 1) << f.log();
        EXPECT_TRUE(test::isRunning(first.pid()));
        first.stop();
    }
}

TEST(AppStartup, StartsThatRaceLeaveExactlyOneInstance) {
    NB_REQUIRE_NO_SYSTEM_RUNTIME_FOLDER();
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
            EXPECT_EQ(child->waitForExit(5s), 0);
        }
    }
    EXPECT_EQ(f.tokenWrites(), 1) << f.log();
}

TEST(AppStartup, WithoutADisplayOnlyTheInstanceNeedsOne) {
    NB_REQUIRE_NO_SYSTEM_RUNTIME_FOLDER();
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
        [&] { return test::fileMode(f.fallbackFolder() + "/app.sock") != 0; }, 30s));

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
