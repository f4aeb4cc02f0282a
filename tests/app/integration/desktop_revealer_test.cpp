#include "app/desktop_revealer.hpp"

#include <gtest/gtest.h>

#include "tests/app/app_test_support.hpp"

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
        {std::nullopt, "xdg-open couldn't run or didn't finish (is xdg-utils installed?)."},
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
         "xdg-open couldn't run or didn't finish (is xdg-utils installed?)."},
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

}  // namespace
}  // namespace nimbrel
