// The built program end to end, on Qt's offscreen platform with a temporary home: one instance,
// later starts handing their requests to it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "app/app_delegate.hpp"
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

    ProcessResult run(std::vector<std::string> args, const std::string& program = kProgram) {
        return ProcessRunner::run(program, args, std::nullopt, 60s);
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
    int panelPort = test::freePort();
    test::ScopedEnv portEnv{"NIMBREL_STORAGE_PANEL_PORT", std::to_string(panelPort)};
    test::ScopedEnv tokenEnv{"NIMBREL_STORAGE_PANEL_TOKEN_DIR", dir / "token"};
    std::string instance = dir / "instance";
    test::ScopedEnv instanceEnv{"NIMBREL_STORAGE_INSTANCE_DIR", instance};
};

TEST(AppProgram, LaterStartsAreHandedToTheRunningInstance) {
    ProgramFixture f;
    test::Child first({kProgram});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(f.waitForLog("coordinator: start"));
    ASSERT_TRUE(test::waitUntil([&] { return test::fileMode(f.instance + "/app.sock"); }, 30s));

    // The panel server answers on its port, without a token for the status.
    ASSERT_TRUE(f.waitForLog("panel IPC: token written to"));
    auto status = f.run({"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(f.panelPort) +
                                   "; printf 'GET /status HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' >&3; "
                                   "cat <&3"},
                        "/bin/bash");
    EXPECT_EQ(status.output.rfind("HTTP/1.1 200", 0), 0u) << status.output;
    EXPECT_NE(status.output.find("\"mounted\":false"), std::string::npos) << status.output;
    EXPECT_EQ(test::fileMode(f.dir / "token/ipc-token"), 0600u);

    // The libraries only a mount, Settings or the keyring need come with the modules in the
    // bundle's lib folder, loaded then: a start maps none of them.
    const std::string maps = "/proc/" + std::to_string(first.pid()) + "/maps";
    const std::string started = test::readFile(maps);
    ASSERT_FALSE(started.empty());
    for (const char* library :
         {"/libcurl", "/libsecret-1.", "/libgio-2.0.", "/libpugixml.", "/libnimbrel-storage-"})
        EXPECT_EQ(started.find(library), std::string::npos) << library << " is mapped";

    // The file manager's pin entry with the WebDAV bridge as the backend: pinning needs the
    // JuiceFS mount, so it is refused at once rather than failing later in the log.
    auto pin = f.run({"--pin", NB_TEST_VOLUMES "/NimbrelDrive/a"});
    EXPECT_EQ(pin.status, 1);
    EXPECT_EQ(pin.output, "Available with the JuiceFS mount (Settings > Mount)\n");

    // A plain second start exits at once; the first opens its Settings window (no tray here).
    auto start = std::chrono::steady_clock::now();
    auto second = f.run({});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_LT(test::secondsSince(start), 10.0);
    EXPECT_TRUE(f.waitForLog("app: reopen shows the Settings window"));
    EXPECT_TRUE(test::isRunning(first.pid()));
    // Settings looks up the saved keys: the keyring's module comes from the bundle.
    const std::string desktop = std::string(NB_BUNDLE_DIR) + "/lib/libnimbrel-storage-desktop.so";
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::readFile(maps).find(desktop) != std::string::npos; }, 30s));

    auto usage = f.run({"--bogus"});
    EXPECT_EQ(usage.status, 2);

    // SIGTERM ends it as Quit does, promptly: the panel server stops.
    auto quit = std::chrono::steady_clock::now();
    ::kill(first.pid(), SIGTERM);
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(first.pid()); }, 30s));
    EXPECT_LT(test::secondsSince(quit), 20.0);
    EXPECT_FALSE(test::canConnect(f.panelPort));
}

TEST(AppProgram, HelpAndVersionPrintAndExitWithoutStarting) {
    ProgramFixture f;
    // No display at all: neither needs one, and neither starts an instance.
    test::ScopedEnv noPlatform{"QT_QPA_PLATFORM", ""};
    test::ScopedEnv noDisplay{"DISPLAY", ""};
    test::ScopedEnv noWayland{"WAYLAND_DISPLAY", ""};
    auto help = f.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: nimbrel-storage [", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--evict FILE..."), std::string::npos) << help.output;
    auto version = f.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("nimbrel-storage ", 0), 0u) << version.output;
    EXPECT_EQ(version.output.back(), '\n');
    auto bogus = f.run({"--bogus"});
    EXPECT_EQ(bogus.status, 2);
    EXPECT_NE(bogus.output.find("unknown option --bogus"), std::string::npos) << bogus.output;
    EXPECT_FALSE(test::fileMode(f.instance + "/app.sock"));
    // --quit with nothing running has nothing to do.
    EXPECT_EQ(f.run({"--quit"}).status, 0);
    EXPECT_FALSE(test::fileMode(f.instance + "/app.sock"));
}

TEST(AppProgram, QuitWithoutATrayComesFromALaterStart) {
    ProgramFixture f;  // the offscreen platform has no system tray
    test::Child first({kProgram});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(f.waitForLog(AppDelegate::noTrayLogLine));
    ASSERT_TRUE(f.waitForLog("panel IPC: token written to"));
    ASSERT_TRUE(test::waitUntil([&] { return test::fileMode(f.instance + "/app.sock"); }, 30s));
    auto quit = f.run({"--quit"});
    EXPECT_EQ(quit.status, 0) << quit.output;
    EXPECT_EQ(first.waitForExit(30s), 0);
    EXPECT_FALSE(test::canConnect(f.panelPort));
}

}  // namespace
}  // namespace nimbrel
