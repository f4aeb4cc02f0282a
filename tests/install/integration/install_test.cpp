// `cmake --install` of this build into temporary prefixes: every file in its place with its mode,
// launchers that name the installed program, and the installed program running.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/process_runner.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessResult install(const std::string& prefix, std::optional<std::string> destdir = {}) {
    test::ScopedEnv destdirEnv{"DESTDIR", std::move(destdir)};
    // Every install rule is in the default component; naming it makes cmake write its list of
    // installed files to install_manifest_Unspecified.txt and leaves install_manifest.txt, the
    // list of a user's own install, alone.
    return ProcessRunner::run(
        NB_CMAKE_COMMAND,
        {"--install", NB_BUILD_DIR, "--prefix", prefix, "--component", "Unspecified"}, std::nullopt,
        300s);
}

// Every entry under `root`: a folder or file as its octal mode, a link as "-> target".
std::map<std::string, std::string> listing(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto relative = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            entries[relative] = "-> " + fs::read_symlink(entry.path()).string();
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", test::fileMode(entry.path().string()));
        entries[relative] = std::string(entry.is_directory() ? "dir " : "") + mode;
    }
    return entries;
}

// What an install puts under its prefix.
std::map<std::string, std::string> expectedListing() {
    std::map<std::string, std::string> expected = {
        {"bin", "dir 0755"},
        {"bin/nimbrel-storage", "-> ../lib/nimbrel-storage/bin/nimbrel-storage"},
        {"lib", "dir 0755"},
        {"lib/nimbrel-storage", "dir 0755"},
        {"lib/nimbrel-storage/bin", "dir 0755"},
        {"lib/nimbrel-storage/bin/nimbrel-storage", "0755"},
        {"lib/nimbrel-storage/bin/nimbrel-storage-helper", "0755"},
        {"lib/nimbrel-storage/bin/nimbrel-storage-fs", "0755"},
        {"lib/nimbrel-storage/bin/nimbrel-storage-supervisor", "0755"},
        {"lib/nimbrel-storage/lib", "dir 0755"},
        {"lib/nimbrel-storage/lib/libnimbrel-storage-net.so", "0644"},
        {"lib/nimbrel-storage/lib/libnimbrel-storage-desktop.so", "0644"},
        {"lib/nimbrel-storage/Resources", "dir 0755"},
        {"lib/nimbrel-storage/Resources/scripts", "dir 0755"},
        {"share", "dir 0755"},
        {"share/applications", "dir 0755"},
        {"share/applications/nimbrel-storage.desktop", "0644"},
        {"share/icons", "dir 0755"},
        {"share/icons/hicolor", "dir 0755"},
        {"share/icons/hicolor/256x256", "dir 0755"},
        {"share/icons/hicolor/256x256/apps", "dir 0755"},
        {"share/icons/hicolor/256x256/apps/nimbrel-storage.png", "0644"},
        {"share/kio", "dir 0755"},
        {"share/kio/servicemenus", "dir 0755"},
        // KIO ignores a service menu in a user's folder unless it is executable.
        {"share/kio/servicemenus/nimbrel-storage-pin.desktop", "0755"},
        {"share/nautilus", "dir 0755"},
        {"share/nautilus/scripts", "dir 0755"},
        {"share/nautilus/scripts/Pin in Nimbrel Drive", "0755"},
        {"share/nautilus/scripts/Evict from Nimbrel Drive", "0755"},
        {"share/nautilus-python", "dir 0755"},
        {"share/nautilus-python/extensions", "dir 0755"},
        {"share/nautilus-python/extensions/nimbrel_storage.py", "0644"},
        {"share/systemd", "dir 0755"},
        {"share/systemd/user", "dir 0755"},
        {"share/systemd/user/nimbrel-storage-drive.service", "0644"},
    };
    // The bundle's scripts, as built.
    std::string scripts = std::string(NB_BUNDLE_DIR) + "/Resources/scripts";
    for (const auto& [name, mode] : listing(scripts))
        expected["lib/nimbrel-storage/Resources/scripts/" + name] = mode;
    // The mount and pin scripts are the product's own: an install without them mounts nothing.
    for (const char* script : {"drive-mount-fskit.sh", "drive-pin.sh", "drive-juicefs-common.sh"})
        EXPECT_TRUE(
            expected.contains(std::string("lib/nimbrel-storage/Resources/scripts/") + script))
            << script;
    return expected;
}

// The Exec value of a launcher for `program`: quoted, with the key file's escapes.
std::string execOf(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        quoted += c;
    }
    return quoted + "\"";
}

// A prefix with the characters a launcher or a shell must quote (CMake takes a backslash for a
// folder separator, so none can be installed under one).
struct Installed {
    test::TempDir dir;
    std::string prefix = dir / "my apps \"q\" $HOME `x` it's";
    ProcessResult result = install(prefix);
    std::string program = prefix + "/bin/nimbrel-storage";
};

