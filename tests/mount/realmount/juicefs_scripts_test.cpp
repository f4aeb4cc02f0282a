// The bundle's own mount and pin scripts, run as the application runs them, against the juicefs
// stand-in (tests/fixtures/mount/juicefs) and real FUSE mounts in the test's mount namespace.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(NB_BUNDLE_DIR) + "/Resources/scripts";
const std::string kFixtures = NB_TEST_FIXTURES;
const std::string kService = "com.radivadivivererireve.nimbrelstorage";

class JuiceFSScripts : public ::testing::Test {
protected:
    void SetUp() override { NB_REQUIRE_REALMOUNT(); }

    void TearDown() override {
        run("drive-mount-fskit.sh", {"stop"});
        for (int i = 0; i < 5 && ::umount2(mountPoint.c_str(), MNT_DETACH) == 0; ++i) {
        }
    }

    // The script run as the application runs it: bash, the fixed search path, the mount point and
    // the juicefs it found in the environment.
    ProcessResult run(const std::string& script, std::vector<std::string> args,
                      Environment extra = {}) {
        args.insert(args.begin(), kScripts + "/" + script);
        Environment environment =
            processEnvironment({{"HOME", home.path()},
                                {"NB_FSKIT_MOUNT", mountPoint},
                                {"NB_JUICEFS", kFixtures + "/mount/juicefs/juicefs"},
                                {"NB_TEST_JUICEFS_RECORD", standIn.dir / "juicefs.record"},
                                {"NB_TEST_JUICEFS_SOURCE", source}});
        for (auto& [key, value] : extra) environment[key] = value;
        return ProcessRunner::run("/bin/bash", args, environment, 60s);
    }

    // `steps` run by bash in a keyring of its own holding the provider's keys, with $0 (and HOME)
    // the test's home and $1 the scripts folder; the scripts read the keys there themselves.
    ProcessResult inKeyring(const std::string& steps, Environment extra = {}) {
        const std::string keys =
            "printf AKIDSTAND | secret-tool store --label=k service " + kService +
            " account s3-access-key && printf SECRETSTANDIN42 | secret-tool store --label=k "
            "service " + kService + " account s3-secret-key && " +
            "export HOME=\"$0\" XDG_CONFIG_HOME=\"$0/.config\" && ";
        auto environment =
            processEnvironment({{"HOME", home.path()},
                                {"NB_FSKIT_MOUNT", mountPoint},
                                {"NB_JUICEFS", kFixtures + "/mount/juicefs/juicefs"},
                                {"NB_TEST_JUICEFS_RECORD", standIn.dir / "juicefs.record"},
                                {"NB_TEST_JUICEFS_SOURCE", source},
                                {"NB_PROVIDER", "s3c"},
                                {"NB_BUCKET", "nimbrel-drive"},
                                {"NB_ENDPOINT", "http://127.0.0.1:9000"}});
        for (auto& [key, value] : extra) environment[key] = value;
        return ProcessRunner::run("/bin/bash",
                                  {kFixtures + "/with-keyring.sh", "/bin/bash", "-c", keys + steps,
                                   home.path(), kScripts},
                                  environment, 240s);
    }

    // The mount with the keys in a keyring of its own.
    ProcessResult mountWithKeys(Environment extra = {}) {
        return inKeyring("exec /bin/bash \"$1/drive-mount-fskit.sh\" mount",
                         std::move(extra));
    }

    std::vector<pid_t> pids() {
        std::vector<pid_t> out;
        for (const auto& line : test::splitLines(run("drive-mount-fskit.sh", {"pids"}).output))
            if (!line.empty()) out.push_back(std::stoi(line));
        return out;
    }

    test::JuiceFSStandIn standIn;
    test::TempDir home;
    // A space in the mount point, as in a home such as "/home/nb test".
    std::string mountPoint =
        std::string(NB_TEST_VOLUMES) + "/Nimbrel Drive " + std::to_string(::getpid());
    std::string source = standIn.dir / "source";
    test::ScopedEnv supervisor{"NB_TEST_JUICEFS_SUPERVISOR", std::nullopt};
};

