// sites-archive.sh against a real WebDAV drive (tests/fixtures/app/archive-webdav-drive.sh): what
// a failed archive says, how long the archive waits for the bucket, and how much a restore reads
// through the drive.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/process_runner.hpp"
#include "tests/app/realmount/transcript.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = NB_TEST_FIXTURES;

// Runs the fixture's CASES against a drive mounted with OPTIONS; skips where no drive can be made.
std::optional<test::Transcript> runCases(const std::string& cases,
                                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{kFixtures + "/app/archive-webdav-drive.sh",
                                       std::string(NB_BUNDLE_DIR) + "/Resources/scripts", cases};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto run = ProcessRunner::run("/bin/bash", arguments, std::nullopt, 240s);
    if (run.status == 77) return std::nullopt;
    EXPECT_EQ(run.status, 0) << run.output;
    return test::Transcript(run.output);
}

TEST(SitesArchiveOnTheWebDAVDrive, FailuresNameTheirCauseAndARestoreReadsTheDriveOnce) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = runCases("basics");
    if (!run) GTEST_SKIP() << "this machine can't mount the drive";
    const test::Transcript& t = *run;

    // The drive can't hold links: refused before anything is copied, naming them.
    EXPECT_EQ(t["linked.output"],
              "Couldn't copy linked into Nimbrel Drive: it holds symbolic links, which the WebDAV "
              "drive can't hold: linked/index.html, linked/pages/etc; nothing was archived.");
    EXPECT_EQ(t["linked.where"], " sites");
    // Any other failure gives the copy's first error: here a file larger than the write cache.
    EXPECT_EQ(t["full.output"].rfind("Couldn't copy full into Nimbrel Drive: full/video.bin: ", 0),
              0u)
        << t["full.output"];
    EXPECT_TRUE(t["full.output"].ends_with("; nothing was archived.")) << t["full.output"];
    EXPECT_EQ(t["full.where"], " sites");

    EXPECT_EQ(t["archive.output"], "Archived site to Nimbrel Drive.");
    EXPECT_EQ(t["archive.where"], " drive");
    EXPECT_EQ(t["archive.bucket"], "same");

    // A restore reads each file through the drive once: its check uses what the copy read.
    EXPECT_EQ(t["pull.output"].rfind("Restored served to ", 0), 0u) << t["pull.output"];
    EXPECT_EQ(t["pull.same"], "same");
    EXPECT_EQ(t["pull.date"], "1767323045");
    const double bytes = std::stod(t["pull.bytes"]);
    const double read = std::stod(t["pull.read"]);
    EXPECT_GE(read, bytes);
    EXPECT_LT(read, 1.5 * bytes) << "the restore read " << read << " bytes through the drive";
    EXPECT_TRUE(t["pull.again"].ends_with("/Sites/served already exists; nothing was restored."))
        << t["pull.again"];
}

TEST(SitesArchiveOnTheWebDAVDrive, TheBucketWaitFollowsTheUploads) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    // 16 KB/s: the project's 16 files take about 16 s to upload, one every second or so.
    auto run = runCases("slow-bucket", {"--bwlimit", "16k"});
    if (!run) GTEST_SKIP() << "this machine can't mount the drive";
    const test::Transcript& t = *run;

    // Longer in all than the 10 s the wait allows between two arrivals, and archived.
    EXPECT_EQ(t["steady.output"], "Archived steady to Nimbrel Drive.");
    EXPECT_GT(std::stoi("0" + t["steady.seconds"]), 10);
    EXPECT_EQ(t["steady.where"], " drive");
    EXPECT_EQ(t["steady.bucket"], "16");
    // Nothing arriving within the wait: the project stays, unlisted, and the drive's copy goes.
    EXPECT_NE(t["stuck.output"].find(
                  "The copy of stuck didn't reach the bucket: stuck/pages/page1.html has not "
                  "reached it: no file arrived there for 4 s; "),
              std::string::npos)
        << t["stuck.output"];
    EXPECT_EQ(t["stuck.where"], " sites");
    EXPECT_EQ(t["stuck.listed"], "0");
}

}  // namespace
}  // namespace nimbrel
