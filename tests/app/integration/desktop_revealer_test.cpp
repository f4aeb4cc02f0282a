#include "app/desktop_revealer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "tests/app/app_test_support.hpp"
#include "tests/support/test_processes.hpp"

namespace nimbrel {
namespace {

TEST(DesktopRevealer, FileURIEncodesEverythingButPlainCharacters) {
    EXPECT_EQ(fileURI("/Volumes/NimbrelDrive/a b/c'd"), "file:///Volumes/NimbrelDrive/a%20b/c%27d");
    EXPECT_EQ(fileURI("/x/caf\xC3\xA9~_.-"), "file:///x/caf%C3%A9~_.-");
}

TEST(DesktopRevealer, AsksTheFileManagerThenFallsBackToXdgOpen) {
    test::TempDir dir;
    auto recorder = [&](const std::string& name, int status) {
        test::writeScript(dir / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                          dir / (name + ".log") + "'\nexit " +
                                          std::to_string(status) + "\n");
        return dir / name;
    };
    DesktopPrograms programs{recorder("gdbus", 0), recorder("xdg-open", 0)};
    EXPECT_EQ(DesktopRevealer::revealNow(programs, "/Volumes/NimbrelDrive/a b", {}), std::nullopt);
    auto call = test::splitLines(test::readFile(dir / "gdbus.log"));
    ASSERT_GE(call.size(), 9u);
    EXPECT_EQ(call[7], "org.freedesktop.FileManager1.ShowItems");
    EXPECT_EQ(call[8], "['file:///Volumes/NimbrelDrive/a%20b']");
    EXPECT_EQ(test::fileMode(dir / "xdg-open.log"), 0u);

    // No file manager on the bus: the folder is opened instead.
    programs.gdbus = recorder("gdbus-none", 1);
    EXPECT_EQ(DesktopRevealer::revealNow(programs, "/Volumes/NimbrelDrive", {}), std::nullopt);
    EXPECT_EQ(test::readFile(dir / "xdg-open.log"), "/Volumes/NimbrelDrive\n");

    // What xdg-open printed stays in the log; the user reads one sentence.
    test::writeScript(dir / "xdg-open-no-opener",
                      "#!/bin/sh\nfor t in www-browser links2 elinks links lynx w3m; do\n"
                      "  echo \"/usr/bin/xdg-open: 882: $t: not found\" >&2\ndone\nexit 3\n");
    programs.xdgOpen = dir / "xdg-open-no-opener";
    EXPECT_EQ(DesktopRevealer::revealNow(programs, "/Volumes/NimbrelDrive", {}),
              "No program that opens folders is installed.");
    const std::pair<std::optional<int>, const char*> reasons[] = {
        {2, "The folder doesn't exist."},
        {4, "The program that opens folders failed."},
        {1, "xdg-open failed (exit status 1)."},
        {std::nullopt, "xdg-open couldn't be started (is xdg-utils installed?)."},
    };
    for (const auto& [status, text] : reasons)
        EXPECT_EQ(DesktopRevealer::xdgOpenFailure(status), text);
}

// A desktop without a file manager and without xdg-open: the user is told, with the folder.
TEST(DesktopRevealer, AFailedRevealIsShownWithTheFolder) {
    test::TempDir dir;
    test::writeScript(dir / "gdbus-none", "#!/bin/sh\necho 'no such name' >&2\nexit 1\n");
    test::writeScript(dir / "xdg-open-ok", "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* name;
        std::string xdgOpen;
        std::optional<std::string> reason;  // none: nothing is shown
    };
    const Case cases[] = {
        {"xdg-open works", dir / "xdg-open-ok", std::nullopt},
        {"xdg-open missing", dir / "absent/xdg-open",
         "xdg-open couldn't be started (is xdg-utils installed?)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualExecutor executor{clock};
        auto presenter = std::make_shared<test::RecordingPresenter>();
        DesktopRevealer revealer(executor, {dir / "gdbus-none", c.xdgOpen}, presenter);
        revealer.reveal("/home/u/Volumes/127.0.0.1");
        ASSERT_TRUE(test::settle(executor));
        if (!c.reason) {
            EXPECT_TRUE(presenter->errors.empty());
            continue;
        }
        ASSERT_EQ(presenter->errors.size(), 1u);
        const auto& shown = presenter->errors[0];
        EXPECT_EQ(shown.rfind("Couldn't show Nimbrel Drive: No file manager answered and xdg-open "
                              "couldn't open the folder. Open it yourself, it is at:\n"
                              "/home/u/Volumes/127.0.0.1\n\n",
                              0),
                  0u)
            << shown;
        EXPECT_EQ(shown.substr(shown.rfind('\n') + 1), *c.reason) << shown;
    }
}

// A file manager that isn't running yet is started by the bus for the call, which takes a while
// the first time: gdbus waits for it, and the folder isn't opened a second time.
TEST(DesktopRevealer, WaitsForTheFileManagerTheBusStarts) {
    test::TempDir dir;
    // gdbus as it behaves: the call fails with "Timeout was reached" when its --timeout ends
    // before the file manager has started (here after 6 s) and answered.
    test::writeScript(dir / "gdbus-activating",
                      "#!/bin/bash\nstart=6\nwhile [ $# -gt 0 ]; do\n"
                      "  [ \"$1\" = --timeout ] && timeout=$2\n  shift\ndone\n"
                      "if [ \"$timeout\" -lt $start ]; then\n  sleep \"$timeout\"\n"
                      "  echo 'Error: Timeout was reached' >&2\n  exit 1\nfi\n"
                      "sleep $start\necho '()'\n");
    test::writeScript(dir / "xdg-open", "#!/bin/sh\ntouch '" + dir / "xdg-open.ran" + "'\n");
    DesktopPrograms programs{dir / "gdbus-activating", dir / "xdg-open"};
    EXPECT_EQ(DesktopRevealer::revealNow(programs, "/home/u/Volumes/127.0.0.1", {}), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg-open.ran"));
}

pid_t readPid(const std::string& path) {
    return static_cast<pid_t>(std::stol(test::readFile(path)));
}

bool reaped(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// xdg-open keeps the program that opens folders in the foreground for as long as its window is
// open. That is the folder being shown: it is never ended by us, not when our wait is over, not
// by a stop, not when the revealer goes; it runs in a session of its own, and once it ends it is
// reaped.
TEST(DesktopRevealer, AnOpenerThatStaysIsTheFolderShownAndIsLeftRunning) {
    test::TempDir dir;
    test::writeScript(dir / "gdbus-none", "#!/bin/sh\nexit 1\n");
    test::writeScript(dir / "xdg-open-stays", "#!/bin/sh\necho $$ > \"$1/opener.tmp\"\n"
                                              "mv \"$1/opener.tmp\" \"$1/opener.pid\"\n"
                                              "exec sleep 600\n");
    DesktopPrograms programs{dir / "gdbus-none", dir / "xdg-open-stays"};
    std::vector<pid_t> openers;

    // Through the application's road, with a short wait for xdg-open to fail: the worker
    // returns, then the revealer and its queue go.
    {
        programs.openerGrace = std::chrono::milliseconds(200);
        ManualClock clock;
        ManualExecutor executor{clock};
        auto presenter = std::make_shared<test::RecordingPresenter>();
        {
            DesktopRevealer revealer(executor, programs, presenter);
            revealer.reveal(dir.path());
            ASSERT_TRUE(test::settle(executor, std::chrono::seconds(60)));
        }
        EXPECT_TRUE(presenter->errors.empty());
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "opener.pid"); }));
        openers.push_back(readPid(dir / "opener.pid"));
        std::filesystem::remove(dir / "opener.pid");
    }

