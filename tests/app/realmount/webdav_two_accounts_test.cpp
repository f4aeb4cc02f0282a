// The WebDAV drive on a computer shared by two ordinary accounts
// (tests/fixtures/app/webdav-two-accounts.sh): the other account neither reaches the owner's
// bucket through the bridge nor stands in for the bridge, and the bridge lives as long as the
// drive, so that every save reaches the bucket.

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
    auto run =
        ProcessRunner::run("/bin/bash", {kFixtures + "/app/webdav-two-accounts.sh", NB_BUNDLE_DIR},
                           std::nullopt, 900s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.status, 0);
    auto t = transcript(run.output);
    ASSERT_EQ(t["finished"], "yes");
    const std::string uid = "uid " + t["other.uid"];
    const char* forms[] = {"127.0.0.1", "any", "any6", "mapped"};

    // With the port held by the other account on any address form that takes 127.0.0.1, the
    // bridge and "Open Nimbrel Drive" refuse, naming the other user, nothing is mounted and the
    // other program reads nothing.
    for (std::string form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(t["squatted." + form + ".bridge.exit"], "1");
        EXPECT_TRUE(contains(t["squatted." + form + ".bridge.output"], uid))
            << t["squatted." + form + ".bridge.output"];
        EXPECT_TRUE(contains(t["squatted." + form + ".open"], uid));
        EXPECT_EQ(t["squatted." + form + ".mounted"], "no");
        EXPECT_EQ(t["squatter." + form + ".readable"], "0") << t["squatter." + form + ".first"];
    }

    // The owner's drive over TLS with certificates of the owner's own; no password is left.
    EXPECT_EQ(t["mount.type"], "fuse.rclone https://127.0.0.1:9007/");
    EXPECT_EQ(t["bridges"], "1");
    EXPECT_EQ(t["tls.modes"], "700 600 ");
    EXPECT_EQ(t["credential.file"], "none");
    EXPECT_TRUE(contains(t["listing"], "append.txt")) << t["listing"];
    EXPECT_EQ(t["first.sent"], "0");
    // The other account gets nothing from the bridge: no answer over https without the owner's
    // client certificate, no listing over plain http, and the bucket stays as it was.
    for (const char* request :
         {"other.https.PROPFIND", "other.https.GET", "other.https.PUT", "other.https.DELETE"})
        EXPECT_EQ(t[request], "000") << request;
    EXPECT_NE(t["other.http.propfind"], "207");
    EXPECT_EQ(t["other.http.body"], "0");
    EXPECT_NE(t["bucket.objects"], "0");
    EXPECT_EQ(t["bucket.unchanged"], "yes");
    EXPECT_EQ(t["archive.exit"], "0") << t["archive.output"];
    EXPECT_EQ(t["archive.output"], "Archived my-site to Nimbrel Drive.");
    EXPECT_EQ(t["pull.exit"], "0");
    EXPECT_EQ(t["roundtrip.diff"], "0");
    EXPECT_EQ(t["argv.secret"], "none");
    EXPECT_EQ(t["logs.secret"], "none");
    // The bridge check speaks TLS with the OpenSSL we link: no HTTP client library is mapped.
    EXPECT_EQ(t["app.curl.mapped"], "0");

    // The bridge lives as long as the drive: after Quit and after SIGKILL of the application a
    // save still reaches the bucket, and the next start finds the bridge instead of starting
    // another; after SIGKILL of the bridge alone the application starts it again.
    for (const char* step : {"quit", "restart", "kill", "bridgekill"}) {
        EXPECT_EQ(t[std::string(step) + ".sent"], "0") << step;
        EXPECT_EQ(t[std::string(step) + ".bridges"], "1") << step;
    }

    // The bridge gone under the mounted drive and the port taken on each form: the drive stays,
    // nothing readable reaches the other program, the owner is told who holds the port, and
    // once it is free every save of the meantime reaches the bucket.
    for (std::string form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(t["handover." + form + ".mounted"], "yes");
        EXPECT_EQ(t["squatter.handover-" + form + ".readable"], "0")
            << t["squatter.handover-" + form + ".first"];
    }
    EXPECT_NE(t["squatter.handover-mapped.connections"], "0");
    EXPECT_TRUE(contains(t["handover.running.told"], uid)) << t["handover.running.told"];
    EXPECT_EQ(t["handover.running.bridges"], "0");
    EXPECT_EQ(t["handover.running.mounted"], "yes");
    EXPECT_EQ(t["handover.sent"], "4");

    // The other account holds the port 40 s while the application runs (started while it was
    // held, or running when the bridge was killed and the port taken): nobody opens the drive,
    // and the application has the bridge back within 30 s of the port coming free, and the
    // save of the meantime arrives.
    EXPECT_TRUE(contains(t["running.told"], uid)) << t["running.told"];
    EXPECT_EQ(t["running.mounted"], "yes");
    EXPECT_EQ(t["running.bridges.held"], "0");
    EXPECT_EQ(t["squatter.running.readable"], "0") << t["squatter.running.first"];
    EXPECT_EQ(t["running.saved"], "0");
    EXPECT_EQ(t["running.sent"], "0");
    for (const char* back : {"handover.running.back", "running.back"}) {
        SCOPED_TRACE(back);
        ASSERT_FALSE(t[back].empty());
        ASSERT_NE(t[back], "never");
        EXPECT_LE(std::stoi(t[back]), 30);
    }
}

}  // namespace
}  // namespace nimbrel
