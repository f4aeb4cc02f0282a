// The WebDAV drive heals itself for an ordinary user with no user service manager
// (tests/fixtures/app/webdav-healing-as-user.sh): a paused bucket, a killed or stopped bridge, a
// killed mount and a reboot, each with a save made meanwhile that must reach the bucket with no
// one's help.

#include <gtest/gtest.h>

#include <string>

#include "core/process_runner.hpp"
#include "tests/app/realmount/transcript.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = NB_TEST_FIXTURES;

TEST(WebDAVDriveHealsAsOrdinaryUser, EverySaveArrivesWithNoOnesHelp) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = ProcessRunner::run(
        "/bin/bash", {kFixtures + "/app/webdav-healing-as-user.sh", NB_BUNDLE_DIR},
        std::nullopt, 880s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.status, 0);
    const test::Transcript t(run.output);
    ASSERT_EQ(t["finished"], "yes");

    EXPECT_EQ(t["first.sent"], "0");
    // Each save reached the bucket within its step's bound (sent.* is until_ok's status).
    for (const char* step : {"pausekill", "paused", "stopped", "mountkill1", "mountkill2", "reboot"})
        EXPECT_EQ(t[std::string(step) + ".sent"], "0")
            << step << " after " << t[std::string(step) + ".seconds"] << " s";
    EXPECT_EQ(t["stopped.replaced"], "yes");
    EXPECT_EQ(t["stopped.bridges"], "1");
    EXPECT_EQ(t["mountkill.killed"], "1");
    EXPECT_EQ(t["mountkill.serves"], "0") << t["mountkill.serves.seconds"] << " s";
    EXPECT_EQ(t["reboot.mounted"], "no");
    EXPECT_NE(t["reboot.told"].find("1 file saved before the last shutdown"), std::string::npos)
        << t["reboot.told"];
    EXPECT_EQ(t["gave.up"], "0");
}

}  // namespace
}  // namespace nimbrel
