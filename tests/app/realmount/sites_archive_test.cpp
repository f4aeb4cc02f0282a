// sites-archive.sh against a real WebDAV drive (tests/fixtures/app/archive-webdav-drive.sh): what
// a failed archive says, how long the archive waits for the bucket, and how much a restore reads
// through the drive.

#include <gtest/gtest.h>

#include <iostream>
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
                                         const std::vector<std::string>& options = {},
                                         std::chrono::seconds limit = 240s) {
    std::vector<std::string> arguments{kFixtures + "/app/archive-webdav-drive.sh",
                                       std::string(NB_BUNDLE_DIR) + "/Resources/scripts", cases};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto run = ProcessRunner::run("/bin/bash", arguments, std::nullopt, limit);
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
    // A file larger than the write cache's disk: refused before anything is copied.
    EXPECT_EQ(t["full.output"].rfind("Couldn't copy full into Nimbrel Drive: it needs about ", 0),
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
    // The drive refuses to remove a file while it still uploads; on a busy machine the upload
    // can outlast the removal's 90 s, and the copy left is then named for the user to remove.
    if (t["stuck.where"] == " sites drive") {
        EXPECT_NE(t["stuck.output"].find("could not be removed; remove it by hand"),
                  std::string::npos)
            << t["stuck.output"];
    } else {
        EXPECT_EQ(t["stuck.where"], " sites");
    }
    EXPECT_EQ(t["stuck.listed"], "0");
}

// The write cache keeps every file until the bucket has it, a block of data and one of metadata
// each, so a project of small files needs several times its size there; a full cache disk makes
// the drive fail a save with EIO halfway. The archive measures the project against that disk and
// the drive's floor of free space (1 MB in the fixture) first, and names a disk another program
// filled during the copy; the project stays either way.
TEST(SitesArchiveOnTheWebDAVDrive, AProjectTheWriteCacheCantHoldIsRefusedAndKept) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = runCases("full-cache", {}, 600s);
    if (!run) GTEST_SKIP() << "this machine can't mount the drive";
    const test::Transcript& t = *run;

    const std::string advice =
        " free, and the drive takes no saves once less than 1.0 MB is free there: free space on "
        "that disk, then try again; nothing was archived.";
    EXPECT_EQ(t["many.output"].rfind("Couldn't copy many into Nimbrel Drive: it needs about ", 0),
              0u)
        << t["many.output"];
    EXPECT_NE(t["many.output"].find(" MB in the drive's write cache ("), std::string::npos)
        << t["many.output"];
    EXPECT_TRUE(t["many.output"].ends_with(advice)) << t["many.output"];
    EXPECT_EQ(t["many.where"], " sites");
    EXPECT_EQ(t["many.cache"], "0");

    EXPECT_EQ(t["filled.output"].rfind("Couldn't copy filled into Nimbrel Drive: filled/pages/", 0),
              0u)
        << t["filled.output"];
    EXPECT_NE(t["filled.output"].find(": Input/output error: the drive's write cache is full: the "
                                      "rest of it needs about "),
              std::string::npos)
        << t["filled.output"];
    EXPECT_NE(t["filled.output"].find(advice), std::string::npos) << t["filled.output"];
    EXPECT_EQ(t["filled.sites"], "1500");
    EXPECT_EQ(t["filled.listed"], "0");
    // The drive's copy goes, or is named when its uploads outlast the removal's 90 s.
    if (t["filled.where"] == " sites drive") {
        EXPECT_NE(t["filled.output"].find("could not be removed; remove it by hand"),
                  std::string::npos)
            << t["filled.output"];
    } else {
        EXPECT_EQ(t["filled.where"], " sites");
    }
}

// The drive keeps no modes: the archive records them and a restore gives each entry back its own,
// whatever the umask of the restore (022 here); without a record (an archive of an earlier
// version) the umask bounds them.
TEST(SitesArchiveOnTheWebDAVDrive, ARestoreGivesBackEachEntrysMode) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = runCases("modes");
    if (!run) GTEST_SKIP() << "this machine can't mount the drive";
    const test::Transcript& t = *run;

    struct Case {
        const char* project;
        const char* modes;
    };
    for (const Case& c : {
             Case{"private", "700 . 600 ./index.html 700 ./pages 600 ./pages/page1.html "},
             Case{"mixed",
                  "755 . 444 ./fixed.txt 644 ./notes.txt 755 ./run.sh 750 ./team 640 "
                  "./team/plan.txt "},
         }) {
        const std::string p = c.project;
        SCOPED_TRACE(p);
        EXPECT_EQ(t[p + ".before"], c.modes);
        EXPECT_EQ(t[p + ".archive"], "Archived " + p + " to Nimbrel Drive.");
        EXPECT_EQ(t[p + ".bucket"], "nimbrel-archive-modes 1");
        EXPECT_EQ(t[p + ".pull"].rfind("Restored " + p + " to ", 0), 0u) << t[p + ".pull"];
        EXPECT_EQ(t[p + ".after"], c.modes);
    }
    EXPECT_EQ(t["older022.after"], "755 . 755 ./pages 644 ./pages/page1.html ");
    EXPECT_EQ(t["older077.after"], "700 . 700 ./pages 600 ./pages/page1.html ");

    // Another account reads what the modes let it read, and nothing else.
    if (t["private.other"] == "no setpriv") {
        std::cout
            << "[  NOTE    ] setpriv is not installed: another account's reads are not checked\n";
    } else {
        EXPECT_EQ(t["private.other"], "denied");
        EXPECT_EQ(t["older077.other"], "denied");
        EXPECT_EQ(t["mixed.other"], "read");
    }

    // The record's name is the archive's: a project's own file of that name is refused, and one in
    // the drive that is not a record comes back as the user's file.
    EXPECT_EQ(t["named.archive"],
              "Couldn't copy named into Nimbrel Drive: named/.nimbrel-archive-modes has the name "
              "the archive gives its record of modes; rename it; nothing was archived.");
    EXPECT_EQ(t["theirs.pull"].rfind("Restored theirs to ", 0), 0u) << t["theirs.pull"];
    EXPECT_EQ(t["theirs.file"], "mine");
}

