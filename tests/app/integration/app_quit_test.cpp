// The application's end with work still running: a quit is prompt, the pin scripts and the other
// outside programs it runs (an unmount, the file manager's call) end with it, also when it is
// killed, and a restore of an archived project runs to its end on its own, as does the program
// that shows a folder to the user.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app_delegate.hpp"
#include "app/archived_projects.hpp"
#include "app/desktop_revealer.hpp"
#include "core/process_runner.hpp"
#include "core/settings_store.hpp"
#include "mount/unmount_tool.hpp"
#include "mount/worker.hpp"
#include "pinning/pin_manager.hpp"
#include "pinning/warmup_executor.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/support/test_processes.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The application stand-in ----
//
// This test binary started with NB_TEST_QUIT_DIR set is an application that has a restore, a pin,
// an unmount and a file manager's call running, each started from a worker of its own, when it is
// told to quit (SIGTERM): it drops its archived-projects model, as the Settings window goes, and
// ends the way the application's main does. It exits before any test.
int runQuittingApplication(const std::string& dir) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

    ManualClock clock;
    ManualExecutor executor{clock};
    auto archived = std::make_unique<ArchivedProjectsViewModel>(
        executor,
        ArchivedProjectsPaths{dir + "/archived.tsv", dir + "/Sites", dir + "/sites-archive.sh"},
        ArchivedProjectsPorts{});
    archived->restore({"shop", "2026-01-02", "cold", false});
    // The drive folder here is a plain folder standing for the mounted drive.
    ProcessRunnerWarmupExecutor pins(dir + "/drive-pin.sh", dir + "/drive",
                                     [](const std::string&) { return true; });
    detail::spawnWorker([&pins, dir] { pins.run(WarmupVerb::pin, dir + "/drive/hold-a", 4); });
    // Outside programs that hang, as an unmount of a dead mount or a file manager's call may.
    detail::spawnWorker([dir] {
        runUnmountTool({dir + "/umount", dir + "/umount"}, true, dir + "/drive", false, 60s, {});
    });
    detail::spawnWorker([dir] {
        DesktopRevealer::revealNow({dir + "/gdbus", dir + "/gdbus"}, dir + "/drive", {});
    });
    // No file manager answers, and xdg-open keeps the folder's window in the foreground.
    detail::spawnWorker([dir] {
        DesktopRevealer::revealNow({dir + "/gdbus-none", dir + "/xdg-open"}, dir + "/drive", {});
    });
    if (!test::waitUntil([&] {
            for (const char* mark :
                 {"/restore.pid", "/worker-hold-a", "/umount.pid", "/gdbus.pid", "/opener.pid"})
                if (!fs::exists(dir + mark)) return false;
            return true;
        }))
        return 3;
    test::writeFile(dir + "/ready", "");

    int signal = 0;
    ::sigwait(&term, &signal);
    archived.reset();
    endApplicationProcess(0);
}

// Started with NB_TEST_QUIT_SAVES_DIR set, this test binary is an application with two saves
// still to make when it is told to quit: a pinned item removed within the pin manager's save
// delay, and a setting whose save failed (its folder could not be made) and has not been tried
// again. It ends the way the application's main does.
int runApplicationWithSavesDue(const std::string& dir) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

    const std::string settingsPath = dir + "/config/settings.json";
    {
        SettingsStore seed(settingsPath);
        seed.savePinnedItems({PinnedItem{dir + "/drive/a", DateClock::now(), 1},
                              PinnedItem{dir + "/drive/b", DateClock::now(), 2}});
    }
    ManualClock clock;
    ManualExecutor executor{clock};
    SettingsStore settings(settingsPath);
    PinManagerPorts ports;
    ports.executor = std::make_shared<ProcessRunnerWarmupExecutor>("/bin/false", dir + "/drive");
    ports.settings = &settings;
    PinManager pins(executor, ports);
    pins.removePinned(dir + "/drive/a");

    // The folder is in the way of a save for a moment: the change stays pending.
    fs::rename(dir + "/config", dir + "/config-aside");
    test::writeFile(dir + "/config", "");
    if (settings.setBool("hasSeenTour", true)) return 3;
    fs::remove(dir + "/config");
    fs::rename(dir + "/config-aside", dir + "/config");
    test::writeFile(dir + "/ready", "");

    int signal = 0;
    ::sigwait(&term, &signal);
    endApplicationProcess(0, lastSavesOf(pins, settings));
}

[[maybe_unused]] const bool quitMode = [] {
    if (const char* dir = std::getenv("NB_TEST_QUIT_DIR")) ::_exit(runQuittingApplication(dir));
    if (const char* dir = std::getenv("NB_TEST_QUIT_SAVES_DIR"))
        ::_exit(runApplicationWithSavesDue(dir));
    return false;
}();

int outputFiles(const std::string& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("nimbrelstorage-")) ++count;
    return count;
}

pid_t readPid(const std::string& path) {
    return static_cast<pid_t>(std::stol(test::readFile(path)));
}