TEST_F(JuiceFSScripts, StatusVerdicts) {
    std::filesystem::create_directories(mountPoint);
    std::filesystem::create_directories(source);
    test::writeFile(source + "/a.txt", "twelve bytes");

    auto status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("is not mounted"), std::string::npos);

    // A mount that no juicefs serves.
    ASSERT_EQ(::mount("nbstale", mountPoint.c_str(), "tmpfs", 0, nullptr), 0);
    status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 2) << status.output;
    EXPECT_NE(status.output.find("no juicefs daemon"), std::string::npos) << status.output;
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);

    auto mounted = mountWithKeys();
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    EXPECT_NE(mounted.output.find("Created the JuiceFS passphrase"), std::string::npos);
    for (const char* secret : {"AKIDSTAND", "SECRETSTANDIN42"}) {
        EXPECT_EQ(mounted.output.find(secret), std::string::npos) << secret;
        EXPECT_EQ(test::readFile(standIn.dir / "juicefs.record.all").find(secret),
                  std::string::npos)
            << secret;
    }
    // A supervisor and a server, the two the mount names.
    const auto daemons = pids();
    EXPECT_EQ(daemons.size(), 2u);
    status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 0) << status.output;

    // Mounting again finds it served and changes nothing.
    auto again = run("drive-mount-fskit.sh", {"mount"});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(pids(), daemons);

    // A server that stops answering: a verdict within the script's bound, never a hang.
    ASSERT_FALSE(daemons.empty());
    for (pid_t pid : daemons) ::kill(pid, SIGSTOP);
    status = run("drive-mount-fskit.sh", {"status"});
    for (pid_t pid : daemons) ::kill(pid, SIGCONT);
    EXPECT_EQ(status.status, 2) << status.output;
    EXPECT_NE(status.output.find("not answering"), std::string::npos) << status.output;

    // Pin, check and evict agree through juicefs warmup's own summary lines.
    const std::string file = mountPoint + "/a.txt";
    auto pin = run("drive-pin.sh", {"pin", file, "50"});
    EXPECT_EQ(pin.status, 0) << pin.output;
    EXPECT_NE(pin.output.find("warmup cache: 1 files (12 B bytes)"), std::string::npos)
        << pin.output;
    auto check = run("drive-pin.sh", {"check", mountPoint});
    EXPECT_NE(check.output.find("check cache: 1 files checked, 12 B of 12 B (100.0%) cached"),
              std::string::npos)
        << check.output;
    auto evict = run("drive-pin.sh", {"evict", file});
    EXPECT_NE(evict.output.find("evict cache: 1 files (12 B bytes)"), std::string::npos);
    check = run("drive-pin.sh", {"check", file});
    EXPECT_NE(check.output.find("(0.0%) cached"), std::string::npos) << check.output;

    // A cancelled pin ends juicefs warmup with it and caches nothing.
    {
        std::stop_source stop;
        std::thread canceller([&] {
            test::waitUntil(
                [&] {
                    return test::readFile(standIn.dir / "juicefs.record").find("arg warmup") !=
                           std::string::npos;
                },
                20s);
            stop.request_stop();
        });
        auto environment =
            processEnvironment({{"HOME", home.path()},
                                {"NB_FSKIT_MOUNT", mountPoint},
                                {"NB_JUICEFS", kFixtures + "/mount/juicefs/juicefs"},
                                {"NB_TEST_JUICEFS_RECORD", standIn.dir / "juicefs.record"},
                                {"NB_TEST_WARMUP_SECONDS", "120"}});
        auto cancelled =
            ProcessRunner::run("/bin/bash", {kScripts + "/drive-pin.sh", "pin", file, "50"},
                               environment, 60s, stop.get_token());
        canceller.join();
        EXPECT_EQ(cancelled.status, std::nullopt) << cancelled.output;
        EXPECT_EQ(cancelled.output.find("warmup cache:"), std::string::npos);
        check = run("drive-pin.sh", {"check", file});
        EXPECT_NE(check.output.find("(0.0%) cached"), std::string::npos) << check.output;
    }

    // Unmount and stop leave no daemon.
    auto unmount = run("drive-mount-fskit.sh", {"unmount"});
    EXPECT_EQ(unmount.status, 0) << unmount.output;
    EXPECT_TRUE(test::waitUntil([&] { return pids().empty(); }, 10s));
    status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 1) << status.output;
}