    // A stop request while we still wait for xdg-open to fail (the application quits).
    {
        programs.openerGrace = std::chrono::seconds(600);
        std::stop_source stop;
        std::optional<std::string> result = "not returned";
        std::thread worker(
            [&] { result = DesktopRevealer::revealNow(programs, dir.path(), stop.get_token()); });
        bool started = test::waitUntil([&] { return std::filesystem::exists(dir / "opener.pid"); });
        stop.request_stop();
        worker.join();
        ASSERT_TRUE(started);
        EXPECT_EQ(result, std::nullopt);
        openers.push_back(readPid(dir / "opener.pid"));
    }

    for (pid_t opener : openers) {
        const bool running = test::isRunning(opener);
        EXPECT_TRUE(running) << "the opener was ended";
        if (!running) continue;
        EXPECT_EQ(::getsid(opener), opener) << "it leads a session of its own";
        EXPECT_NE(::getsid(opener), ::getsid(0));
        // Nothing of ours stays open in it; its input is nothing.
        const std::string fds = "/proc/" + std::to_string(opener) + "/fd";
        std::vector<std::string> open;
        for (const auto& entry : std::filesystem::directory_iterator(fds))
            open.push_back(entry.path().filename());
        std::sort(open.begin(), open.end());
        EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_EQ(std::filesystem::read_symlink(fds + "/0"), "/dev/null");
        ::kill(opener, SIGKILL);
        EXPECT_TRUE(test::waitUntil([&] { return reaped(opener); })) << "left a zombie";
    }
}

}  // namespace
}  // namespace nimbrel
