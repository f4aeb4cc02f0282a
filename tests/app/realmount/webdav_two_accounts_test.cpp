// The WebDAV drive on a computer shared by two ordinary accounts
// (tests/fixtures/app/webdav-two-accounts.sh): the other account neither reaches the owner's
// bucket through the bridge nor stands in for the bridge, and no credential reaches it.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/process_runner.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = NB_TEST_FIXTURES;

std::map<std::string, std::string> transcript(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(": ");
        if (colon != std::string::npos)
            values.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return values;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(WebDAVDriveTwoAccounts, TheDriveIsItsOwnersAlone) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = ProcessRunner::run(
        "/bin/bash", {kFixtures + "/app/webdav-two-accounts.sh", NB_BUNDLE_DIR}, std::nullopt,
        290s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.status, 0);
    auto t = transcript(run.output);
    ASSERT_EQ(t["finished"], "yes");
    const std::string held = "port 9007 on 127.0.0.1 is held by another user (uid " +
                             t["other.uid"] + ")";

    // With the port held by the other account, the bridge and "Open Nimbrel Drive" refuse,
    // naming the port and the uid, nothing is mounted and nothing reached the other program.
    EXPECT_EQ(t["squatted.bridge.exit"], "1");
    EXPECT_TRUE(contains(t["squatted.bridge.output"], "drive bridge: " + held))
        << t["squatted.bridge.output"];
    EXPECT_TRUE(contains(t["squatted.open.message"], "Port 9007 on 127.0.0.1 is held by another "
                                                     "user (uid " + t["other.uid"] + ")"))
        << t["squatted.open.message"];
    EXPECT_EQ(t["squatted.mounted"], "no");
    EXPECT_EQ(t["squatter.requests"], "0");
    EXPECT_EQ(t["squatter.credential"], "no");

    // The owner's bridge: a 64-character credential in a private file, served to its owner;
    // every request of the other account is refused and the bucket stays as it was.
    EXPECT_EQ(t["credential.distinct"], "1");
    EXPECT_EQ(t["credential.files"], "1");
    EXPECT_EQ(t["credential.length"], "64");
    EXPECT_EQ(t["credential.mode"], "600 700");
    EXPECT_EQ(t["owner.propfind"], "207");
    for (const char* request : {"other.PROPFIND.", "other.PROPFIND.site/", "other.GET.append.txt",
                                "other.PUT.planted.txt", "other.DELETE.site/",
                                "other.DELETE.append.txt", "other.wrongpass"})
        EXPECT_EQ(t[request], "401") << request;
    EXPECT_NE(t["bucket.objects"], "0");
    EXPECT_EQ(t["bucket.unchanged"], "yes");

    // The owner's drive, archive and restore through the authenticated bridge.
    EXPECT_EQ(t["mount.type"], "fuse.rclone http://127.0.0.1:9007/");
    EXPECT_TRUE(contains(t["listing"], "append.txt")) << t["listing"];
    // The reachability check is a plain loopback request: opening the drive maps no HTTP client
    // library into the application.
    EXPECT_EQ(t["app.curl.mapped"], "0");
    EXPECT_EQ(t["archive.exit"], "0");
    EXPECT_EQ(t["archive.output"], "Archived my-site to Nimbrel Drive.");
    EXPECT_EQ(t["archive.local"], "gone");
    EXPECT_EQ(t["pull.exit"], "0");
    EXPECT_EQ(t["roundtrip.diff"], "0");

    // The credential: in the bridge's and the mount's environment, in no argv and no log.
    EXPECT_EQ(t["argv.credential"], "none");
    EXPECT_EQ(t["logs.credential"], "none");
    EXPECT_EQ(t["bridge.environ.pass"], "1");
    EXPECT_EQ(t["mount.environ.user"], "1");

    // The port changing hands under a mounted drive detaches it, with a line in the mount log.
    EXPECT_EQ(t["handover.mounted"], "no");
    EXPECT_EQ(t["handover.log"], held + ", not by the drive's bridge: " + t["home"] +
                                     "/Volumes/127.0.0.1 was detached");
    // Whatever the mount sent there before the look opens nothing later.
    EXPECT_EQ(t["handover.credential"], "dropped");
}

}  // namespace
}  // namespace nimbrel