// A metadata URL that fills juicefs's 255-byte title, so no daemon shows the mount point in its
// command line, and a mount point whose name holds backslashes, which the mount table escapes:
// the scripts still see the drive mounted, served by exactly its supervisor and server.
TEST_F(JuiceFSScripts, ALongTitleAndBackslashesInTheMountPoint) {
    mountPoint = std::string(NB_TEST_VOLUMES) + "/Nimbrel\\tDrive\\\\" + std::to_string(::getpid());
    const std::string meta = "sqlite3://" + home.path() + "/" + std::string(240, 'm') + "/sites.db";
    std::filesystem::create_directories(source);
    test::writeFile(source + "/a.txt", "twelve bytes");
    auto mounted = mountWithKeys({{"NB_META", meta}});
    ASSERT_EQ(mounted.status, 0) << mounted.output;

    auto status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("is mounted and answering"), std::string::npos) << status.output;
    const auto daemons = pids();
    ASSERT_EQ(daemons.size(), 2u);
    for (pid_t pid : daemons) {
        auto title = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(title.find(mountPoint), std::string::npos) << title;
    }
    // A juicefs that names the mount point without serving it (a "juicefs mount -d" still
    // waiting in the foreground) is none of them.
    const pid_t waiting = test::spawnLookAlike(mountPoint, false);
    ASSERT_GT(waiting, 0);
    ASSERT_TRUE(test::waitUntil([&] {
        auto title = test::readFile("/proc/" + std::to_string(waiting) + "/cmdline");
        return title.rfind("juicefs mount ", 0) == 0;
    }));
    EXPECT_EQ(pids(), daemons);
    ::kill(waiting, SIGKILL);
    ::waitpid(waiting, nullptr, 0);
    auto check = run("drive-pin.sh", {"check", mountPoint + "/a.txt"});
    EXPECT_NE(check.output.find("check cache: 1 files checked"), std::string::npos) << check.output;

    auto unmount = run("drive-mount-fskit.sh", {"unmount"});
    EXPECT_EQ(unmount.status, 0) << unmount.output;
    EXPECT_TRUE(test::waitUntil([&] { return pids().empty(); }, 10s));
}

TEST_F(JuiceFSScripts, PinScriptRefusesWrongArgumentsWithALine) {
    std::filesystem::create_directories(mountPoint);
    const std::string inside = mountPoint + "/a.txt";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{}, 64, "unknown verb"},
        {{"warm", inside}, 64, "unknown verb"},
        {{"pin", inside}, 64, "a path and a thread count"},
        {{"pin", inside, "0"}, 64, "threads must be 1-256"},
        {{"pin", inside, "257"}, 64, "threads must be 1-256"},
        {{"pin", inside, "5x"}, 64, "threads must be 1-256"},
        {{"evict", inside, "50"}, 64, "evict takes one path"},
        {{"check", "a.txt"}, 64, "must be absolute"},
        {{"check", "/etc/passwd"}, 1, "is not on Nimbrel Drive"},
        {{"check", mountPoint + "X/a.txt"}, 1, "is not on Nimbrel Drive"},
        {{"check", inside}, 1, "is not mounted"},
    };
    for (const auto& c : cases) {
        auto result = run("drive-pin.sh", c.args);
        SCOPED_TRACE(result.output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.output.find(c.says), std::string::npos);
    }

    // A juicefs older than 1.3 prints another check line: refused before it runs.
    ASSERT_EQ(::mount("nbold", mountPoint.c_str(), "tmpfs", 0, nullptr), 0);
    auto old = run("drive-pin.sh", {"check", inside}, {{"NB_TEST_JUICEFS_VERSION", "1.2.3+2024"}});
    EXPECT_EQ(old.status, 1);
    EXPECT_NE(old.output.find("older than 1.3"), std::string::npos) << old.output;
    auto missing = run("drive-pin.sh", {"check", inside},
                       {{"NB_JUICEFS", "/nonexistent/juicefs"}, {"HOME", home.path()}});
    if (!test::findProgram("juicefs")) {
        EXPECT_EQ(missing.status, 1);
        EXPECT_NE(missing.output.find("juicefs is not installed"), std::string::npos)
            << missing.output;
    }
}