TEST(ApplicationQuit, IsPromptEndsItsPinScriptsAndLeavesARestoreToFinish) {
    // Quit, and a kill that leaves the application no say.
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        test::TempDir dir;
        test::TempDir tmp;
        ::mkdir((dir / "Sites").c_str(), 0700);
        ::mkdir((dir / "drive").c_str(), 0700);
        fs::copy_file(std::string(NB_TEST_FIXTURES) + "/pinning/drive-pin.sh",
                      dir / "drive-pin.sh");
        // The restore goes on after the quit until the test lets it end (a minute at most), then
        // brings the folder back.
        test::writeScript(dir / "sites-archive.sh", "echo $$ > '" + dir / "restore.pid" +
                                                        "'\nfor _ in $(seq 600); do [ -e '" +
                                                        dir / "go" +
                                                        "' ] && break; sleep 0.1; done\nmkdir '" +
                                                        dir / "Sites/shop" + "'\necho restored\n");
        // An unmount and a file manager's call that never end, each with a child of its own.
        for (const char* name : {"umount", "gdbus"})
            test::writeScript(dir / name, std::string("#!/bin/bash\n") + "sleep 600 & echo $! > '" +
                                              dir / name + ".child'\n" + "echo $$ > '" +
                                              dir / name + ".tmp'; mv '" + dir / name + ".tmp' '" +
                                              dir / name + ".pid'\n" + "wait\n");
        test::writeScript(dir / "gdbus-none", "#!/bin/sh\nexit 1\n");
        test::writeScript(dir / "xdg-open", "#!/bin/sh\necho $$ > '" + dir / "opener.tmp" +
                                                "'; mv '" + dir / "opener.tmp" + "' '" +
                                                dir / "opener.pid" + "'\nexec sleep 600\n");

        std::optional<test::Child> app;
        {
            test::ScopedEnv quitDir("NB_TEST_QUIT_DIR", dir.path());
            test::ScopedEnv tmpDir("TMPDIR", tmp.path());
            app.emplace(std::vector<std::string>{"/proc/self/exe"});
        }
        ASSERT_TRUE(app->started());
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir / "ready"); }, 20s));
        const pid_t restore = readPid(dir / "restore.pid");
        const pid_t pinWorker = readPid(dir / "worker-hold-a");
        std::vector<pid_t> outside;
        for (const char* mark : {"umount.pid", "umount.child", "gdbus.pid", "gdbus.child"})
            outside.push_back(readPid(dir / mark));
        const pid_t opener = readPid(dir / "opener.pid");
        EXPECT_EQ(::getsid(restore), restore) << "a restore runs in a session of its own";
        EXPECT_EQ(::getsid(opener), opener) << "the folder's opener runs in a session of its own";
        EXPECT_EQ(outputFiles(tmp.path()), 4);

        auto start = std::chrono::steady_clock::now();
        ::kill(app->pid(), signal);
        EXPECT_EQ(app->waitForExit(30s), signal == SIGTERM ? 0 : 128 + SIGKILL);
        // Not held up by the unmount's 60 s limit, nor by the programs that never end.
        EXPECT_LT(test::secondsSince(start), 20.0);

        EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(pinWorker); }, 30s))
            << "the pin script outlived the application";
        for (pid_t pid : outside)
            EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(pid); }, 30s))
                << "an outside program (" << pid << ") outlived the application";
        EXPECT_TRUE(test::isRunning(restore)) << "the restore was stopped";
        EXPECT_TRUE(test::isRunning(opener)) << "the folder's window went with the application";
        test::writeFile(dir / "go", "");
        EXPECT_TRUE(test::waitUntil([&] { return fs::exists(dir / "Sites/shop"); }, 30s));
        EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(restore); }, 30s));

        // The next start removes what the ended runs left.
        test::ScopedEnv tmpDir("TMPDIR", tmp.path());
        ProcessRunner::removeStaleOutputFiles();
        EXPECT_EQ(outputFiles(tmp.path()), 0);
        for (pid_t pid : outside)
            if (test::isRunning(pid)) ::kill(pid, SIGKILL);
        if (test::isRunning(pinWorker)) ::kill(pinWorker, SIGKILL);
        ::kill(opener, SIGKILL);
    }
}

TEST(ApplicationQuit, WritesTheSavesStillDue) {
    test::TempDir dir;
    std::optional<test::Child> app;
    {
        test::ScopedEnv savesDir("NB_TEST_QUIT_SAVES_DIR", dir.path());
        app.emplace(std::vector<std::string>{"/proc/self/exe"});
    }
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir / "ready"); }, 20s));
    // Nothing of either change has reached the file yet.
    SettingsStore before(dir / "config/settings.json");
    EXPECT_EQ(before.loadPinnedItems().size(), 2u);
    EXPECT_FALSE(before.boolValue("hasSeenTour"));

    auto start = std::chrono::steady_clock::now();
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->waitForExit(30s), 0);
    // The last saves have a limit of their own (2 s): the quit waits no longer.
    EXPECT_LT(test::secondsSince(start), 20.0);
    SettingsStore after(dir / "config/settings.json");
    auto pinned = after.loadPinnedItems();
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].path, dir / "drive/b");
    EXPECT_EQ(after.boolValue("hasSeenTour"), true);
}

}  // namespace
}  // namespace nimbrel
