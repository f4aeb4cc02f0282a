// The widget suites' entry: Qt's offscreen platform and a private runtime folder, then the tests.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char runtime[] = "/tmp/nb-ui-runtime-XXXXXX";
    if (mkdtemp(runtime)) setenv("XDG_RUNTIME_DIR", runtime, 1);
    Q_INIT_RESOURCE(icons);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    int status = RUN_ALL_TESTS();
    rmdir(runtime);
    return status;
}