// A known limit of rclone 1.60's write cache, kept so that a newer rclone that mends it shows here
// (and the README's limit can go): a file still waiting to upload keeps its folder's old path
// after the folder is renamed, so a move of it is never sent and an edit through a new handle
// goes to a new file under the old folder's name. Each file here is held open for writing across
// the renames, so that its upload can't start first on any machine.
TEST(WebDAVDriveKnownLimit, FilesWaitingToUploadKeepTheirRenamedFoldersOldPath) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = runCases("moves");
    if (!run) GTEST_SKIP() << "this machine can't mount the drive";
    const test::Transcript& t = *run;
    // Each step succeeds, and the drive shows the move at once.
    EXPECT_EQ(t["moves.folders"], "0");
    EXPECT_EQ(t["moves.file"], "0");
    EXPECT_EQ(t["moves.edit"], "0");
    EXPECT_NE(t["moves.drive"].find("top-b.bin:100000"), std::string::npos) << t["moves.drive"];
    // The bucket, which the next mount lists: the moved file under its folder's new name, not
    // moved; the appended line alone in a file under the folder's old name.
    EXPECT_EQ(t["moves.bucket"], "r1n/b.bin:100000 r2/c.bin:5 r2n/c.bin:100000 ");
}

// Two archives of one name, another computer's folder of that name, files saved while the archive
// runs and a name that is not UTF-8, on the WebDAV drive and on the JuiceFS drive.
TEST(SitesArchive, NeverLosesAProjectNorTouchesWhatItDidNotMake) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    for (const std::string backend : {"", "juicefs:"}) {
        SCOPED_TRACE(backend.empty() ? "webdav" : "juicefs");
        auto run = runCases(backend + "races");
        if (!run) GTEST_SKIP() << "this machine can't mount the drive";
        const test::Transcript& t = *run;

        // One of the two archives the project and the other refuses, while the first runs or,
        // on a busy machine, once it has ended: the project is whole in the drive and listed,
        // and nowhere half.
        for (const std::string round : {"1", "2", "3"}) {
            const std::string outputs = t["twice." + round + ".outputs"];
            EXPECT_EQ(t["twice." + round], "none whole yes") << outputs;
            const std::string archived = " | Archived twice" + round + " to Nimbrel Drive.";
            EXPECT_TRUE(
                outputs == "Another archive or restore of twice" + round +
                               " is running on this computer; nothing was archived." + archived ||
                (outputs.ends_with("/Sites/twice" + round + " does not exist." + archived) &&
                 outputs.find(" | ") == outputs.rfind(" | ")))
                << outputs;
        }
        // The folder another computer made meanwhile keeps what it holds; the project stays.
        EXPECT_TRUE(t["shared.output"].ends_with("; nothing was archived.")) << t["shared.output"];
        EXPECT_EQ(t["shared.theirs"], "theirs | theirs");
        EXPECT_EQ(t["shared.sites"], "3");
        // What was saved after the copy was checked stays in the project, and is named.
        EXPECT_TRUE(
            t["busy.output"].starts_with("Archived busy to Nimbrel Drive; kept 2 files "
                                         "changed during the archive in "))
            << t["busy.output"];
        EXPECT_TRUE(t["busy.output"].ends_with("/busy to archive them too.")) << t["busy.output"];
        EXPECT_EQ(t["busy.left"], "./pages/new.html ./pages/page2.html ");
        EXPECT_EQ(t["busy.edit"], "edited meanwhile");
        EXPECT_EQ(t["busy.drive"],
                  "./pages/page1.html ./pages/page2.html ./pages/page3.html ./pages/page4.html ");
        // The list is UTF-8 text: a name that isn't is refused before anything is copied.
        EXPECT_EQ(t["odd.output"],
                  "$'odd\\377' can't be archived: its name is not valid UTF-8, which the list of "
                  "archived projects can't hold; rename the folder and try again; nothing was "
                  "archived.");
        EXPECT_EQ(t["odd.where"], " sites");
    }
}

// The bucket's server stopped (SIGSTOP): the drive fails each request within its own bound, so an
// archive and a restore end by themselves soon after their 20 s limit, saying so, and nothing is
// lost.
TEST(SitesArchiveOnTheWebDAVDrive, AStoppedBucketEndsTheRunWithinItsLimit) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = runCases("stall", {}, 900s);
    if (!run) GTEST_SKIP() << "this machine can't mount the drive";
    const test::Transcript& t = *run;
    EXPECT_TRUE(t["archive.output"].starts_with(
        "The bucket did not answer within 20 s; nothing was archived."))
        << t["archive.output"];
    EXPECT_EQ(t["pull.output"], "The bucket did not answer within 20 s; nothing was restored.");
    // The limit, then the drive's bound on the request in flight (60 s), with room for a loaded
    // machine: the unfinished copy is named, not removed, while the bucket stays silent.
    EXPECT_LT(std::stoi("0" + t["archive.seconds"]), 20 + 60 + 120);
    EXPECT_LT(std::stoi("0" + t["pull.seconds"]), 20 + 60 + 120);
    EXPECT_EQ(t["halted.sites"], "whole");
    EXPECT_EQ(t["halted.listed"], "0");
    EXPECT_EQ(t["served.sites"], "absent");
}

}  // namespace
}  // namespace nimbrel
