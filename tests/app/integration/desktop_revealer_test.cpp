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
    EXPECT_TRUE(DesktopRevealer::revealNow(programs, "/Volumes/NimbrelDrive/a b", {}));
    auto call = test::splitLines(test::readFile(dir / "gdbus.log"));
    ASSERT_GE(call.size(), 9u);
    EXPECT_EQ(call[7], "org.freedesktop.FileManager1.ShowItems");
    EXPECT_EQ(call[8], "['file:///Volumes/NimbrelDrive/a%20b']");
    EXPECT_EQ(test::fileMode(dir / "xdg-open.log"), 0u);

    // No file manager on the bus: the folder is opened instead.
    programs.gdbus = recorder("gdbus-none", 1);
    EXPECT_TRUE(DesktopRevealer::revealNow(programs, "/Volumes/NimbrelDrive", {}));
    EXPECT_EQ(test::readFile(dir / "xdg-open.log"), "/Volumes/NimbrelDrive\n");

    programs.xdgOpen = recorder("xdg-open-broken", 3);
    EXPECT_FALSE(DesktopRevealer::revealNow(programs, "/Volumes/NimbrelDrive", {}));
}

}  // namespace
}  // namespace nimbrel