// Every program the mount (formatting a new volume) and the bridge start, with the arguments it
// was started with, as strace records them: what any local user can read in /proc/PID/cmdline.
TEST_F(JuiceFSScripts, NoKeyPassphraseOrMetadataPasswordInAnyProgramsArguments) {
    if (!test::findProgram("strace")) GTEST_SKIP() << "strace is not installed";
    // A stand-in rclone for the bridge: it shows that the bridge got as far as serving.
    const std::string bin = home / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home / ".config/nimbrel-storage");
    test::writeScript(bin + "/rclone", "#!/bin/bash\necho \"rclone $1\" >>\"$HOME/rclone.ran\"\n");
    test::writeFile(home / ".config/nimbrel-storage/settings.json",
                    R"({"storageProvider":"s3c","storageEndpoint":"http://127.0.0.1:9000",)"
                    R"("storageBucket":"nimbrel-drive"})");
    // strace stays with the juicefs daemons (-DDD: not as the script's parent, so the script's
    // end is the run's end); the lines of the script's own programs are written by then.
    const std::string strace =
        "strace -DDD -f -qq -e trace=execve -e signal=none -s 65536 -o ";
    auto result = inKeyring(
        "printf PASSPHRASESTANDIN77 | secret-tool store --label=k service " + kService +
            " account rsa-passphrase && " + strace +
            "\"$0/trace-mount\" /bin/bash \"$1/drive-mount-fskit.sh\" mount && PATH=\"$0/bin:$PATH\" " +
            strace + "\"$0/trace-bridge\" /bin/bash \"$1/drive-bridge.sh\"",
        {{"NB_META", "redis://nbuser:METAPASS%2177@127.0.0.1:6379/1"},
         {"NIMBREL_STORAGE_BRIDGE_STATE_DIR", home / ".nimbrel-storage"}});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string mountTrace = home / "trace-mount";
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto trace = test::readFile(mountTrace);
            return trace.find("\"format\"") != std::string::npos &&
                   trace.find("\"mount\"") != std::string::npos;
        },
        20s))
        << test::readFile(mountTrace);
    // The bridge asks the bucket once before it serves it: both runs are in the trace below.
    EXPECT_EQ(test::readFile(home / "rclone.ran"), "rclone lsf\nrclone serve\n") << result.output;

    std::vector<std::string> secrets{"AKIDSTAND", "SECRETSTANDIN42", "PASSPHRASESTANDIN77",
                                     "METAPASS"};
    for (const std::string& trace : {mountTrace, std::string(home / "trace-bridge")}) {
        for (const auto& line : test::splitLines(test::readFile(trace)))
            for (const auto& secret : secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    EXPECT_EQ(result.output.find("PASSPHRASE"), std::string::npos) << result.output;
    // juicefs still gets the password, from its environment, and the URL without it.
    const auto runs = test::readFile(standIn.dir / "juicefs.record.all");
    EXPECT_NE(runs.find("env META_PASSWORD"), std::string::npos) << runs;
    EXPECT_NE(runs.find("arg redis://nbuser@127.0.0.1:6379/1\n"), std::string::npos) << runs;
}

// Two first mounts at once, round after round on a fresh home: each round the key file must open
// with the passphrase the keyring holds, and both mounts succeed.
TEST_F(JuiceFSScripts, TwoFirstMountsAtOnceLeaveAKeyTheKeyringOpens) {
    const std::string steps = R"(
script="$1/drive-mount-fskit.sh"
for round in 1 2 3 4 5 6 7 8 9 10; do
    /bin/bash "$script" mount >"$HOME/a.out" 2>&1 & a=$!
    /bin/bash "$script" mount >"$HOME/b.out" 2>&1 & b=$!
    wait $a; sa=$?
    wait $b; sb=$?
    JFS=$(secret-tool lookup service )" + kService + R"( account rsa-passphrase) \
        openssl rsa -in "$HOME/.nimbrel-storage/juicefs-rsa-key.pem" -passin env:JFS -noout ||
        { echo "round $round: the key file does not open with the keyring's passphrase"; exit 1; }
    [ "$sa$sb" = 00 ] || { echo "round $round: a mount failed"; cat "$HOME/a.out" "$HOME/b.out"; exit 1; }
    /bin/bash "$script" unmount >/dev/null 2>&1
    /bin/bash "$script" stop
    rm -rf "$HOME/.nimbrel-storage"
    secret-tool clear service )" + kService + R"( account rsa-passphrase
done
echo "all rounds held")";
    auto result = inKeyring(steps);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("all rounds held"), std::string::npos) << result.output;
}