TEST(Install, PutsEveryFileInPlaceWithItsModeAndTheProgramsPath) {
    Installed i;
    ASSERT_EQ(i.result.status, 0) << i.result.output;
    EXPECT_EQ(listing(i.prefix), expectedListing());

    auto desktop = test::readFile(i.prefix + "/share/applications/nimbrel-storage.desktop");
    for (const auto& line :
         {"Exec=" + execOf(i.program), "Exec=" + execOf(i.program) + " --open-drive",
          "Exec=" + execOf(i.program) + " --restart-tour", "Exec=" + execOf(i.program) + " --quit",
          std::string("Actions=open-drive;restart-tour;quit;"),
          std::string("Name=Open Nimbrel Drive"), std::string("Name=Restart Tour…"),
          std::string("Name=Quit Nimbrel Storage"), std::string("Icon=nimbrel-storage")})
        EXPECT_NE(desktop.find("\n" + line + "\n"), std::string::npos) << line << "\n" << desktop;
    if (auto validate = test::findProgram("desktop-file-validate")) {
        auto checked = ProcessRunner::run(
            *validate, {i.prefix + "/share/applications/nimbrel-storage.desktop"}, {}, 60s);
        EXPECT_EQ(checked.status, 0) << checked.output;
        EXPECT_EQ(checked.output, "");
    } else {
        ADD_FAILURE() << "desktop-file-validate is missing (scripts/setup.sh installs it)";
    }

    // The bridge's unit runs the installed bridge script, its path quoted for systemd (", % and $
    // escaped), and passes the manager's own check.
    const std::string unit = i.prefix + "/share/systemd/user/nimbrel-storage-drive.service";
    std::string scriptArg;
    for (char c : i.prefix + "/lib/nimbrel-storage/Resources/scripts/drive-bridge.sh") {
        if (c == '"') scriptArg += '\\';
        if (c == '%' || c == '$') scriptArg += c;
        scriptArg += c;
    }
    EXPECT_NE(test::readFile(unit).find("\nExecStart=/bin/bash \"" + scriptArg + "\"\n"),
              std::string::npos)
        << test::readFile(unit);
    if (auto analyze = test::findProgram("systemd-analyze")) {
        auto checked = ProcessRunner::run(*analyze, {"verify", unit}, {}, 60s);
        EXPECT_EQ(checked.status, 0) << checked.output;
        EXPECT_EQ(checked.output, "");
    } else {
        ADD_FAILURE() << "systemd-analyze is missing (scripts/setup.sh installs systemd)";
    }

    auto menu = test::readFile(i.prefix + "/share/kio/servicemenus/nimbrel-storage-pin.desktop");
    EXPECT_NE(menu.find("\nExec=" + execOf(i.program) + " --pin %U\n"), std::string::npos) << menu;
    EXPECT_NE(menu.find("\nExec=" + execOf(i.program) + " --evict %U\n"), std::string::npos)
        << menu;
    auto pin = test::readFile(i.prefix + "/share/nautilus/scripts/Pin in Nimbrel Drive");
    EXPECT_NE(pin.find("\nexec " + test::shellWord(i.program) + " --pin \"$@\"\n"),
              std::string::npos)
        << pin;
    auto evict = test::readFile(i.prefix + "/share/nautilus/scripts/Evict from Nimbrel Drive");
    EXPECT_NE(evict.find("\nexec " + test::shellWord(i.program) + " --evict \"$@\"\n"),
              std::string::npos)
        << evict;
    auto extension =
        test::readFile(i.prefix + "/share/nautilus-python/extensions/nimbrel_storage.py");
    std::string literal;
    for (char c : i.program) literal += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_NE(extension.find("\nPROGRAM = \"" + literal + "\"\n"), std::string::npos) << extension;

    EXPECT_EQ(test::readFile(i.prefix + "/share/icons/hicolor/256x256/apps/nimbrel-storage.png"),
              test::readFile(std::string(NB_SOURCE_DIR) +
                             "/packaging/icons/hicolor/256x256/apps/nimbrel-storage.png"));
}

// The Nautilus extension of a system install, loaded against a stand-in of Nautilus's Python
// interface: its two entries on selections inside the drive only, handing them to the program.
TEST(Install, TheNautilusExtensionOffersItsEntriesInsideTheDrive) {
    Installed i;
    ASSERT_EQ(i.result.status, 0) << i.result.output;
    std::string volumes = i.dir / "volumes";
    std::string recorder = i.dir / "recorder";
    test::writeScript(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + i.dir / "args" + "'\n");
    test::ScopedEnv dataHome{"XDG_DATA_HOME", i.dir / "no-data"};
    auto run = ProcessRunner::run(
        "/usr/bin/python3",
        {NB_SOURCE_DIR "/tests/fixtures/install/nautilus_extension_check.py",
         i.prefix + "/share/nautilus-python/extensions/nimbrel_storage.py", volumes, recorder},
        std::nullopt, 60s);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string both = "Pin in Nimbrel Drive|Evict from Nimbrel Drive";
    EXPECT_EQ(run.output, "drive " + both + "\nbridge " + both +
                              "\noutside -\nmixed -\nlookalike -\nremote -\nwindow-first " + both +
                              "\nown-scripts -\n");
    EXPECT_EQ(test::readFile(i.dir / "args"),
              "--pin\n" + volumes + "/NimbrelDrive/a b\n" + volumes + "/NimbrelDrive/c\n");
}

