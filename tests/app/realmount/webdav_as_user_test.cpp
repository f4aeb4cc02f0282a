// The WebDAV drive as an ordinary user sees it, end to end: an S3 test server, keys saved in the
// keyring with the README's secret-tool lines, the bridge started as its systemd unit starts it,
// "Open Nimbrel Drive", reads and the saves programs make, a project archived into the drive
// and restored, and the README's uninstall (tests/fixtures/app/webdav-as-user.sh). The script
// does what the user does and reports what it saw; the judging happens here.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/archived_projects.hpp"
#include "core/process_runner.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/app/realmount/transcript.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kFixtures = NB_TEST_FIXTURES;

TEST(WebDAVDriveAsOrdinaryUser, BridgeFromTheKeyringMountsSavesAndArchives) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    test::TempDir out;
    auto run = ProcessRunner::run(
        "/bin/bash",
        {kFixtures + "/app/webdav-as-user.sh", NB_BUNDLE_DIR, kFixtures + "/../..", out.path()},
        std::nullopt, 280s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.status, 0);
    const test::Transcript t(run.output);
    ASSERT_EQ(t["finished"], "yes");

    // The README's uninstall, with the application, the bridge and the drive still running:
    // it ends them all and leaves in the home only the drive's key, its passphrase in the
    // keyring and the list of archived projects, which the README says it keeps.
    EXPECT_EQ(t["uninstall.exit"], "0");
    EXPECT_EQ(t["uninstall.app"], "gone");
    EXPECT_EQ(t["uninstall.bridge"], "gone");
    EXPECT_EQ(t["uninstall.mounts"], "0");
    EXPECT_EQ(t["uninstall.left"],
              ".nimbrel-storage .nimbrel-storage/archived.tsv "
              ".nimbrel-storage/juicefs-rsa-key.pem ");
    EXPECT_EQ(t["uninstall.keyring"], "rsa-passphrase ");
    // With --destroy-drive-keys answered "destroy", nothing of ours stays.
    EXPECT_EQ(t["destroy.exit"], "0");
    EXPECT_EQ(t["destroy.left"], "");
    EXPECT_EQ(t["destroy.keyring"], "");

    // The unit passes the manager's verifier and runs the bundle's bridge script.
    EXPECT_EQ(t["unit.verify"], "0 ");
    EXPECT_NE(t["unit.exec"].find("/Resources/scripts/drive-bridge.sh\""), std::string::npos);

    // Before the keys are saved the bridge says which item is missing and fails, so the unit
    // tries again later.
    EXPECT_EQ(t["nokeys.exit"], "1");
    EXPECT_EQ(t["nokeys.output"],
              "drive bridge: no access key in the keyring (item service "
              "com.radivadivivererireve.nimbrelstorage account s3-access-key), or the keyring is "
              "locked: save the keys in Settings, General, Storage, or unlock the keyring");

    // An ordinary account's drive, served by the bridge from the bucket.
    ASSERT_NE(t["uid"], "0");
    EXPECT_EQ(t["open.exit"], "0");
    const Json status = Json::parse(t["status"], nullptr, false);
    EXPECT_EQ(status.value("backend", ""), "webdav");
    EXPECT_EQ(status.value("mountPoint", ""), t["home"] + "/Volumes/127.0.0.1");
    EXPECT_EQ(t["mount.type"], "fuse.rclone https://127.0.0.1:9007/");
    EXPECT_EQ(t["listing"], "append.txt big.bin edit.txt save.txt sed.txt site ");
    EXPECT_EQ(t["nested"], "<h1>nested</h1>");
    ASSERT_EQ(t["big.sha256"].size(), 64u);
    EXPECT_EQ(t["big.sha256"], t["bucket.big.sha256"]);

    // The saves programs make reach the bucket.
    for (const char* step : {"append.exit", "edit.exit", "sed.exit", "rename.exit"})
        EXPECT_EQ(t[step], "0") << step;
    EXPECT_EQ(t["s3.append"], "first line|second line|");
    EXPECT_EQ(t["s3.edit"], "012XYZ6789|");
    EXPECT_EQ(t["s3.sed"], "color|");
    EXPECT_EQ(t["s3.save"], "version 3|");

    // Archive: in the bucket, listed, gone locally; pull: back with identical content, never
    // over an existing copy; a name with a slash is refused.
    EXPECT_EQ(t["archive.exit"], "0");
    EXPECT_EQ(t["archive.output"], "Archived my-site to Nimbrel Drive.");
    EXPECT_EQ(t["archive.local"], "gone");
    EXPECT_EQ(t["archive.list"].rfind("my-site|", 0), 0u);
    EXPECT_EQ(t["archive.list"].substr(t["archive.list"].size() - 14), "|moved by hand");
    EXPECT_EQ(t["s3.archived"], "<p>hi</p>");
    EXPECT_EQ(t["pull.exit"], "0");
    EXPECT_EQ(t["pull.output"], "Restored my-site to " + t["home"] + "/Sites/my-site.");
    EXPECT_EQ(t["roundtrip.diff"], "0");
    EXPECT_EQ(t["pull.again.exit"], "1");
    EXPECT_EQ(t["pull.again.output"],
              t["home"] + "/Sites/my-site already exists; nothing was restored.");
    EXPECT_EQ(t["pull.bad.exit"], "1");
    EXPECT_EQ(t["pull.bad.output"].rfind("Not a project name", 0), 0u);

    // The keys: in the bridge's environment only; AWS_CA_BUNDLE kept from rclone.
    EXPECT_EQ(t["argv.keys"], "none");
    EXPECT_EQ(t["logs.keys"], "none");
    EXPECT_EQ(t["bridge.environ.key"], "yes");
    EXPECT_EQ(t["bridge.environ.cabundle"], "0");

    // The Archived tab reads the list the script wrote and the restored folder: "Local + cloud".
    ManualClock clock;
    ManualExecutor executor(clock);
    ArchivedProjectsViewModel model(
        executor,
        {out.path() + "/archived.tsv", out.path() + "/Sites", "/nonexistent/sites-archive.sh"}, {});
    model.reload();  // reads on a worker
    ASSERT_TRUE(executor.runUntil([&] { return !model.isReading(); }));
    ASSERT_EQ(model.projects().get().size(), 1u);
    const auto& project = model.projects().get()[0];
    EXPECT_EQ(project.name, "my-site");
    EXPECT_EQ(project.backingReason, "moved by hand");
    EXPECT_TRUE(project.isLocal);
}

}  // namespace
}  // namespace nimbrel