// Without secret-tool the mount names it as missing, rather than saying the keyring lacks the
// passphrase.
TEST_F(JuiceFSScripts, AMissingSecretToolIsNamedAsMissing) {
    test::TempDir bin;
    for (const char* dir : {"/bin", "/usr/bin"})
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename() == "secret-tool") continue;
            std::error_code ignored;
            std::filesystem::create_symlink(entry.path(), bin / entry.path().filename().string(),
                                            ignored);
        }
    auto result = run("drive-mount-fskit.sh", {"mount"}, {{"PATH", bin.path()}});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("secret-tool is not installed (apt install libsecret-tools)"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("not in the keyring"), std::string::npos) << result.output;
}

// The cache folder the application stored is used as it reads in JSON, escapes included.
TEST_F(JuiceFSScripts, MountUsesTheStoredCacheFolderWhateverItsEscapes) {
    const std::string cache = home / "caf\u00e9 \"q\" \\cache";
    std::filesystem::create_directories(home / ".config/nimbrel-storage");
    test::writeFile(home / ".config/nimbrel-storage/settings.json",
                    R"({"cacheDirectoryBookmark": ")" + home.path() +
                        R"(/caf\u00e9 \"q\" \\cache", "cacheSizeGiB": 3})");
    auto mounted = mountWithKeys();
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    const auto record = test::readFile(standIn.dir / "juicefs.record");
    EXPECT_NE(record.find("arg --cache-dir\narg " + cache + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("arg --cache-size\narg 3072\n"), std::string::npos) << record;
    EXPECT_TRUE(std::filesystem::is_directory(cache));
}

// The pin script asks juicefs for its version once per binary, not once per pin.
TEST_F(JuiceFSScripts, PinChecksTheJuiceFSVersionOncePerBinary) {
    const std::string juicefs = standIn.dir / "bin/juicefs";
    const std::string original = test::readFile(kFixtures + "/mount/juicefs/juicefs");
    std::filesystem::create_directories(standIn.dir / "bin");
    test::writeScript(juicefs, original);
    std::filesystem::create_directories(home / ".nimbrel-storage");
    std::filesystem::create_directories(mountPoint);
    ASSERT_EQ(::mount("nbpin", mountPoint.c_str(), "tmpfs", 0, nullptr), 0);
    const std::string file = mountPoint + "/a.txt";
    auto versionRuns = [&] {
        const auto runs = test::readFile(standIn.dir / "juicefs.record.all");
        std::size_t count = 0;
        for (auto at = runs.find("arg --version\n"); at != std::string::npos;
             at = runs.find("arg --version\n", at + 1))
            ++count;
        return count;
    };
    for (int pin = 0; pin < 3; ++pin) {
        auto result = run("drive-pin.sh", {"pin", file, "4"}, {{"NB_JUICEFS", juicefs}});
        EXPECT_EQ(result.output.find("older than"), std::string::npos) << result.output;
    }
    EXPECT_EQ(versionRuns(), 1u);
    EXPECT_EQ(test::fileMode(home / ".nimbrel-storage/juicefs-version"), 0600u);

    // juicefs replaced by an older one: checked again, and refused.
    const std::string replacement = standIn.dir / "bin/juicefs.new";
    test::writeScript(replacement, original);
    std::filesystem::rename(replacement, juicefs);
    auto old = run("drive-pin.sh", {"pin", file, "4"},
                   {{"NB_JUICEFS", juicefs}, {"NB_TEST_JUICEFS_VERSION", "1.2.3+2024"}});
    EXPECT_EQ(old.status, 1);
    EXPECT_NE(old.output.find("older than 1.3"), std::string::npos) << old.output;
    EXPECT_EQ(versionRuns(), 2u);
}

}  // namespace
}  // namespace nimbrel