TEST(Install, DestdirStagesTheFilesForTheirFinalPrefix) {
    test::TempDir dir;
    auto result = install("/usr/local", dir / "stage");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(listing(dir / "stage/usr/local"), expectedListing());
    for (const auto& [path, mode] : listing(dir / "stage"))
        EXPECT_TRUE(path == "usr" || path.rfind("usr/local", 0) == 0) << path << " outside";
    auto desktop =
        test::readFile(dir / "stage/usr/local/share/applications/nimbrel-storage.desktop");
    EXPECT_NE(desktop.find("\nExec=\"/usr/local/bin/nimbrel-storage\" --open-drive\n"),
              std::string::npos)
        << desktop;
}

// The installed program on Qt's offscreen platform with a temporary home, reached over its panel
// server, by a Nautilus script and by a desktop launcher, none of them finding it on PATH.
TEST(Install, TheInstalledProgramStartsAndItsLaunchersReachIt) {
    Installed i;
    ASSERT_EQ(i.result.status, 0) << i.result.output;
    std::string home = i.dir / "home", runtime = i.dir / "run", config = i.dir / "config";
    for (const auto& folder : {home, runtime, config, config + "/nimbrel-storage"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test::writeFile(config + "/nimbrel-storage/settings.json", R"({"hasSeenTour": true})", 0600);
    int port = test::freePort();
    test::ScopedEnv env[] = {{"HOME", home},
                             {"XDG_RUNTIME_DIR", runtime},
                             {"XDG_CONFIG_HOME", config},
                             {"XDG_DATA_HOME", i.prefix + "/share"},
                             {"NIMBREL_STORAGE_LOG_DIR", i.dir / "log"},
                             {"NIMBREL_STORAGE_VOLUMES_DIR", i.dir / "volumes"},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"PATH", "/usr/bin:/bin"},
                             {"NIMBREL_STORAGE_PANEL_PORT", std::to_string(port)},
                             {"NIMBREL_STORAGE_PANEL_TOKEN_DIR", i.dir / "token"},
                             {"NIMBREL_STORAGE_INSTANCE_DIR", i.dir / "instance"}};
    auto logged = [&](const std::string& text) {
        return test::waitUntil(
            [&] { return test::readFile(i.dir / "log/mount.log").find(text) != std::string::npos; },
            60s);
    };

    test::Child app({i.program});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(logged("panel IPC: token written to"));
    auto status = ProcessRunner::run(
        "/bin/bash",
        {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                   "; printf 'GET /status HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' >&3; cat <&3"},
        std::nullopt, 60s);
    EXPECT_EQ(status.output.rfind("HTTP/1.1 200", 0), 0u) << status.output;
    ASSERT_TRUE(
        test::waitUntil([&] { return test::fileMode(i.dir / "instance/app.sock") != 0; }, 60s));

    // The Nautilus script hands its selection to the running instance.
    auto pin = ProcessRunner::run(i.prefix + "/share/nautilus/scripts/Pin in Nimbrel Drive",
                                  {home + "/a"}, std::nullopt, 60s);
    EXPECT_EQ(pin.status, 1);
    EXPECT_EQ(pin.output, "Available with the JuiceFS mount (Settings > Mount)\n");

    // A desktop launcher runs the entry's command line as the desktop does: a reopen.
    if (auto gio = test::findProgram("gio")) {
        auto launched = ProcessRunner::run(
            *gio, {"launch", i.prefix + "/share/applications/nimbrel-storage.desktop"},
            std::nullopt, 60s);
        EXPECT_EQ(launched.status, 0) << launched.output;
        EXPECT_TRUE(logged("app: reopen shows the Settings window"));
        // Settings looks up the saved keys with the installed keyring module, not the build's.
        const std::string module =
            i.prefix + "/lib/nimbrel-storage/lib/libnimbrel-storage-desktop.so";
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return test::readFile("/proc/" + std::to_string(app.pid()) + "/maps")
                           .find(module) != std::string::npos;
            },
            60s));
    } else {
        ADD_FAILURE()
            << "gio (libglib2.0-bin) is missing: the launcher's command line is unchecked";
    }
    EXPECT_TRUE(test::isRunning(app.pid()));

    // The launcher's Quit action, handed over like the others, ends the application.
    auto quit = ProcessRunner::run(i.program, {"--quit"}, std::nullopt, 60s);
    EXPECT_EQ(quit.status, 0) << quit.output;
    EXPECT_EQ(app.waitForExit(30s), 0);
}

}  // namespace
}  // namespace nimbrel
