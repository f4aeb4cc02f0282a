// The widget suites' entry: Qt's offscreen platform with one 1280×800 screen and a private
// runtime folder, then the tests.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char runtime[] = "/tmp/nb-ui-runtime-XXXXXX";
    bool haveRuntime = mkdtemp(runtime) != nullptr;
    if (haveRuntime) setenv("XDG_RUNTIME_DIR", runtime, 1);
    // One offscreen screen of a common laptop size, 1280×800, which the windows must fit.
    std::string screens = std::string(runtime) + "/screens.json";
    if (haveRuntime) {
        std::ofstream(screens) << R"({"screens": [{"name": "laptop", "x": 0, "y": 0, )"
                               << R"("width": 1280, "height": 800, "logicalDpi": 96}]})";
    }
    std::string platform = "offscreen:configfile=" + screens;
    const char* chosen = getenv("QT_QPA_PLATFORM");
    if (!chosen || std::string(chosen) == "offscreen")
        setenv("QT_QPA_PLATFORM", haveRuntime ? platform.c_str() : "offscreen", 1);
    Q_INIT_RESOURCE(icons);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    int status = RUN_ALL_TESTS();
    if (haveRuntime) {
        unlink(screens.c_str());
        rmdir(runtime);
    }
    return status;
}
