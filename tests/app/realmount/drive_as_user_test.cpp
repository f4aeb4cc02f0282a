// The built application run by an ordinary user, end to end: a throwaway account with a home of
// its own in private namespaces (tests/fixtures/app/drive-as-user.sh), no test overrides of the
// volumes, state or panel settings. The script does what the user does and reports what it saw;
// the judging happens here.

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

const std::string kFixtures = NB_TEST_FIXTURES;

using test::Transcript;

TEST(DriveAsOrdinaryUser, OpensTheBridgeKeepsItOnQuitThenMountsJuiceFSAndPins) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = ProcessRunner::run("/bin/bash",
                                  {kFixtures + "/app/drive-as-user.sh", NB_BUNDLE_DIR, kFixtures},
                                  std::nullopt, 150s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    const Transcript t(run.output);
    ASSERT_EQ(t["finished"], "yes") << run.output;

    // An ordinary account, its volumes folder in its own home, private to it.
    const std::string uid = t["uid"];
    ASSERT_NE(uid, "");
    ASSERT_NE(uid, "0");
    const std::string volumes = t["home"] + "/Volumes";
    EXPECT_EQ(t["volumes.folder"], "700 " + uid);
    // The user's FUSE mounts, made through the setuid fusermount3, carry the user's id.
    const std::string userMount = "rw,user_id=" + uid + ",group_id=";

    SCOPED_TRACE(run.output);
    // "Open Nimbrel Drive" mounts the bridge with rclone; Quit leaves it mounted.
    EXPECT_EQ(t["webdav.open.exit"], "0");
    const Json webdav = t.json("webdav.status");
    EXPECT_EQ(webdav.value("backend", ""), "webdav");
    EXPECT_EQ(webdav.value("mounted", false), true);
    EXPECT_EQ(webdav.value("mountPoint", ""), volumes + "/127.0.0.1");
    for (const char* key : {"webdav.mount", "webdav.afterQuit.mount"}) {
        EXPECT_EQ(t[key].rfind("fuse.rclone https://127.0.0.1:9007/ " + userMount, 0), 0u) << key;
    }
    EXPECT_EQ(t["webdav.listing"], "hello.txt ");
    EXPECT_EQ(t["quit1.exit"], "0");
    EXPECT_EQ(t["webdav.afterQuit.listing"], "hello.txt ");

    // After the switch to JuiceFS and a restart, the juicefs found on the user's PATH serves the
    // drive, started by the bundle's mount script.
    EXPECT_EQ(t["fskit.open.exit"], "0");
    const Json fskit = t.json("fskit.status");
    EXPECT_EQ(fskit.value("backend", ""), "fskit");
    EXPECT_EQ(fskit.value("mounted", false), true);
    const std::string drive = volumes + "/NimbrelDrive";
    EXPECT_EQ(fskit.value("mountPoint", ""), drive);
    EXPECT_EQ(t["fskit.mount"].rfind("fuse.rclone JuiceFS:nimbrel-drive " + userMount, 0), 0u);
    EXPECT_EQ(t["fskit.listing"], "report.pdf ");
    const std::vector<std::string> juicefsArgs{
        "mount", "sqlite3://" + t["home"] + "/nimbrel-drive.db", drive, "-d"};
    EXPECT_EQ(t.all("juicefs.arg"), juicefsArgs);

    // A pin through the panel API runs the pin script on the file and records the item.
    const std::string file = drive + "/report.pdf";
    EXPECT_TRUE(t.json("pin.reply").contains("jobId"));
    const Json progress = t.json("pin.progress");
    EXPECT_EQ(progress.value("state", ""), "done");
    EXPECT_EQ(progress.value("done", -1), 1);
    EXPECT_EQ(progress.value("total", -1), 1);
    const Json pinned = t.json("pinned");
    ASSERT_TRUE(pinned.is_array());
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].value("path", ""), file);
    const auto calls = t.all("pin.call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("pin " + file + " ", 0), 0u);
    EXPECT_EQ(t["quit2.exit"], "0");
}

}  // namespace
}  // namespace nimbrel
