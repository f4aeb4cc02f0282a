// The JuiceFS drive as an ordinary user sees it after `cmake --install`: the installed mount and
// pin scripts against the juicefs stand-in, keys in a keyring of the user's own, in private
// namespaces (tests/fixtures/app/juicefs-as-user.sh). The script does what the user does and
// reports what it saw; the judging happens here.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/process_runner.hpp"
#include "tests/app/realmount/transcript.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json json(const std::string& text) {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(JuiceFSAsOrdinaryUser, FormatsMountsPinsEvictsAndKeepsTheCacheFolder) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    const std::string fixtures = NB_TEST_FIXTURES;
    auto run = ProcessRunner::run("/bin/bash",
                                  {fixtures + "/app/juicefs-as-user.sh", NB_BUILD_DIR, fixtures},
                                  std::nullopt, 400s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    const test::Transcript t(run.output);
    ASSERT_EQ(t["finished"], "yes") << run.output;
    SCOPED_TRACE(run.output);

    ASSERT_NE(t["uid"], "0");
    const std::string home = t["home"];
    const std::string drive = home + "/Volumes/NimbrelDrive";
    const std::string state = home + "/.nimbrel-storage";
    // A fresh install holds the mount and pin scripts.
    EXPECT_NE(t["installed.scripts"].find("drive-mount-fskit.sh"), std::string::npos);
    EXPECT_NE(t["installed.scripts"].find("drive-pin.sh"), std::string::npos);

    // "Open Nimbrel Drive" ran the installed mount script, which formatted and mounted.
    EXPECT_EQ(t["open.exit"], "0");
    const Json status = json(t["status"]);
    EXPECT_EQ(status.value("backend", ""), "fskit");
    EXPECT_EQ(status.value("mounted", false), true);
    EXPECT_EQ(status.value("mountPoint", ""), drive);
    EXPECT_EQ(t["mount"], "fuse.rclone JuiceFS:nimbrel-drive");
    EXPECT_EQ(t["listing"], "notes.txt report.pdf ");
    EXPECT_EQ(t["daemons"], "2");  // juicefs's supervisor and server
    EXPECT_EQ(t["format.access"], "match");
    EXPECT_EQ(t["format.secret"], "match");
    EXPECT_EQ(t["format.encrypted"], "1");
    EXPECT_EQ(t["format.env"], "ACCESS_KEY JFS_RSA_PASSPHRASE SECRET_KEY ");
    EXPECT_EQ(t["key.file"], "600");
    EXPECT_GE(std::stoi(t["passphrase.length"].empty() ? "0" : t["passphrase.length"]), 32);
    // The metadata URL and mount point first, the chosen cache, no macOS option.
    EXPECT_EQ(t["mount.args"],
              "mount sqlite3://" + state + "/sites.db " + drive + " -d --cache-dir " + home +
                  "/my-cache --cache-size 3072 --log " + state + "/juicefs-fskit.log ");
    // No key, secret or passphrase on a command line, in the log or in the application's output.
    EXPECT_EQ(t["leaks"], "0");

    // Pins end done with the summary's size; the check and the evict agree.
    const Json pin = json(t["pin.progress"]);
    EXPECT_EQ(pin.value("state", ""), "done");
    EXPECT_EQ(pin.value("bytes", 0), 19);
    EXPECT_EQ(t["check.pinned"], "1 files checked, 19 B of 19 B (100.0%) cached");
    EXPECT_EQ(t["nautilus.exit"], "0");
    std::vector<std::string> pinnedPaths;
    for (const auto& item : json(t["pinned.after.nautilus"]))
        pinnedPaths.push_back(item.value("path", ""));
    EXPECT_EQ(pinnedPaths, (std::vector<std::string>{drive + "/report.pdf", drive + "/notes.txt"}));
    EXPECT_EQ(json(t["evict.progress"]).value("state", ""), "done");
    EXPECT_EQ(t["check.evicted"], "1 files checked, 0 B of 19 B (0.0%) cached");
    // The missing file: refused before any job, with the reason and status 1.
    EXPECT_EQ(t["missing.exit"], "1");
    EXPECT_EQ(t["missing.stderr"], "Nothing was pinned: " + drive + "/missing.pdf doesn't exist.");
    EXPECT_EQ(t["missing.stdout"], "");
    EXPECT_EQ(json(t["missing.panel"]).value("state", ""), "error");
    EXPECT_EQ(t["missing.logged"], "yes");

    // The relaunch kept the cache folder; unmount and stop left nothing behind.
    EXPECT_NE(t["relaunch.mount.args"].find("--cache-dir " + home + "/my-cache --cache-size 3072"),
              std::string::npos);
    EXPECT_EQ(t["final.daemons"], "0");
    EXPECT_EQ(t["final.mount"], "");
}

}  // namespace
}  // namespace nimbrel
